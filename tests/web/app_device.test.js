// The main page in headless Chromium with the fake shell, what concerns this device: verification
// and the fixed password with the keyring, remote access and permissions, the view 本机, the settings
// dialog and the signalling server's trouble.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startSuite, deferred, pauseClock } = require('./harness/page');
const { NOW, openApp } = require('./harness/app_fixture');

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { if (suite) await suite.stop(); });

test('verification: mode menu, fixed-password dialog flows, share text, hint line', async () => {
  const p = await openApp(suite, { state: { requireConfirm: true } });
  assert.equal(await p.text('#self-hint'), '每次远控结束刷新 · 连接前需本机确认');
  // Picking "both" with no fixed password set asks for one; cancel keeps the old mode.
  await p.page.click('#btn-mode');
  await p.page.click('.popover .menu-item:has-text("临时验证码和固定密码")');
  assert.equal(await p.text('.modal-title'), '设置固定密码');
  assert.equal(await p.text('.modal .lead'), '切换到该验证方式前，需要先设置一个固定密码。');
  await p.page.click('.modal .btn:has-text("取消")');
  assert.equal(p.shell.calls('app_set_verify_mode').length, 0);

  await p.page.click('#btn-mode');
  await p.page.click('.popover .menu-item:has-text("临时验证码和固定密码")');
  await p.page.fill('#fp-new', '12345');
  await p.page.click('.modal .btn.primary');
  assert.equal(await p.text('#fp-error'), '密码长度需为 6-32 位');
  await p.page.fill('#fp-new', 'secret66');
  assert.equal(await p.text('#fp-error'), '');
  await p.page.fill('#fp-confirm', 'secret67');
  await p.page.press('#fp-confirm', 'Enter');
  assert.equal(await p.text('#fp-error'), '两次输入的密码不一致');
  p.handlers.app_set_fixed_password = { ok: false, error: '密码过于简单' };
  await p.page.fill('#fp-confirm', 'secret66');
  await p.page.click('.modal .btn.primary');
  await p.page.waitForFunction(() => document.getElementById('fp-error').textContent !== '');
  assert.equal(await p.text('#fp-error'), '密码过于简单');
  p.handlers.app_set_fixed_password = { ok: true };
  await p.page.click('.modal .btn.primary');
  await p.shell.waitInvoke('app_set_verify_mode');
  assert.deepEqual(p.shell.calls('app_set_verify_mode'), [{ v: 'both' }]);
  assert.deepEqual(p.shell.calls('app_set_fixed_password').at(-1), { v: 'secret66' });
  assert.ok((await p.toasts()).includes('ok:固定密码已设置，验证方式已切换为「临时验证码和固定密码」'));

  // Fixed mode: no eye, the password status in place of the code, a share text without a code.
  await p.pushState({ verifyMode: 'fixed', hasFixedPassword: true });
  assert.equal(await p.page.locator('#btn-eye').count(), 0);
  assert.equal(await p.text('#card-self .code-row .big-num'), '已设置固定密码');
  assert.equal(await p.text('#self-hint'), '伙伴需输入你设置的固定密码才能连接 · 连接前需本机确认');
  await p.page.click('#btn-share');
  await p.shell.waitInvoke('app_copy_text');
  assert.deepEqual(p.shell.calls('app_copy_text'), [{ v: '我的Molvex远程设备 ID：123 456 789，验证方式：固定密码（请向我索取）' }]);

  // Clearing in fixed mode goes back to "temp".
  await p.page.click('#btn-gear');
  await p.page.click('.popover .menu-item:has-text("修改固定密码")');
  await p.page.click('.modal .btn.link-danger');
  await p.shell.waitCount('app_set_verify_mode', 2);
  assert.deepEqual(p.shell.calls('app_set_fixed_password').at(-1), { v: '' });
  assert.deepEqual(p.shell.calls('app_set_verify_mode').at(-1), { v: 'temp' });

  // Setting a password while "temp" switches to "both". Typed as a person types it: the password,
  // Tab to its confirmation (not to the eye beside it), the same again, Enter.
  await p.pushState({ verifyMode: 'temp', hasFixedPassword: false, requireConfirm: false, refreshAfterSession: false });
  assert.equal(await p.text('#self-hint'), '验证码不会自动刷新，可通过齿轮菜单手动刷新');
  await p.page.click('#btn-gear');
  await p.page.click('.popover .menu-item:has-text("设置固定密码")');
  await p.page.keyboard.type('another1');
  await p.page.keyboard.press('Tab');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'fp-confirm');
  await p.page.keyboard.type('another1');
  await p.page.keyboard.press('Enter');
  await p.shell.waitCount('app_set_fixed_password', 4);
  assert.deepEqual(p.shell.calls('app_set_fixed_password').at(-1), { v: 'another1' });
  await p.shell.waitCount('app_set_verify_mode', 3);
  assert.deepEqual(p.shell.calls('app_set_verify_mode').at(-1), { v: 'both' });

  // Eye, refresh and the gear switches.
  await p.page.click('#btn-eye');
  assert.equal(await p.text('#temp-code'), '••••••••');
  await p.page.click('#btn-gear');
  await p.page.click('.popover .menu-item:has-text("刷新验证码")');
  await p.shell.waitInvoke('app_refresh_temp_code');
  await p.page.waitForFunction(() => document.getElementById('temp-code').textContent === 'a1b2c3d4');
  await p.page.click('#btn-gear');
  await p.page.click('.popover .menu-item:has-text("需要本机确认") .slider');
  await p.shell.waitInvoke('app_set_settings');
  assert.deepEqual(p.shell.calls('app_set_settings'), [{ v: { requireConfirm: true } }]);
  assert.equal(await p.page.locator('.popover').count(), 1, 'a switch keeps the menu open');

  // A lock in the future prefixes the hint; one in the past adds nothing.
  await p.pushState({ hostLockedUntil: NOW + 3600e3 });
  assert.match(await p.text('#self-hint'), /^验证失败次数过多，已暂停接受远程连接至 11:0\d · /);
  await p.pushState({ hostLockedUntil: NOW - 1000, verifyMode: 'both', hasFixedPassword: true });
  assert.equal(await p.text('#self-hint'), '验证码不会自动刷新，可通过齿轮菜单手动刷新 · 也可使用固定密码');
  await p.close();
});

test('allow switch: failure puts it back; toasts for on and off', async () => {
  const p = await openApp(suite, { handlers: { app_set_allow_remote: () => { throw '参数错误'; } } });
  const checked = () => p.page.isChecked('#switch-allow input');
  await p.page.click('#switch-allow .slider');
  await p.shell.waitInvoke('app_set_allow_remote');
  await p.page.waitForFunction(() => document.querySelector('#toast-layer .toast.err'));
  assert.equal(await checked(), true);
  p.handlers.app_set_allow_remote = null;
  await p.page.click('#switch-allow .slider');
  await p.shell.waitCount('app_set_allow_remote', 2);
  assert.deepEqual(p.shell.calls('app_set_allow_remote').at(-1), { v: false });
  await p.page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent === '已关闭远程协助'));
  await p.pushState({ allowRemote: false });
  assert.equal(await p.page.locator('.self-cols.dimmed').count(), 1);
  await p.close();
});

// [platform, allowRemote, perms, buttons shown or null for no bar, description]
const PERM_BAR = [
  ['mac', true, { screen: 'denied', accessibility: true }, ['授权屏幕录制', '重新检测'], '请在系统设置中为「Molvex远程 Corvin」开启「屏幕录制」权限（伙伴才能看到本机画面），授权后可能需要重启应用。'],
  ['mac', true, { screen: 'granted', accessibility: false }, ['授权辅助功能', '重新检测'], '请在系统设置中为「Molvex远程 Corvin」开启「辅助功能」权限（伙伴才能操作鼠标键盘），授权后可能需要重启应用。'],
  ['mac', true, { screen: 'denied', accessibility: false }, ['授权屏幕录制', '授权辅助功能', '重新检测'], '请在系统设置中为「Molvex远程 Corvin」开启「屏幕录制」权限（伙伴才能看到本机画面）和「辅助功能」权限（伙伴才能操作鼠标键盘），授权后可能需要重启应用。'],
  ['mac', true, { screen: 'granted', accessibility: true }, null],
  ['mac', false, { screen: 'denied', accessibility: false }, null],
  ['mac', true, null, null],
  ['linux', true, { screen: 'denied', accessibility: false }, null],
];
test('permission bar matrix', async () => {
  for (const [platform, allowRemote, perms, buttons, text] of PERM_BAR) {
    const p = await openApp(suite, {
      state: { allowRemote, platform },
      perms,
      boot: { kind: 'app', platform, appName: 'Molvex远程 Corvin' },
      handlers: perms === null ? { app_check_permissions: () => { throw 'x'; } } : {},
    });
    await p.shell.waitInvoke('app_check_permissions');
    await p.page.waitForTimeout(50);
    const label = JSON.stringify([platform, allowRemote, perms]);
    if (!buttons) {
      assert.equal(await p.page.isHidden('#perm-bar'), true, label);
    } else {
      assert.equal(await p.page.isVisible('#perm-bar'), true, label);
      assert.deepEqual(await p.page.$$eval('#perm-bar button', (els) => els.map((e) => e.textContent)), buttons, label);
      assert.equal(await p.text('#perm-bar .perm-text div'), text, label);
      // Turning remote help off hides the bar.
      await p.pushState({ allowRemote: false });
      assert.equal(await p.page.isHidden('#perm-bar'), true, label);
    }
    await p.close();
  }
});

// What the display allows, as the view 本机 shows it on X11: [perms answer, 屏幕共享 row, 远程控制 row].
const SHARE_OK = '屏幕共享可用X 显示支持 MIT-SHM，伙伴可以查看本机画面';
const SHARE_NO = '屏幕共享不可用当前 X 显示不支持 MIT-SHM 共享内存，伙伴无法查看本机画面';
const CONTROL_OK = '远程控制可用X 显示支持 XTEST，伙伴可以操作鼠标键盘';
const CONTROL_NO = '远程控制不可用当前 X 显示缺少 XTEST 扩展，伙伴只能查看画面，无法操作鼠标键盘';
const X11_ROWS = [
  [{ screen: 'granted', accessibility: true }, SHARE_OK, CONTROL_OK],
  [{ screen: 'granted', accessibility: false }, SHARE_OK, CONTROL_NO],
  [{ screen: 'denied', accessibility: true }, SHARE_NO, CONTROL_OK],
  [{ screen: 'denied', accessibility: false }, SHARE_NO, CONTROL_NO],
  [null, '屏幕共享未知无法读取本机显示的能力', '远程控制未知无法读取本机显示的能力'],
];
test('view 本机 on X11: the permission rows follow MIT-SHM and XTEST', async () => {
  for (const [perms, share, control] of X11_ROWS) {
    const p = await openApp(suite, {
      query: '?page=local',
      perms,
      handlers: perms === null ? { app_check_permissions: () => { throw 'x'; } } : {},
    });
    await p.shell.waitInvoke('app_check_permissions');
    const label = JSON.stringify(perms);
    await p.page.waitForFunction((want) => [...document.querySelectorAll('#page-local .info-row')].some((e) => e.textContent === want), share);
    const rows = await p.page.$$eval('#page-local .info-row', (els) => els.map((e) => e.textContent));
    assert.ok(rows.includes(share), label + ' ' + rows.join('|'));
    assert.ok(rows.includes(control), label + ' ' + rows.join('|'));
    assert.ok(!rows.some((r) => r.includes('无需额外授权')), label);
    const missing = await p.page.$$eval('#page-local .info-row .tag.red', (els) => els.length);
    assert.equal(missing, (share === SHARE_NO) + (control === CONTROL_NO), label);
    await p.close();
  }
});

test('view 本机: rows, name editor, sessions ticking, permissions on this platform', async () => {
  const p = await openApp(suite, {
    query: '?page=local',
    state: { serverUrlLocked: true, activeSessions: [{ connId: 'a', role: 'controller', peerId: '111222333', peerName: '', startedAt: NOW - 5000 }] },
    perms: { screen: 'denied', accessibility: true },
  });
  assert.equal(await p.text('#page-title'), '本机');
  await p.page.waitForFunction(() => document.querySelector('#page-local .local-name'));
  assert.equal(await p.text('#page-local .local-name'), '书房电脑');
  const rows = await p.page.$$eval('#page-local .info-row', (els) => els.map((e) => e.textContent));
  assert.ok(rows.includes('设备 ID123 456 789'), rows.join('|'));
  assert.ok(rows.includes('操作系统Linux'));
  assert.ok(rows.includes('应用版本Molvex远程 v0.2.3'));
  assert.ok(rows.some((r) => r.startsWith('信令服务器已连接wss://signal.example.com已加密（由环境变量 MOLVEX_SERVER 锁定）')), rows.join('|'));
  assert.ok(rows.some((r) => r.startsWith('屏幕共享不可用')), rows.join('|'));
  assert.equal(await p.text('#page-local .session-row .sess-name'), '未知设备');
  const d1 = await p.text('#page-local .duration');
  await p.page.clock.runFor(2000);
  const d2 = await p.text('#page-local .duration');
  assert.notEqual(d1, d2);

  await p.page.click('#btn-edit-name');
  await p.page.clock.runFor(10);
  await p.page.fill('#name-input', '   ');
  await p.page.press('#name-input', 'Enter');
  assert.ok((await p.toasts()).includes('err:设备名不能为空'));
  // Escape leaves the editor without touching dialogs or pop-overs.
  await p.page.press('#name-input', 'Escape');
  assert.equal(await p.page.locator('#name-input').count(), 0);
  await p.page.click('#btn-edit-name');
  await p.page.fill('#name-input', ' 新名字 ');
  await p.page.press('#name-input', 'Enter');
  await p.shell.waitInvoke('app_set_settings');
  assert.deepEqual(p.shell.calls('app_set_settings'), [{ v: { deviceName: '新名字' } }]);
  await p.close();
  // An unknown page parameter keeps the assist view.
  const q = await openApp(suite, { query: '?page=nowhere' });
  assert.equal(await q.text('#page-title'), '远程协助');
  await q.close();
});

test('settings dialog: diff, validation, native refusal, locked address', async () => {
  const p = await openApp(suite);
  const open = async () => {
    await p.page.click('#btn-menu');
    await p.page.click('.popover .menu-item:has-text("设置")');
  };
  await open();
  await p.page.click('.modal .btn.primary');
  await p.page.waitForFunction(() => !document.querySelector('.modal'));
  assert.equal(p.shell.calls('app_set_settings').length, 0, 'no change sends nothing');
  assert.ok((await p.toasts()).includes('ok:设置已保存'));

  await open();
  await p.page.fill('#set-name', '  ');
  await p.page.click('.modal .btn.primary');
  assert.equal(await p.text('#set-error'), '设备名称不能为空');
  await p.page.fill('#set-name', '客厅');
  for (const bad of ['wss://', 'http://x', 'wss:///path', 'ws:// x']) {
    await p.page.fill('#set-server', bad);
    await p.page.click('.modal .btn.primary');
    assert.equal(await p.text('#set-error'), '服务器地址需以 ws:// 或 wss:// 开头', bad);
  }
  assert.equal(p.shell.calls('app_set_settings').length, 0);
  // Passes the page's test, refused natively: the dialog stays.
  p.handlers.app_set_settings = () => { throw '服务器地址需以 ws:// 或 wss:// 开头'; };
  await p.page.fill('#set-server', 'WSS://signal.example.com:8443/a b');
  await p.page.click('.modal .seg[data-q="hd"]');
  await p.page.click('#set-launch .slider');
  await p.page.click('#set-auto .slider');
  await p.page.click('.modal .btn.primary');
  await p.shell.waitInvoke('app_set_settings');
  assert.deepEqual(p.shell.calls('app_set_settings'), [{ v: {
    deviceName: '客厅', serverUrl: 'WSS://signal.example.com:8443/a b', launchAtLogin: true, defaultQuality: 'hd', updateAutoCheck: false,
  } }]);
  await p.page.waitForFunction(() => document.querySelector('#toast-layer .toast.err'));
  assert.ok((await p.toasts()).includes('err:操作失败：服务器地址需以 ws:// 或 wss:// 开头'));
  assert.equal(await p.page.locator('.modal').count(), 1);
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.locator('.modal').count(), 0);

  await p.pushState({ serverUrlLocked: true, serverUrl: 'ws://127.0.0.1:9000' });
  await open();
  assert.equal(await p.page.isDisabled('#set-server'), true);
  assert.equal(await p.text('#set-server-help'), '服务器地址已由环境变量 MOLVEX_SERVER 锁定为 ws://127.0.0.1:9000，此处无法修改');
  await p.close();
});

// The server's trouble, as the published state tells it. [state, status text, bar shown, bar lines]
test('signalling server offline: the ID stays readable, the failure shows its address, cause, retry and where to change the address', async () => {
  const p = await openApp(suite, { state: { online: false } });
  await pauseClock(p.page);
  const idView = () => p.page.$eval('#self-id', (e) => [e.className, e.textContent]);
  // Offline with an ID: still shown, greyed and marked.
  assert.deepEqual(await idView(), ['big-num offline', '123 456 789离线']);
  assert.equal(await p.text('#status-text'), '正在连接服务器… · 已加密');
  assert.equal(await p.page.isHidden('#server-bar'), true);

  const now = await p.page.evaluate(() => Date.now());
  // The address is the fix for every failure but another device taking this ID over.
  const FIX = '服务器地址可在 ☰ 菜单 → 设置 → 「信令服务器地址」中修改 打开设置';
  const cases = [
    [{ serverUrl: 'ws://127.0.0.1:1', serverError: '无法连接信令服务器',
      serverErrorDetail: '连接被拒绝（服务器未运行或端口不对）；系统信息：127.0.0.1:1：Connection refused', serverRetryAt: now + 8000 },
    '无法连接信令服务器',
    ['无法连接信令服务器', '服务器：ws://127.0.0.1:1', '原因：连接被拒绝（服务器未运行或端口不对）；系统信息：127.0.0.1:1：Connection refused', /^将于 \d\d:\d\d:\d\d 自动重试（8 秒后）$/, FIX]],
    // A server that sends bad registrations, at the moment of its next attempt.
    [{ serverError: '服务器返回的注册信息无效', serverErrorDetail: '设备 ID 或密钥格式不对', serverRetryAt: now - 1000 },
      '服务器返回的注册信息无效',
      ['服务器返回的注册信息无效', '服务器：ws://127.0.0.1:1', '原因：设备 ID 或密钥格式不对', '正在重新连接…', FIX]],
    // After "kicked" nothing is scheduled: only the button brings it back.
    [{ serverError: '本机 ID 已在其他地方登录', serverErrorDetail: null, serverRetryAt: 0 },
      '本机 ID 已在其他地方登录', ['本机 ID 已在其他地方登录', '服务器：ws://127.0.0.1:1', '不会自动重试，可点击「立即重试」']],
    // Set by MOLVEX_SERVER: the settings cannot change it.
    [{ serverError: '无法连接信令服务器', serverErrorDetail: null, serverRetryAt: now + 2000, serverUrlLocked: true },
      '无法连接信令服务器', ['无法连接信令服务器', '服务器：ws://127.0.0.1:1', /^将于 .* 自动重试（2 秒后）$/,
        '服务器地址由环境变量 MOLVEX_SERVER 指定，需修改该变量后重新启动程序']],
    [{ serverError: '服务器地址无效', serverErrorDetail: null, serverRetryAt: now + 2000, serverUrlLocked: false },
      '服务器地址无效', ['服务器地址无效', '服务器：ws://127.0.0.1:1', /^将于 .* 自动重试（2 秒后）$/, FIX]],
  ];
  for (const [over, status, lines] of cases) {
    await p.pushState(over);
    assert.equal(await p.text('#status-text'), status);
    assert.equal(await p.page.isVisible('#server-bar'), true);
    const shown = await p.page.$$eval('#server-bar .server-text > *', (els) => els.map((e) => e.textContent));
    assert.equal(shown.length, lines.length, shown.join('|'));
    lines.forEach((want, i) => (want instanceof RegExp ? assert.match(shown[i], want) : assert.equal(shown[i], want)));
    assert.deepEqual(await idView(), ['big-num offline', '123 456 789离线']);
  }
  // The pointer opens the settings with the address field ready for typing.
  await p.page.click('#link-server-setting');
  await p.page.waitForSelector('#set-server');
  assert.equal(await p.page.locator('.modal-title').innerText(), '设置');
  assert.deepEqual(await p.page.evaluate(() => [document.activeElement.id, document.activeElement.selectionStart,
    document.activeElement.selectionEnd]), ['set-server', 0, 'ws://127.0.0.1:1'.length]);
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.locator('.modal').count(), 0);
  // The countdown runs down to the attempt itself.
  await p.page.clock.runFor(1000);
  assert.match(await p.text('#server-retry'), /（1 秒后）$/);
  await p.page.clock.runFor(1500);
  assert.equal(await p.text('#server-retry'), '正在重新连接…');

  await p.page.click('#btn-server-retry');
  await p.shell.waitInvoke('app_retry_server');
  await p.page.waitForFunction(() => document.querySelectorAll('#toast-layer .toast').length > 0);
  assert.deepEqual(await p.toasts(), ['info:正在重新连接服务器…']);

  await p.pushState({ online: true, serverError: null, serverErrorDetail: null, serverRetryAt: 0 });
  assert.equal(await p.page.isHidden('#server-bar'), true);
  assert.deepEqual(await idView(), ['big-num', '123 456 789']);
  assert.equal(await p.text('#status-text'), '已连接服务器 · 已加密');
  await p.close();
});

test('a fixed password the keyring keeps closed: said on the card, unlock offered only with nobody connected', async () => {
  const held = deferred();
  const p = await openApp(suite, {
    viewport: { width: 860, height: 600 },
    state: { verifyMode: 'both', hasFixedPassword: true, fixedPasswordUnavailable: true, keyringUnlock: 'offer', requireConfirm: false },
    handlers: { app_unlock_keyring: () => held.promise },
  });
  const shots = process.env.MOLVEX_SHOTS;
  assert.equal(await p.text('#self-hint'), '每次远控结束刷新 · 固定密码暂时不可用');
  assert.equal(await p.text('#keyring-line'), '系统密钥环已锁定 · 解锁密钥环');
  if (shots) await p.page.screenshot({ path: shots + '/keyring-unavailable.png' });
  await p.page.click('#btn-unlock-keyring');
  await p.shell.waitInvoke('app_unlock_keyring');
  await p.pushState({ keyringUnlock: 'prompting' });
  assert.equal(await p.text('#keyring-line'), '请在系统密钥环窗口中完成操作…');
  assert.equal(await p.page.locator('#btn-unlock-keyring').count(), 0);
  if (shots) await p.page.screenshot({ path: shots + '/keyring-unlocking.png' });
  await p.pushState({ keyringUnlock: null, fixedPasswordUnavailable: false });
  held.resolve({ ok: true });
  await p.page.waitForFunction(() => document.querySelector('#toast-layer .toast'));
  assert.ok((await p.toasts()).includes('ok:系统密钥环已解锁，固定密码可以使用了'));
  assert.equal(await p.text('#self-hint'), '每次远控结束刷新 · 也可使用固定密码');
  assert.equal(await p.page.locator('#keyring-line').count(), 0);

  // What the other states say: a session runs, only a request waits, no Secret Service, and the
  // card in "fixed" mode.
  const lines = [
    [{ fixedPasswordUnavailable: true, keyringUnlock: 'busy' }, '系统密钥环已锁定，会话结束后可解锁'],
    [{ keyringUnlock: 'request' }, '系统密钥环已锁定，连接请求处理完后可解锁'],
    [{ keyringUnlock: null }, '系统密钥环不可用'],
    [{ keyringUnlock: 'missing' }, '未找到系统密钥环服务，固定密码需要它（例如 gnome-keyring）'],
  ];
  for (const [over, text] of lines) {
    await p.pushState(over);
    assert.equal(await p.text('#keyring-line'), text);
    assert.equal(await p.page.locator('#btn-unlock-keyring').count(), 0);
    if (shots && over.keyringUnlock === 'missing') await p.page.screenshot({ path: shots + '/keyring-missing.png' });
  }
  await p.pushState({ verifyMode: 'fixed', keyringUnlock: 'offer' });
  assert.equal(await p.text('#fixed-status'), '固定密码暂时不可用');
  assert.equal(await p.text('#self-hint'), '伙伴暂时无法用固定密码连接');
  assert.equal(await p.page.locator('#btn-unlock-keyring').count(), 1);
  await p.pushState({ verifyMode: 'temp' });
  assert.equal(await p.page.locator('#keyring-line').count(), 0);

  // An unlock that does not happen says why.
  p.handlers.app_unlock_keyring = { ok: false, error: '已取消解锁系统密钥环' };
  await p.pushState({ verifyMode: 'both' });
  await p.page.click('#btn-unlock-keyring');
  await p.page.waitForFunction(() => [...document.querySelectorAll('#toast-layer .toast')].some((t) => t.textContent.includes('已取消')));
  await p.close();
});

test('saving a fixed password waits while the keyring shows its own prompt, then shows the answer', async () => {
  const held = deferred();
  const p = await openApp(suite, {
    state: { verifyMode: 'both', hasFixedPassword: true, fixedPasswordUnavailable: true, keyringUnlock: 'offer' },
    handlers: { app_set_fixed_password: () => held.promise },
  });
  await p.page.click('#btn-gear');
  await p.page.click('.popover .menu-item:has-text("修改固定密码")');
  await p.page.fill('#fp-new', 'secret66');
  await p.page.fill('#fp-confirm', 'secret66');
  await p.page.click('.modal .btn.primary');
  await p.shell.waitInvoke('app_set_fixed_password');
  assert.equal(await p.text('#fp-error'), '');
  await p.pushState({ keyringUnlock: 'prompting' });
  assert.equal(await p.text('#fp-error'), '请在系统密钥环窗口中完成操作…');
  assert.equal(await p.page.evaluate(() => document.getElementById('fp-error').classList.contains('neutral')), true);
  await p.pushState({ keyringUnlock: 'busy' });
  held.resolve({ ok: false, error: '会话进行中无法解锁密钥环，请结束会话后再设置' });
  await p.page.waitForFunction(() => document.getElementById('fp-error').textContent.startsWith('会话进行中'));
  assert.equal(await p.page.evaluate(() => document.getElementById('fp-error').classList.contains('neutral')), false);
  assert.equal(await p.page.locator('.modal').count(), 1);
  await p.close();
});
