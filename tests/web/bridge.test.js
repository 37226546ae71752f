// The bridge script in headless Chromium on top of the fake shell.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startSuite, openPage, deferred, FakeShell } = require('./harness/page');

const FIXTURE = '/__test/bridge.html';
let suite;
before(async () => { suite = await startSuite(); });
after(async () => { if (suite) await suite.stop(); });

// Everything the page asked before `sentinel` answered; invokes travel in order, so a sentinel
// call proves that an earlier action sent nothing.
async function settle(p) {
  await p.page.evaluate(() => window.__molvexShell.invoke('__sentinel', {}).catch(() => {}));
  await p.shell.waitInvoke('__sentinel');
}

test('outside the program: one console error, no window.molvex, nothing captured', async () => {
  for (const boot of [undefined, null]) {
    const p = await openPage(suite, FIXTURE, { shell: false, boot });
    const has = await p.page.evaluate(() => 'molvex' in window);
    assert.equal(has, false);
    const errors = p.consoleLines.filter((l) => l.type === 'error' && !l.text.startsWith('Failed to load resource'));
    assert.equal(errors.length, 1);
    assert.match(errors[0].text, /^\[bridge\] /);
    assert.equal(p.shell.requests.length, 0);
    await p.close();
  }
});

test('toError: texts, objects with a message, other values, an Error passed through', async () => {
  const cases = [
    ['禁止访问', '禁止访问'],
    [{ message: '参数错误' }, '参数错误'],
    [{ message: '' }, '[object Object]'],
    [{ code: 3 }, '[object Object]'],
    [42, '42'],
    [null, 'null'],
  ];
  const handlers = { app_get_state: null };
  const p = await openPage(suite, FIXTURE, {
    handlers,
    // A shell whose invoke rejects with an Error object for one command.
    initAfter: `{ const s = window.__molvexShell; window.__molvexShell = Object.freeze({ ...s,
      invoke: (c, a, o) => c === 'app_get_state' ? Promise.reject(Object.assign(new Error('原样'), { tag: 7 })) : s.invoke(c, a, o) }); }`,
  });
  for (const [value, message] of cases) {
    handlers.app_quit = () => { throw new FakeShell.Reject(value); };
    const got = await p.page.evaluate(() => window.molvex.quit().then(() => 'resolved', (e) => [e instanceof Error, e.message]));
    assert.deepEqual(got, [true, message], JSON.stringify(value));
  }
  const same = await p.page.evaluate(() => window.molvex.getState().catch((e) => [e.message, e.tag]));
  assert.deepEqual(same, ['原样', 7]);
  // A resolving call hands the answer through unchanged.
  handlers.app_get_devices = [{ id: '123456789' }];
  assert.deepEqual(await p.page.evaluate(() => window.molvex.getDevices()), [{ id: '123456789' }]);
  await p.close();
});

test('subscribe: per-window listen, cancel before the listen settles, cancel twice, non-function', async () => {
  const held = deferred();
  const p = await openPage(suite, FIXTURE, {
    handlers: { __listen: (event) => (event === 'app:state' ? held.promise : null) },
  });
  // Cancel while the listen is still pending: the unlisten runs as soon as it arrives, once.
  await p.page.evaluate(() => {
    window.got = [];
    window.cancelState = window.molvex.onState((s) => window.got.push(s));
    window.cancelState();
    window.cancelState();
  });
  const listen = await p.shell.waitFor((r) => r.op === 'listen' && r.event === 'app:state', 'listen app:state');
  assert.equal(listen.scope, 'window');
  held.resolve();
  await p.shell.waitFor((r) => r.op === 'unlisten' && r.event === 'app:state', 'unlisten app:state');
  await p.emit('app:state', { n: 1 });
  await settle(p);
  assert.deepEqual(await p.page.evaluate(() => window.got), []);
  assert.equal(p.shell.requests.filter((r) => r.op === 'unlisten').length, 1);

  // A settled subscription delivers payloads; cancelling twice unlistens once and stops delivery.
  await p.page.evaluate(() => { window.cancelToast = window.molvex.onToast((m) => window.got.push(m)); });
  await p.shell.waitFor((r) => r.op === 'listen' && r.event === 'app:toast', 'listen app:toast');
  await settle(p);
  await p.emit('app:toast', { msg: 'a' });
  await p.page.evaluate(() => { window.cancelToast(); window.cancelToast(); });
  await p.emit('app:toast', { msg: 'b' });
  await p.shell.waitFor((r) => r.op === 'unlisten' && r.event === 'app:toast', 'unlisten app:toast');
  await settle(p);
  assert.deepEqual(await p.page.evaluate(() => window.got), [{ msg: 'a' }]);
  assert.equal(p.shell.requests.filter((r) => r.op === 'unlisten').length, 2);

  // A callback that is not a function subscribes nothing and returns a harmless cancel.
  const before = p.shell.requests.filter((r) => r.op === 'listen').length;
  assert.equal(await p.page.evaluate(() => typeof window.molvex.onUpdate('x')), 'function');
  await settle(p);
  assert.equal(p.shell.requests.filter((r) => r.op === 'listen').length, before);
  await p.close();
});

test('subscribe: a failed listen reaches the page console only', async () => {
  const p = await openPage(suite, FIXTURE, {
    handlers: { __listen: () => { throw new Error('boom'); } },
  });
  await p.page.evaluate(() => { window.molvex.onUpdate(() => {}); });
  await settle(p);
  await p.page.waitForFunction(() => true);
  const line = p.consoleLines.find((l) => l.text.startsWith('[bridge] 订阅 app:update 失败：'));
  assert.ok(line, JSON.stringify(p.consoleLines));
  assert.equal(p.shell.logs.filter((l) => l.msg.includes('订阅')).length, 0);
  await p.close();
});

test('viewer onSignal: session_subscribe only after the listener is in place', async () => {
  const held = deferred();
  const p = await openPage(suite, FIXTURE, {
    kind: 'viewer',
    handlers: { __listen: (event) => (event === 'session:signal' ? held.promise : null), session_subscribe: null },
  });
  await p.page.evaluate(() => { window.sig = []; window.molvex.onSignal((m) => window.sig.push(m)); });
  await p.shell.waitFor((r) => r.op === 'listen' && r.event === 'session:signal', 'listen session:signal');
  await settle(p);
  assert.equal(p.shell.calls('session_subscribe').length, 0);
  held.resolve();
  await p.shell.waitInvoke('session_subscribe');
  const order = p.shell.requests.map((r) => r.op + ':' + (r.cmd || r.event));
  assert.ok(order.indexOf('listen:session:signal') < order.indexOf('invoke:session_subscribe'));
  await p.emit('session:signal', { kind: 'challenge', hostName: 'h' });
  assert.deepEqual(await p.page.evaluate(() => window.sig), [{ kind: 'challenge', hostName: 'h' }]);
  await p.close();
});

test('console capture: formats, levels, the 4000-unit cut, page errors and rejections', async () => {
  const p = await openPage(suite, FIXTURE, { handlers: {} });
  await p.page.evaluate(() => {
    console.log({ n: 1, s: 't' }, 'text');
    console.info(null, undefined, 5, true);
    const circular = {}; circular.self = circular;
    console.warn(circular);
    console.error(new Error('坏了'));
    console.log('x'.repeat(5000));
    console.log('a'.repeat(3999) + '😀' + 'tail');
  });
  await p.shell.waitCount('log_page', 6);
  const logs = p.shell.logs;
  assert.deepEqual(logs[0], { level: 'log', msg: '{"n":1,"s":"t"} text' });
  assert.deepEqual(logs[1], { level: 'info', msg: 'null undefined 5 true' });
  assert.deepEqual(logs[2], { level: 'warn', msg: '[object Object]' });
  assert.equal(logs[3].level, 'error');
  assert.match(logs[3].msg, /^Error: 坏了\n\s+at /);
  assert.equal(logs[4].msg.length, 4000);
  // The cut never leaves half a surrogate pair.
  assert.equal(logs[5].msg, 'a'.repeat(3999));

  // The page's own console output is unchanged.
  assert.ok(p.consoleLines.some((l) => l.type === 'log' && l.text === 'x'.repeat(5000)));

  await p.page.evaluate(() => {
    const script = document.createElement('script');
    script.src = '/__test/throws.js';
    document.head.appendChild(script);
    Promise.reject(new Error('拒绝了'));
    Promise.reject('plain reason');
  });
  await p.shell.waitCount('log_page', 9);
  const tail = p.shell.logs.slice(6).map((l) => `${l.level}|${l.msg}`).sort();
  assert.equal(tail.length, 3);
  assert.ok(tail.some((t) => /^error\|pageerror Uncaught Error: 页面出错 http:\/\/127\.0\.0\.1:\d+\/__test\/throws\.js:1$/.test(t)), tail.join('\n'));
  assert.ok(tail.includes('error|unhandledrejection 拒绝了'), tail.join('\n'));
  assert.ok(tail.includes('error|unhandledrejection plain reason'), tail.join('\n'));
  await p.close();
});

test('console capture: a failing log_page never throws into the page', async () => {
  const p = await openPage(suite, FIXTURE, { handlers: { log_page: () => { throw 'down'; } } });
  const r = await p.page.evaluate(() => { console.log('still fine'); return 'ok'; });
  assert.equal(r, 'ok');
  await p.shell.waitInvoke('log_page');
  await settle(p);
  assert.deepEqual(p.pageErrors, []);
  assert.ok(!p.consoleLines.some((l) => l.text.includes('unhandledrejection')));
  await p.close();
});

// [expression, command, arguments] per kind; "fire" members return undefined, "call" members a promise.
const MEMBERS = {
  app: [
    ['getState()', 'app_get_state', {}],
    ['setAllowRemote(true)', 'app_set_allow_remote', { v: true }],
    ['setVerifyMode("both")', 'app_set_verify_mode', { v: 'both' }],
    ['refreshTempCode()', 'app_refresh_temp_code', {}],
    ['setFixedPassword("pw123456")', 'app_set_fixed_password', { v: 'pw123456' }],
    ['unlockKeyring()', 'app_unlock_keyring', {}],
    ['setSettings({deviceName: "书房"})', 'app_set_settings', { v: { deviceName: '书房' } }],
    ['connect("123 456 789")', 'app_connect', { v: '123 456 789' }],
    ['retryServer()', 'app_retry_server', {}],
    ['getDevices()', 'app_get_devices', {}],
    ['setDeviceFavorite("111222333", true)', 'app_set_device_favorite', { id: '111222333', v: true }],
    ['setDeviceRemark("111222333", "家")', 'app_set_device_remark', { id: '111222333', v: '家' }],
    ['removeDevice("111222333")', 'app_remove_device', { id: '111222333' }],
    ['clearDevicePassword("111222333")', 'app_clear_device_password', { id: '111222333' }],
    ['copyText("t")', 'app_copy_text', { v: 't' }],
    ['openExternal("https://example.org/")', 'app_open_external', { v: 'https://example.org/' }],
    ['checkPermissions()', 'app_check_permissions', {}],
    ['openPermissionSettings("screen")', 'app_open_permission_settings', { v: 'screen' }],
    ['quit()', 'app_quit', {}],
    ['getUpdate()', 'app_get_update', {}],
    ['checkUpdate()', 'app_check_update', {}],
    ['skipUpdate("0.2.4")', 'app_skip_update', { v: '0.2.4' }],
    ['openUpdate("page")', 'app_open_update', { v: 'page' }],
  ],
  viewer: [
    ['promptLocalNetwork(1, null)', 'viewer_local_network_prompt', { v: { title: '1', message: 'null' } }],
    ['getSession()', 'viewer_get_session', {}],
    ['submitCode("123456", "yes")', 'viewer_submit_code', { v: '123456', remember: false }],
    ['submitCode("123456", true)', 'viewer_submit_code', { v: '123456', remember: true }],
    ['sendSignal({kind: "ice", candidate: "c"})', 'session_send_signal', { v: { kind: 'ice', candidate: 'c' } }],
    ['close(5)', 'viewer_close', { v: 'closed' }],
    ['close("user")', 'viewer_close', { v: 'user' }],
    ['ended()', 'viewer_ended', { v: 'closed' }],
    ['ended("peer-left")', 'viewer_ended', { v: 'peer-left' }],
    ['setCaptureKeys("x")', 'viewer_set_capture_keys', { v: true }],
    ['setCaptureKeys(0)', 'viewer_set_capture_keys', { v: false }],
    ['setTitle(12)', 'viewer_set_title', { v: '12' }],
    ['readClipboard()', 'clip_read', {}],
    ['writeClipboard("t")', 'clip_write', { v: 't' }],
    ['setFullScreen(1)', 'viewer_set_full_screen', { v: true }],
    ['isFullScreen()', 'viewer_is_full_screen', {}],
    ['rememberDevice({id: "1", name: "n", platform: "linux", extra: 1})', 'viewer_remember', { v: { id: '1', name: 'n', platform: 'linux' } }],
  ],
  overlay: [
    ['getSessions()', 'overlay_get_sessions', {}],
    ['disconnect()', 'overlay_disconnect', { v: 'all' }],
    ['disconnect("c1")', 'overlay_disconnect', { v: 'c1' }],
    ['hide()', 'overlay_hide', {}],
    ['contextMenu(3)', 'overlay_context_menu', { v: '' }],
    ['contextMenu("c1")', 'overlay_context_menu', { v: 'c1' }],
  ],
};
const FIRE = new Set(['viewer_local_network_prompt', 'viewer_submit_code', 'session_send_signal', 'viewer_close',
  'viewer_ended', 'viewer_set_capture_keys', 'viewer_set_title', 'viewer_set_full_screen', 'viewer_remember',
  'overlay_disconnect', 'overlay_hide', 'overlay_context_menu']);

for (const kind of Object.keys(MEMBERS)) {
  test(`member table for kind ${kind}`, async () => {
    const p = await openPage(suite, FIXTURE, { kind, handlers: new Proxy({}, { has: () => true, get: () => null }) });
    for (const [expr, cmd, args] of MEMBERS[kind]) {
      const before = p.shell.invokes.length;
      const returned = await p.page.evaluate((e) => {
        const r = (0, eval)('window.molvex.' + e);
        return r === undefined ? 'undefined' : (r && typeof r.then === 'function' ? 'promise' : typeof r);
      }, expr);
      assert.equal(returned, FIRE.has(cmd) ? 'undefined' : 'promise', expr);
      const req = await p.shell.waitFor(() => p.shell.invokes.length > before, expr);
      assert.ok(req);
      const sent = p.shell.invokes[before];
      assert.equal(sent.cmd, cmd, expr);
      assert.deepEqual(sent.args, args, expr);
    }
    const values = await p.page.evaluate(() => ({
      platform: window.molvex.platform, appName: window.molvex.appName,
      back: window.molvex.backToMainOnEnd, path: window.molvex.getPathForFile ? window.molvex.getPathForFile({}) : null,
    }));
    assert.equal(values.platform, 'linux');
    if (kind === 'overlay') assert.equal(values.appName, undefined);
    else assert.equal(values.appName, 'Molvex远程 Corvin');
    if (kind === 'viewer') assert.deepEqual([values.back, values.path], [true, '']);
    await p.close();
  });
}

test('boot fallbacks and an unknown kind', async () => {
  const p = await openPage(suite, FIXTURE, { boot: { kind: 'other' } });
  assert.deepEqual(await p.page.evaluate(() => Object.keys(window.molvex)), ['platform']);
  await p.close();
  const q = await openPage(suite, FIXTURE, { boot: null });
  assert.deepEqual(await q.page.evaluate(() => [window.molvex.platform, window.molvex.appName, typeof window.molvex.getState]),
    ['linux', 'Molvex远程', 'function']);
  await q.close();
});

test('viewer: answers and candidates are dropped in native mode only', async () => {
  const p = await openPage(suite, FIXTURE, { kind: 'viewer', handlers: { session_subscribe: null, session_send_signal: null } });
  await p.page.evaluate(() => { window.molvex.onSignal(() => {}); });
  await p.shell.waitInvoke('session_subscribe');
  const send = async (kind) => {
    await p.page.evaluate((k) => window.molvex.sendSignal({ kind: k }), kind);
    await settle(p);
    p.shell.requests.length = 0;
  };
  await p.emit('session:signal', { kind: 'offer', native: true });
  assert.equal(await p.page.evaluate(() => document.documentElement.classList.contains('molvex-native')), true);
  for (const k of ['ice', 'answer']) {
    await p.page.evaluate((kk) => window.molvex.sendSignal({ kind: kk }), k);
    await settle(p);
    assert.equal(p.shell.calls('session_send_signal').length, 0, k);
  }
  await p.page.evaluate(() => window.molvex.sendSignal({ kind: 'hangup' }));
  await p.shell.waitInvoke('session_send_signal');
  assert.deepEqual(p.shell.calls('session_send_signal'), [{ v: { kind: 'hangup' } }]);
  p.shell.requests.length = 0;
  // An offer with an SDP returns to page playback.
  await p.emit('session:signal', { kind: 'offer', sdp: 'v=0' });
  await p.page.evaluate(() => window.molvex.sendSignal({ kind: 'ice' }));
  await p.shell.waitInvoke('session_send_signal');
  assert.equal(await p.page.evaluate(() => document.documentElement.classList.contains('molvex-native')), false);
  await send('ice');
  await p.close();
});

test('a failed fire is written to the page console only', async () => {
  const p = await openPage(suite, FIXTURE, { kind: 'viewer', handlers: { viewer_set_title: () => { throw '禁止访问'; } } });
  await p.page.evaluate(() => window.molvex.setTitle('t'));
  await settle(p);
  await p.page.waitForTimeout(0);
  assert.ok(p.consoleLines.some((l) => l.type === 'error' && l.text.startsWith('[bridge] viewer_set_title 失败：')));
  assert.equal(p.shell.logs.filter((l) => l.msg.includes('viewer_set_title')).length, 0);
  await p.close();
});

test('overlay: prepare, notice, dim and width reports', async () => {
  const p = await openPage(suite, FIXTURE, {
    kind: 'overlay',
    handlers: { overlay_width: null, overlay_get_sessions: [{ connId: 'c1' }] },
  });
  await p.shell.waitFor((r, s) => s.requests.filter((q) => q.op === 'listen').length >= 3, 'three overlay listens');
  await settle(p);
  assert.deepEqual(p.shell.requests.filter((r) => r.op === 'listen').map((r) => r.event).sort(),
    ['overlay:dim', 'overlay:notice', 'overlay:prepare']);
  // Without the page hooks nothing happens.
  await p.emit('overlay:prepare', { n: 1 });
  await p.emit('overlay:notice', { msg: 'm', ms: 10 });
  await settle(p);
  assert.equal(p.shell.calls('overlay_width').length, 0);

  await p.page.evaluate(() => {
    window.prepared = [];
    window.notices = [];
    window.__zqOverlayPrepare = (payload) => { window.prepared.push(payload); return 321; };
    window.__zqOverlayNotice = (msg, ms) => window.notices.push([msg, ms]);
    window.__zqOverlayMeasure = () => 280;
  });
  await p.emit('overlay:prepare', null);
  await p.shell.waitInvoke('overlay_width');
  assert.deepEqual(p.shell.calls('overlay_width'), [{ v: 321 }]);
  assert.deepEqual(await p.page.evaluate(() => window.prepared), [{}]);
  await p.emit('overlay:notice', { msg: '已断开', ms: 3000 });
  assert.deepEqual(await p.page.evaluate(() => window.notices), [['已断开', 3000]]);
  await p.emit('overlay:dim', true);
  assert.equal(await p.page.evaluate(() => document.body.classList.contains('dim')), true);
  await p.emit('overlay:dim', 0);
  assert.equal(await p.page.evaluate(() => document.body.classList.contains('dim')), false);

  // getSessions resolves the list and reports the width on the next turn.
  assert.deepEqual(await p.page.evaluate(() => window.molvex.getSessions()), [{ connId: 'c1' }]);
  await p.shell.waitCount('overlay_width', 2);
  assert.deepEqual(p.shell.calls('overlay_width')[1], { v: 280 });
  // A sessions event: callback first, then a width report.
  await p.page.evaluate(() => { window.lists = []; window.molvex.onSessions((l) => window.lists.push(l)); });
  await p.shell.waitFor((r) => r.op === 'listen' && r.event === 'overlay:sessions', 'listen overlay:sessions');
  await settle(p);
  await p.emit('overlay:sessions', []);
  await p.shell.waitCount('overlay_width', 3);
  assert.deepEqual(await p.page.evaluate(() => window.lists), [[]]);
  // A throwing hook is logged as "[overlay] measure".
  await p.page.evaluate(() => { window.__zqOverlayMeasure = () => { throw new Error('量不了'); }; });
  await p.emit('overlay:sessions', []);
  await p.shell.waitFor((r) => r.op === 'invoke' && r.cmd === 'log_page' && r.args.msg.startsWith('[overlay] measure'), 'measure error');

  assert.equal(await p.page.evaluate(() => [...document.querySelectorAll('style')].some((s) => s.textContent.includes('-webkit-app-region: no-drag !important'))), true);
  await p.close();
});

test('window.molvex is frozen and cannot be replaced or deleted', async () => {
  const p = await openPage(suite, FIXTURE, {});
  const r = await p.page.evaluate(() => {
    const before = window.molvex;
    // Sloppy-mode script, as a careless page would write it.
    (0, eval)('window.molvex = {}; delete window.molvex; window.molvex.extra = 1; window.molvex.getState = null;');
    const d = Object.getOwnPropertyDescriptor(window, 'molvex');
    return {
      same: window.molvex === before, frozen: Object.isFrozen(window.molvex), extra: 'extra' in window.molvex,
      getState: typeof window.molvex.getState, writable: d.writable, configurable: d.configurable, enumerable: d.enumerable,
      strictThrows: (() => { try { (0, eval)('"use strict"; window.molvex = 1;'); return false; } catch (e) { return e instanceof TypeError; } })(),
    };
  });
  assert.deepEqual(r, { same: true, frozen: true, extra: false, getState: 'function', writable: false, configurable: false, enumerable: true, strictThrows: true });
  await p.close();
});

test('dragging: primary presses on drag regions only, never on controls', async () => {
  const p = await openPage(suite, FIXTURE, {});
  const cases = [
    ['#grip', 'left', 1],
    ['#dragchild', 'left', 1],
    ['#grip', 'middle', 0],
    ['#grip', 'right', 0],
    ['#btn-inner', 'left', 0],
    ['#pill', 'left', 0],
    ['#link', 'left', 0],
    ['#field', 'left', 0],
    ['#lab', 'left', 0],
    ['#outside', 'left', 0],
  ];
  for (const [sel, button, expected] of cases) {
    p.shell.requests.length = 0;
    const box = await p.page.locator(sel).boundingBox();
    await p.page.mouse.move(box.x + 2, box.y + box.height / 2);
    await p.page.mouse.down({ button });
    await p.page.mouse.up({ button });
    await settle(p);
    assert.equal(p.shell.requests.filter((r) => r.op === 'startDragging').length, expected, `${sel} ${button}`);
  }
  // The press is not cancelled: the page still sees it.
  const seen = await p.page.evaluate(() => new Promise((resolve) => {
    document.getElementById('grip').addEventListener('mousedown', (e) => resolve(e.defaultPrevented), { once: true });
    document.getElementById('grip').dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 0 }));
  }));
  assert.equal(seen, false);
  await p.close();
});
