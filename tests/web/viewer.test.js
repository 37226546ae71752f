// The viewer page against the fake shell, driven as the real program drives it on this platform:
// page messages through "session:signal" and, in native playback, native:* events through the
// bridge's substitute peer connection. Timers run on page.clock.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startSuite, openPage, pauseClock, within } = require('./harness/page');

const PEER = '835948575';
const SESSION = {
  connId: '5c1e0d9a-0000-4000-8000-000000000001', peerId: PEER, peerName: '书房电脑', peerPlatform: 'linux',
  iceServers: [{ urls: ['stun:stun.secret-host.example:3478', 'turn:turn.secret-host.example:3478?transport=udp'], username: 'u', credential: 'TOPSECRET' }],
  defaultQuality: 'hd',
};
const EVIL = '<img src=x onerror="window.__pwned=1">';
const SHOTS = process.env.MOLVEX_SHOTS || path.join(os.tmpdir(), 'molvex-viewer-shots');

function handlers(extra) {
  return {
    viewer_get_session: SESSION, session_subscribe: null, session_send_signal: null, viewer_submit_code: null,
    viewer_set_title: null, viewer_set_full_screen: null, viewer_is_full_screen: false, viewer_close: null, viewer_ended: null,
    viewer_remember: null, viewer_set_capture_keys: null, viewer_local_network_prompt: null, clip_read: '', clip_write: null,
    native_attach: [], native_layout: null, native_close: null, native_stats: [], native_dc_send: 0, native_dc_send_bin: 0,
    native_dc_buffered: 0,
    // This fake shell has no file chooser: no file is one the native side may read itself.
    native_dc_send_file: () => { throw '文件不可直接读取'; }, ...extra,
  };
}

let suite;
test.before(async () => { suite = await startSuite(); });
test.after(async () => { if (suite) await suite.stop(); });

async function viewer(options = {}) {
  const p = await openPage(suite, '/viewer/viewer.html', { kind: 'viewer', clock: true, ...options, handlers: handlers(options.handlers) });
  await pauseClock(p.page);
  await p.shell.waitInvoke('session_subscribe');
  await p.shell.waitInvoke('viewer_get_session');
  p.signal = (m) => p.emit('session:signal', m);
  p.text = (sel) => p.page.locator(sel).innerText();
  p.phase = () => p.page.evaluate(() => [...document.body.classList].find((c) => c.startsWith('state-')));
  p.sent = (kind) => p.shell.calls('session_send_signal').map((a) => a.v).filter((v) => !kind || v.kind === kind);
  p.dcSent = (ch) => p.shell.calls('native_dc_send').filter((a) => !ch || a.ch === ch).map((a) => JSON.parse(a.text));
  return p;
}
async function toAuth(p, challenge = {}) {
  await p.signal({ kind: 'challenge', hostName: '书房电脑', hostPlatform: 'win', ...challenge });
  await p.page.waitForSelector('body.state-auth');
}
async function toWaiting(p) {
  await toAuth(p);
  await p.page.fill('#code', 'ABCD2345');
  await p.page.click('#btn-submit');
  await p.shell.waitInvoke('viewer_submit_code');
  await p.signal({ kind: 'auth-result', ok: true });
  await p.page.waitForSelector('body.state-waiting');
}
// Native playback up to streaming: the offer selects native mode, the queued events open ctrl.
async function toStreaming(p) {
  await toWaiting(p);
  await waitingToStreaming(p);
}
async function waitingToStreaming(p) {
  await p.signal({ kind: 'offer', native: true });
  await p.shell.waitInvoke('native_attach');
  await p.emit('native:state', { connectionState: 'connected' });
  await p.emit('native:dc-open', { label: 'ctrl', id: 0, ordered: true, maxRetransmits: null });
  await p.emit('native:dc-open', { label: 'input', id: 2, ordered: false, maxRetransmits: 0 });
  await p.emit('native:dc-open', { label: 'file', id: 1, ordered: true, maxRetransmits: null });
  await p.emit('native:video', { width: 1280, height: 720 });
  await p.page.clock.runFor(10);
  await p.page.waitForSelector('body.state-streaming');
}

test('code entry: grouping, paste recognition, spaces, bad codes and the attempts left', async () => {
  const p = await viewer({ viewport: { width: 860, height: 600 } });
  try {
    assert.equal(await p.text('#connecting-title'), '正在连接 835 948 575…');
    await toAuth(p);
    assert.equal(await p.text('#auth-host'), '书房电脑');
    await p.page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData('text/plain', '我的设备 ID：123 456 789，验证码：Xy7Kp2Qa。');
      document.getElementById('code').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    assert.equal(await p.page.inputValue('#code'), 'Xy7Kp2Qa');
    await p.page.fill('#code', 'a b c d e');
    assert.equal(await p.page.isDisabled('#btn-submit'), true);
    await p.page.fill('#code', 'a b c d e f');
    assert.equal(await p.page.inputValue('#code'), 'abcdef');
    await p.page.screenshot({ path: path.join(SHOTS, 'auth-860x600.png') });
    await p.page.press('#code', 'Enter');
    const submitted = await p.shell.waitInvoke('viewer_submit_code');
    assert.deepEqual(submitted.args, { v: 'abcdef', remember: true });
    assert.equal(await p.text('#btn-submit'), '验证中…');
    await p.page.clock.runFor(2600);
    assert.equal(await p.text('#auth-msg'), '验证码已提交，正在等待对方确认…');
    // A plain wrong code is only that. Interference is named when the exchange itself failed, or when
    // the same code fails again; another code starts over.
    const HINT = '。若确认验证码无误，可能是网络或信令服务器在干扰';
    const tries = [
      ['abcdef', {}, '验证码错误，还可以尝试 3 次'],
      ['abcdef', {}, '验证码错误，还可以尝试 3 次' + HINT],
      ['abcdeg', {}, '验证码错误，还可以尝试 3 次'],
      ['abcdeh', { exchangeFailed: true }, '验证码错误，还可以尝试 3 次' + HINT],
      ['abcdei', { remaining: undefined }, '验证码错误，请重新输入'],
      ['abcdei', { remaining: undefined }, '验证码错误，请重新输入' + HINT],
    ];
    for (const [i, [code, extra, text]] of tries.entries()) {
      if (i > 0) {
        await p.signal({ kind: 'challenge', hostName: '书房电脑', hostPlatform: 'win' });
        await p.page.fill('#code', code);
        await p.page.press('#code', 'Enter');
        await p.shell.waitCount('viewer_submit_code', i + 1);
      }
      await p.signal({ kind: 'auth-result', ok: false, reason: 'bad-code', remaining: 3, ...extra });
      assert.equal(await p.text('#auth-msg'), text, code);
    }
    await p.signal({ kind: 'auth-result', ok: false, reason: 'bad-code', remaining: 0 });
    await p.page.waitForSelector('body.state-ended');
    assert.equal(await p.text('#end-title'), '验证码错误次数过多');
    assert.deepEqual(p.shell.calls('viewer_close'), []);
  } finally {
    await p.close();
  }
});

test('a password that could not be remembered is said so once verified, with the keyring only locked too', async () => {
  const cases = [
    [{}, /^系统密钥环不可用，密码未记住/],
    [{ pwSaveLocked: true }, /^系统密钥环已锁定，会话进行中无法解锁，密码未记住/],
  ];
  for (const [extra, want] of cases) {
    const p = await viewer();
    try {
      await toAuth(p);
      await p.page.fill('#code', 'S3cret!~');
      await p.page.click('#btn-submit');
      await p.shell.waitInvoke('viewer_submit_code');
      await p.signal({ kind: 'auth-result', ok: true, pwSaved: false, pwSaveFailed: true, ...extra });
      await p.page.waitForSelector('body.state-waiting');
      assert.match(await p.text('#toasts'), want);
    } finally {
      await p.close();
    }
  }
});

test('a host whose fixed password is unavailable: said at the challenge, and typing it costs nothing', async () => {
  const p = await viewer();
  try {
    await toAuth(p, { fixedUnavailable: true });
    assert.equal(await p.text('#auth-msg'), '对方的固定密码暂时不可用');
    assert.equal(await p.page.evaluate(() => document.getElementById('auth-msg').classList.contains('neutral')), true);
    const cases = [[true, '对方的固定密码暂时不可用，请改用对方的临时验证码'],
      [false, '对方的固定密码暂时不可用，请对方解锁系统密钥环后再试']];
    for (const [i, [tempOffered, text]] of cases.entries()) {
      await p.page.fill('#code', 'open sesame');
      await p.page.click('#btn-submit');
      await p.shell.waitCount('viewer_submit_code', i + 1);
      // The core answered without asking the host: the same challenge still waits for a code.
      await p.signal({ kind: 'auth-result', ok: false, reason: 'fixed-unavailable', tempOffered });
      assert.equal(await p.phase(), 'state-auth');
      assert.equal(await p.text('#auth-msg'), text);
      assert.equal(await p.page.isDisabled('#btn-submit'), false);
      assert.equal(await p.page.isDisabled('#code'), false);
    }
    await p.page.fill('#code', 'ABCD2345');
    await p.page.click('#btn-submit');
    await p.shell.waitCount('viewer_submit_code', 3);
    assert.deepEqual(p.shell.calls('viewer_submit_code').at(-1), { v: 'ABCD2345', remember: true });
    // A fixed password shaped like a temporary code goes to the host as one and fails there (the
    // attempt counts): the failure names the likely cause, typed twice too, and never interference.
    const SAID = '（对方的固定密码暂时不可用；若输入的是固定密码，请改用临时验证码）';
    for (const [i, remaining] of [[4, 3], [5, 2]]) {
      if (i === 5) {
        await p.signal({ kind: 'challenge', hostName: '书房电脑', hostPlatform: 'win', fixedUnavailable: true });
        await p.page.fill('#code', 'ABCD2345');
        await p.page.click('#btn-submit');
      }
      await p.shell.waitCount('viewer_submit_code', i - 1);
      await p.signal({ kind: 'auth-result', ok: false, reason: 'bad-code', remaining });
      assert.equal(await p.text('#auth-msg'), '验证码错误，还可以尝试 ' + remaining + ' 次' + SAID);
      if (remaining === 2) {
        fs.mkdirSync(SHOTS, { recursive: true });
        await p.page.screenshot({ path: path.join(SHOTS, 'auth-fixed-unavailable.png') });
      }
    }
    // A host whose fixed password is back: a plain wrong code is only that again.
    await p.signal({ kind: 'challenge', hostName: '书房电脑', hostPlatform: 'win' });
    await p.page.fill('#code', 'ABCD2346');
    await p.page.click('#btn-submit');
    await p.shell.waitCount('viewer_submit_code', 5);
    await p.signal({ kind: 'auth-result', ok: false, reason: 'bad-code', remaining: 1 });
    assert.equal(await p.text('#auth-msg'), '验证码错误，还可以尝试 1 次');
  } finally {
    await p.close();
  }
});

// A running animation has the page drawn at the display's rate, each frame a repaint of the whole
// window while the connection and the first picture are made: the spinners turn from a timer, in
// eight steps a second, and only while a card with one shows.
test('the spinners turn from a timer while connecting and waiting, with no animation running', async () => {
  const p = await viewer();
  try {
    const turns = () => p.page.evaluate(() => Array.from(document.querySelectorAll('.spinner'), (s) => s.style.transform));
    const animations = () => p.page.evaluate(() => document.getAnimations().length);
    const seen = new Set();
    for (let i = 0; i < 8; i++) {
      await p.page.clock.runFor(125);
      assert.equal(await animations(), 0);
      seen.add((await turns())[0]);
    }
    assert.equal(seen.size, 8, [...seen].join(' '));
    await toWaiting(p);
    const before = (await turns())[0];
    await p.page.clock.runFor(125);
    assert.notEqual((await turns())[0], before, 'turning while waiting for the picture');
    assert.equal(await animations(), 0);
    await waitingToStreaming(p);
    const streaming = await turns();
    await p.page.clock.runFor(1000);
    assert.deepEqual(await turns(), streaming, 'still once the picture shows');
    assert.equal(await animations(), 0);
  } finally {
    await p.close();
  }
});

test('the phase machine over page messages: saved password, results, the offer timer', async () => {
  const p = await viewer();
  try {
    await p.signal({ kind: 'challenge', hostName: '书房电脑', autoAuth: true });
    await p.page.waitForSelector('body.state-waiting');
    assert.equal(await p.text('#waiting-title'), '正在使用保存的密码连接…');
    await p.signal({ kind: 'auth-result', ok: false, reason: 'bad-code', remaining: 4 });
    await p.page.waitForSelector('body.state-auth');
    assert.equal(await p.text('#auth-msg'), '保存的密码已失效（对方可能改了密码），已清除，请重新输入');
    await p.signal({ kind: 'challenge', hostName: '书房电脑' });
    await p.page.fill('#code', 'ABCD2345');
    await p.page.click('#btn-submit');
    await p.signal({ kind: 'auth-result', ok: true });
    await p.page.waitForSelector('body.state-waiting');
    await p.signal({ kind: 'challenge', hostName: 'late' });  // not accepted while waiting without autoAuth
    assert.equal(await p.phase(), 'state-waiting');
    const remember = await p.shell.waitInvoke('viewer_remember');
    assert.deepEqual(remember.args, { v: { id: PEER, name: '书房电脑', platform: '' } });
    assert.doesNotMatch(await p.text('#toasts'), /密码未记住/);
    await p.page.clock.runFor(30001);
    await p.page.waitForSelector('body.state-ended');
    assert.equal(await p.text('#end-title'), '对方没有响应');
    assert.deepEqual(p.sent('hangup'), [{ kind: 'hangup', reason: 'no-offer' }]);
    assert.deepEqual(p.shell.calls('viewer_ended'), [{ v: 'no-offer' }]);
  } finally {
    await p.close();
  }
});

test('connect and verify timers on the page clock', async () => {
  const p = await viewer();
  try {
    await p.page.clock.runFor(25000);
    await toAuth(p);  // a challenge stops the connect timer even when no code is typed
    await p.page.clock.runFor(60000);
    assert.equal(await p.phase(), 'state-auth');
    await p.page.fill('#code', 'ABCD2345');
    await p.page.click('#btn-submit');
    await p.page.clock.runFor(45001);
    await p.page.waitForSelector('body.state-ended');
    assert.equal(await p.text('#end-title'), '验证超时');
  } finally {
    await p.close();
  }
  const q = await viewer();
  try {
    await q.page.clock.runFor(30001);
    await q.page.waitForSelector('body.state-ended');
    assert.equal(await q.text('#end-title'), '连接超时');
    assert.deepEqual(q.sent('hangup'), [{ kind: 'hangup', reason: 'timeout' }]);
  } finally {
    await q.close();
  }
});

test('end reasons: retry, automatic viewer_close, unknown reasons and the close button', async () => {
  const cases = [
    { msg: { kind: 'bye', reason: 'network-lost' }, title: '网络连接已中断', retry: true, close: null },
    { msg: { kind: 'bye' }, title: '对方已结束远程控制', retry: true, close: 'peer-closed' },
    { msg: { kind: 'bye', reason: 'host-disconnected' }, title: '对方已结束远程控制', detail: '对方在悬浮条上点击了「断开」。', retry: true, close: 'host-disconnected' },
    { msg: { kind: 'connect-error' }, title: '对方设备不在线', retry: true, close: null },
    // A description refused by either side: one reason in Chinese, never the parser's words.
    { msg: { kind: 'bye', reason: 'bad-description' }, title: '连接信息无效，已中止',
      detail: '双方交换的连接描述无效，或在传输途中被改动。\n可能是网络或信令服务器在干扰，请确认后重新连接。', retry: true, close: null },
    { msg: { kind: 'connect-error', reason: 'self' }, title: '不能远程控制本机', retry: false, close: null },
    { msg: { kind: 'bye', reason: 'User-Hangup-X' }, title: '对方已结束远程控制', detail: '', retry: true, close: null },
    { msg: { kind: 'bye', reason: '本机画面解码出错，已改用兼容播放模式，请点击「重新连接」' }, title: '连接已断开', detail: '原因：本机画面解码出错，已改用兼容播放模式，请点击「重新连接」', retry: true, close: null },
  ];
  for (const c of cases) {
    const p = await viewer();
    try {
      await p.signal(c.msg);
      await p.page.waitForSelector('body.state-ended');
      assert.equal(await p.text('#end-title'), c.title, JSON.stringify(c.msg));
      if (c.detail !== undefined) assert.equal(await p.page.locator('#end-detail').textContent(), c.detail);
      assert.equal(await p.page.isVisible('#btn-retry'), c.retry, JSON.stringify(c.msg));
      assert.deepEqual(p.shell.calls('viewer_close'), c.close ? [{ v: c.close }] : []);
      assert.deepEqual(p.sent('hangup'), []);  // ended by the peer: no hangup, no viewer_ended
      await p.page.click('#card-ended [data-action="cancel"]');
      await p.shell.waitCount('viewer_close', c.close ? 2 : 1);
      assert.deepEqual(p.shell.calls('viewer_close').pop(), { v: 'ended' });
    } finally {
      await p.close();
    }
  }
});

// After a reload the core asks the host at once, so the challenge (or an end) can reach the page
// before the answer to viewer_get_session: that late answer must not wipe the title's prefix.
test('a session answer that arrives after the challenge or an end keeps the title of that phase', async () => {
  const cases = [
    { msg: { kind: 'challenge', hostName: '书房电脑' }, state: 'auth', title: '输入验证码 - 书房电脑（835 948 575） - Molvex远程 Corvin' },
    { msg: { kind: 'bye', reason: 'network-lost' }, state: 'ended', title: '网络连接已中断 - 书房电脑（835 948 575） - Molvex远程 Corvin' },
  ];
  for (const c of cases) {
    let answer;
    const session = new Promise((resolve) => { answer = resolve; });
    const p = await openPage(suite, '/viewer/viewer.html', {
      kind: 'viewer', handlers: handlers({ viewer_get_session: () => session }),
    });
    try {
      await p.shell.waitInvoke('session_subscribe');
      await p.shell.waitInvoke('viewer_get_session');
      await p.emit('session:signal', c.msg);
      await p.page.waitForSelector('body.state-' + c.state);
      answer(SESSION);
      await p.page.waitForFunction(() => document.title.includes('书房电脑（835 948 575）'));
      await p.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
      assert.equal(await p.page.title(), c.title, c.msg.kind);
      assert.equal(p.shell.calls('viewer_set_title').pop().v, c.title, c.msg.kind);
    } finally {
      await p.close();
    }
  }
});

test('a window without a session ends with session-missing, no retry, and its close button asks to close', async () => {
  const p = await openPage(suite, '/viewer/viewer.html', {
    kind: 'viewer', handlers: handlers({ viewer_get_session: () => { throw '会话不存在'; } }), viewport: { width: 1280, height: 800 },
  });
  try {
    await p.page.waitForSelector('body.state-ended');
    assert.equal(await p.page.locator('#end-title').innerText(), '会话已结束');
    assert.equal(await p.page.isVisible('#btn-retry'), false);
    await p.page.screenshot({ path: path.join(SHOTS, 'session-missing-1280x800.png') });
    await p.page.click('#card-ended [data-action="cancel"]');
    assert.deepEqual((await p.shell.waitInvoke('viewer_close')).args, { v: 'ended' });
  } finally {
    await p.close();
  }
});

test('page playback without RTCPeerConnection ends with a clear reason', async () => {
  const p = await viewer({ initAfter: 'delete window.RTCPeerConnection;' });
  try {
    await toWaiting(p);
    await p.signal({ kind: 'offer', sdp: 'v=0\r\n' });
    await p.page.waitForSelector('body.state-ended');
    assert.equal(await p.text('#end-title'), '无法在窗口中播放画面');
    assert.match(await p.text('#end-detail'), /WebView 不支持 WebRTC/);
    assert.deepEqual(p.sent('hangup'), [{ kind: 'hangup', reason: 'webview-unsupported' }]);
    assert.deepEqual(p.pageErrors, []);
  } finally {
    await p.close();
  }
});

// A stand-in for the browser's peer connection: it answers any offer and lets the test hand the page
// data channels that record what the page does with them.
const FAKE_PEER = `(() => {
  window.__pcs = [];
  window.RTCPeerConnection = class extends EventTarget {
    constructor() { super(); this.connectionState = 'new'; this.iceConnectionState = 'new'; this.localDescription = null; window.__pcs.push(this); }
    async setRemoteDescription() {}
    async createAnswer() { return { type: 'answer', sdp: 'v=0\\r\\n' }; }
    async setLocalDescription(d) { this.localDescription = d; }
    async addIceCandidate() {}
    async getStats() { return new Map(); }
    close() {}
  };
  window.__channel = (label) => {
    const ch = new EventTarget();
    Object.assign(ch, { label, readyState: 'open', bufferedAmount: 0, sent: [], closed: false });
    ch.send = (d) => ch.sent.push(d);
    ch.close = () => { ch.closed = true; ch.readyState = 'closed'; };
    window.__pcs[0].ondatachannel({ channel: ch });
    return ch;
  };
})();`;

test('page playback: channels other than ctrl, file and input, and second ones, are closed unread', async () => {
  const p = await viewer({ initAfter: FAKE_PEER });
  try {
    await toWaiting(p);
    await p.signal({ kind: 'offer', sdp: 'v=0\r\n' });
    await within((async () => {
      while (!(await p.page.evaluate(() => window.__pcs.length === 1 && !!window.__pcs[0].ondatachannel))) await p.page.clock.runFor(10);
    })(), 5000, 'the page peer connection');
    const closed = await p.page.evaluate(async () => {
      const chs = ['ctrl', 'file', 'input', 'ctrl', 'file', 'input', 'bogus', '', 'toString', '__proto__'].map(window.__channel);
      for (let i = 0; i < 10; ++i) await Promise.resolve();
      // The first ctrl still serves: a ping on it is answered on it.
      chs[0].dispatchEvent(Object.assign(new Event('message'), { data: JSON.stringify({ t: 'ping', ts: 7 }) }));
      return { closed: chs.map((c) => c.closed), pong: chs[0].sent.map((d) => JSON.parse(d)).some((m) => m.t === 'pong' && m.ts === 7) };
    });
    assert.deepEqual(closed.closed, [false, false, false, true, true, true, true, true, true, true]);
    assert.ok(closed.pong, 'the first ctrl answers');
    assert.deepEqual(p.pageErrors, []);
  } finally {
    await p.close();
  }
});

// The toolbar's symbols need fonts looked up the first time the bar is laid out; laid out (hidden)
// while the code is checked, the bar costs the first picture nothing when it shows.
test('the toolbar is laid out but hidden before the picture, and shown with it', async () => {
  const p = await viewer({ viewport: { width: 1280, height: 800 } });
  try {
    await toWaiting(p);
    const bar = () => p.page.evaluate(() => {
      const t = document.getElementById('toolbar');
      return { w: t.getBoundingClientRect().width, visibility: getComputedStyle(t).visibility };
    });
    const before = await bar();
    assert.ok(before.w > 100, `laid out: ${before.w}`);
    assert.equal(before.visibility, 'hidden');
    assert.equal(await p.page.isVisible('#toolbar'), false);
    assert.equal(await p.page.isVisible('#btn-disconnect'), false);
    await waitingToStreaming(p);
    assert.equal((await bar()).visibility, 'visible');
    assert.equal(await p.page.isVisible('#btn-disconnect'), true);
  } finally {
    await p.close();
  }
});

// In native playback the page turns see-through while it still says the picture is on its way: its
// card over the native side's backdrop, the picture's place laid out and reported as showing, so the
// first picture is painted as soon as it is decoded and the page's turn only takes the card away.
// It turns so as soon as the accepted code says native playback follows, else at the native offer;
// page playback keeps its backdrop.
test('native playback: see-through around the waiting card, from the acceptance or the offer', async () => {
  const look = (p) => p.page.evaluate(() => {
    const st = (sel) => getComputedStyle(document.querySelector(sel));
    const box = document.getElementById('video').getBoundingClientRect();
    return {
      phase: [...document.body.classList].find((c) => c.startsWith('state-')),
      html: st('html').backgroundColor, body: st('body').backgroundImage + ' ' + st('body').backgroundColor,
      stage: st('#stage').visibility + ' ' + st('#stage').backgroundColor, video: st('#video').backgroundColor,
      place: [box.width, box.height].join('x'), card: document.getElementById('card-waiting').offsetWidth > 0,
    };
  });
  const clear = 'rgba(0, 0, 0, 0)';
  const seeThrough = { phase: 'state-waiting', html: clear, body: 'none ' + clear, stage: 'visible ' + clear, video: clear,
    place: '1280x800', card: true };
  const layouts = (p) => p.shell.calls('native_layout').map((a) => a.v);
  for (const atAcceptance of [false, true]) {
    const p = await viewer({ viewport: { width: 1280, height: 800 } });
    try {
      await toAuth(p);
      await p.page.fill('#code', 'ABCD2345');
      await p.page.click('#btn-submit');
      await p.shell.waitInvoke('viewer_submit_code');
      await p.signal({ kind: 'auth-result', ok: true, ...(atAcceptance ? { native: true } : {}) });
      await p.page.waitForSelector('body.state-waiting');
      if (atAcceptance) assert.deepEqual(await look(p), seeThrough, 'see-through at the acceptance');
      else assert.match((await look(p)).body, /gradient/, 'opaque until the native offer');
      await p.signal({ kind: 'offer', native: true });
      await p.shell.waitInvoke('native_attach');
      await p.emit('native:state', { connectionState: 'connected' });
      await p.page.clock.runFor(600);
      assert.deepEqual(await look(p), seeThrough);
      assert.equal(await p.text('#waiting-title'), '已连接，正在接收画面…');
      const shown = layouts(p).at(-1);
      assert.equal(shown && shown.visible, true, 'the place shows through before the size is known');
      assert.deepEqual([shown.w, shown.h], [1280, 800]);
      await p.emit('native:video', { width: 1280, height: 720 });
      await p.page.waitForSelector('body.state-streaming');
      const turned = await look(p);
      assert.equal(turned.card, false);
      assert.equal(layouts(p).at(-1).visible, true);
    } finally {
      await p.close();
    }
  }
});

test('native playback: streaming, ctrl open sequence, ping/pong, answers dropped, ctrl closing ends', async () => {
  const p = await viewer({ viewport: { width: 1280, height: 800 } });
  try {
    await toStreaming(p);
    const ctrl = p.dcSent('ctrl');
    assert.deepEqual(ctrl.slice(0, 2).map((m) => m.t), ['quality', 'ping']);
    assert.equal(ctrl[0].level, 'hd');  // the session's defaultQuality
    assert.deepEqual(p.sent('answer'), []);  // the native viewer answers itself
    await p.page.clock.runFor(600);
    await p.shell.waitFor((r) => r.cmd === 'native_layout' && r.args.v.visible === true, 'a visible layout');
    await p.emit('native:dc-msg', { label: 'ctrl', text: '{"t":"ping","ts":123}' });
    await p.emit('native:dc-msg', { label: 'ctrl', text: JSON.stringify({ t: 'displays', list: [{ id: 0, name: EVIL, width: 1920, height: 1080, primary: true }, { id: 1, name: 'b', width: 1280, height: 1024 }], current: 1 }) });
    await p.page.clock.runFor(10);
    await p.shell.waitFor((r) => r.cmd === 'native_dc_send' && r.args.text.includes('"pong"'), 'the pong');
    assert.ok(p.dcSent('ctrl').some((m) => m.t === 'pong' && m.ts === 123));
    assert.equal(await p.text('#lbl-display'), '显示器 2');
    await p.page.clock.runFor(2000);
    assert.ok(p.dcSent('ctrl').filter((m) => m.t === 'ping').length >= 2);
    await p.page.clock.runFor(4000);  // no res-list within 4 s: the host counts as old
    assert.equal(await p.page.isVisible('#tb-handle'), true);  // collapsed 3 s after streaming began
    await p.page.click('#tb-handle');
    await p.page.evaluate(() => document.getElementById('btn-res').click());
    assert.match(await p.text('#menu-res'), /对方版本过旧，不支持/);
    await p.page.screenshot({ path: path.join(SHOTS, 'streaming-menu-1280x800.png') });
    await p.emit('native:dc-close', { label: 'ctrl' });
    await p.page.clock.runFor(1300);
    await p.page.waitForSelector('body.state-ended');
    assert.deepEqual(p.shell.calls('viewer_close'), [{ v: 'peer-closed' }]);
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  } finally {
    await p.close();
  }
});

test('host texts are inserted as text everywhere', async () => {
  const p = await viewer();
  try {
    await toAuth(p, { hostName: EVIL });
    assert.equal(await p.text('#auth-host'), EVIL);
    await p.signal({ kind: 'toast', msg: EVIL });
    await p.signal({ kind: 'challenge', hostName: '书房电脑' });
    await p.page.fill('#code', 'ABCD2345');
    await p.page.click('#btn-submit');
    await p.signal({ kind: 'auth-result', ok: true });
    await p.signal({ kind: 'offer', native: true });
    await p.shell.waitInvoke('native_attach');
    await p.emit('native:dc-open', { label: 'ctrl', id: 0, ordered: true });
    await p.emit('native:dc-open', { label: 'file', id: 1, ordered: true });
    await p.emit('native:video', { width: 1280, height: 720 });
    await p.page.clock.runFor(10);
    const ctrl = (m) => p.emit('native:dc-msg', { label: 'ctrl', text: JSON.stringify(m) });
    await ctrl({ t: 'toast', msg: EVIL });
    await ctrl({ t: 'displays', list: [{ id: EVIL, name: EVIL, width: EVIL, height: 1 }], current: EVIL });
    await ctrl({ t: 'res-list', supported: false, reason: 'failed', msg: EVIL });
    await ctrl({ t: 'res-result', ok: false, reason: 'error', msg: EVIL });
    await p.page.setInputFiles('#file-input', { name: EVIL + '.txt', mimeType: 'text/plain', buffer: Buffer.from('hi') });
    const start = await p.shell.waitFor((r) => r.cmd === 'native_dc_send' && r.args.ch === 'file' && r.args.text.includes('file-start'));
    const id = JSON.parse(start.args.text).id;
    await p.emit('native:dc-msg', { label: 'file', text: JSON.stringify({ t: 'file-done', id, path: '/home/x/下载/' + EVIL }) });
    await p.page.clock.runFor(10);
    assert.match(await p.text('#transfer-list'), /已保存到对方：\/home\/x\/下载\/<img src=x onerror/);
    await p.signal({ kind: 'bye', reason: EVIL });
    await p.page.waitForSelector('body.state-ended');
    assert.equal(await p.page.locator('#end-detail').textContent(), '原因：' + EVIL);
    assert.equal(await p.page.locator('img').count(), 0);
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    const titles = p.shell.calls('viewer_set_title').map((a) => a.v);
    assert.ok(titles.some((t) => t.includes(EVIL)));  // the window title takes it as plain text
  } finally {
    await p.close();
  }
});

// A file's row shows what the host has acknowledged on its disk ("file-ack"), not what this side
// has handed to the channel: the native side may hold a whole range while the host writes. Acks
// only rise, stay within the size, and count for a file still sending or waiting to be saved.
test('the sending row follows the host\'s acknowledgements', async () => {
  let finishRange;
  const p = await viewer({
    viewport: { width: 1280, height: 800 },
    handlers: { native_dc_send_file: () => new Promise((resolve) => { finishRange = resolve; }) },
  });
  try {
    await toStreaming(p);
    const size = 400 << 10;  // small: a big one takes long to hand over on a loaded machine
    await p.page.setInputFiles('#file-input', { name: 'big.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(size, 7) });
    // The file's start and end texts go with its bytes, in one request.
    const range = await p.shell.waitInvoke('native_dc_send_file');
    const id = JSON.parse(range.args.start).id;
    assert.equal(JSON.parse(range.args.end).t, 'file-end');
    const file = (m) => p.emit('native:dc-msg', { label: 'file', text: JSON.stringify(m) });
    const row = async () => ({
      status: await p.text('.tr-row .tr-status'),
      width: await p.page.evaluate(() => document.querySelector('.tr-row .tr-fill').style.width),
    });
    assert.deepEqual(await row(), { status: '发送中 0%（0 B / 400.0 KiB）', width: '0%' });
    await file({ t: 'file-ack', id, bytes: 100 << 10 });
    await p.page.clock.runFor(10);
    assert.deepEqual(await row(), { status: '发送中 25%（100.0 KiB / 400.0 KiB）', width: '25%' });
    // Not counted: beyond the size, going back, not a whole number, another file's.
    for (const bytes of [size + 1, 1000, 204800.5, '307200', -1, null]) await file({ t: 'file-ack', id, bytes });
    await file({ t: 'file-ack', id: 'another', bytes: 300 << 10 });
    await p.page.clock.runFor(10);
    assert.deepEqual(await row(), { status: '发送中 25%（100.0 KiB / 400.0 KiB）', width: '25%' });
    // Everything went out: the row waits for the host, its bar still at what the host has.
    finishRange({ sent: size, buffered: 0, started: true, ended: true });
    await p.page.clock.runFor(10);
    assert.deepEqual(await row(), { status: '等待对方保存…', width: '25%' });
    await file({ t: 'file-ack', id, bytes: 300 << 10 });
    await p.page.clock.runFor(10);
    assert.deepEqual(await row(), { status: '等待对方保存…', width: '75%' });
    await file({ t: 'file-done', id, path: '/home/x/下载/big.bin' });
    await p.page.clock.runFor(10);
    assert.deepEqual(await row(), { status: '已保存到对方：/home/x/下载/big.bin', width: '100%' });
    await file({ t: 'file-ack', id, bytes: 350 << 10 });  // after the end: nothing changes
    await p.page.clock.runFor(10);
    assert.equal((await row()).width, '100%');
  } finally {
    await p.close();
  }
});

// Long host and server texts: clipped, the toast box inside the window and under the toolbar, and
// the ended card keeps its buttons on screen.
test('long host and server texts are clipped and stay inside the window', async () => {
  const long = ('已通过安全验证 ' + 'x'.repeat(30) + '\n').repeat(100);  // 3 900 units
  const p = await viewer({ viewport: { width: 1280, height: 800 } });
  try {
    await toStreaming(p);
    const ctrl = (m) => p.emit('native:dc-msg', { label: 'ctrl', text: JSON.stringify(m) });
    const cases = [
      ['signalling toast', () => p.signal({ kind: 'toast', msg: long })],
      ['ctrl toast', () => ctrl({ t: 'toast', msg: long })],
      ['res-result w', () => ctrl({ t: 'res-result', ok: true, w: 'w'.repeat(50023), h: 1 })],
      ['res-result reason', () => ctrl({ t: 'res-result', ok: false, reason: long, msg: long })],
    ];
    for (const [name, send] of cases) {
      await send();
      await p.page.clock.runFor(10);
      const box = await p.page.evaluate(() => {
        const t = document.getElementById('toasts');
        const r = t.getBoundingClientRect();
        const bar = document.getElementById('toolbar').getBoundingClientRect();
        return {
          lengths: [...t.children].map((c) => c.textContent.length), top: r.top, bottom: r.bottom, barBottom: bar.bottom,
          z: Number(getComputedStyle(t).zIndex), barZ: Number(getComputedStyle(document.getElementById('toolbar')).zIndex), h: innerHeight,
        };
      });
      assert.ok(box.lengths.length > 0 && box.lengths.every((n) => n <= 200), name + ' ' + box.lengths);
      assert.ok(box.top >= box.barBottom && box.bottom <= box.h, name + ' ' + JSON.stringify(box));
      assert.ok(box.z < box.barZ, name);
    }
    await p.signal({ kind: 'bye', reason: '\n\n\u202e\u200e\u200f\u061c' + long });
    await p.page.waitForSelector('body.state-ended');
    const detail = await p.page.locator('#end-detail').textContent();
    assert.ok(detail.length <= '原因：'.length + 64 && !/[\n\u202e\u200e\u200f\u061c]/.test(detail), detail);
    for (const sel of ['#card-ended [data-action="cancel"]', '#btn-retry']) {
      const r = await p.page.locator(sel).boundingBox();
      assert.ok(r && r.y >= 0 && r.y + r.height <= 800, sel + ' ' + JSON.stringify(r));
    }
  } finally {
    await p.close();
  }
});

test('a huge display list is cut and a repeated list redraws nothing', async () => {
  const p = await viewer();
  try {
    await toStreaming(p);
    const list = Array.from({ length: 7000 }, (_, i) => ({ id: i, name: 'd' + i, width: 1920, height: 1080 }));
    const text = JSON.stringify({ t: 'displays', list, current: 1 });
    await p.emit('native:dc-msg', { label: 'ctrl', text });
    await p.page.clock.runFor(10);
    const items = () => p.page.evaluate(() => document.querySelectorAll('#menu-display .menu-item, #menu-display button').length);
    const n = await items();
    assert.ok(n > 1 && n <= 32, String(n));
    await p.page.evaluate(() => { document.getElementById('menu-display').lastElementChild.dataset.mark = '1'; });
    await p.emit('native:dc-msg', { label: 'ctrl', text });
    await p.page.clock.runFor(10);
    assert.equal(await p.page.evaluate(() => document.getElementById('menu-display').lastElementChild.dataset.mark), '1');
  } finally {
    await p.close();
  }
});

test('a pong carries back only a number or a short text', async () => {
  const p = await viewer();
  try {
    await toStreaming(p);
    let deep = 1;
    for (let i = 0; i < 60; i += 1) deep = [deep];
    const cases = [[7.5, 7.5], ['t-1', 't-1'], ['x'.repeat(65), null], [deep, null], [{ a: 1 }, null], [true, null]];
    for (const [ts, echoed] of cases) {
      const before = p.dcSent('ctrl').filter((m) => m.t === 'pong').length;
      await p.emit('native:dc-msg', { label: 'ctrl', text: JSON.stringify({ t: 'ping', ts }) });
      await p.page.clock.runFor(10);
      const pongs = p.dcSent('ctrl').filter((m) => m.t === 'pong');
      assert.equal(pongs.length, before + 1);
      assert.deepEqual(pongs.at(-1), { t: 'pong', ts: echoed }, JSON.stringify(ts).slice(0, 40));
    }
  } finally {
    await p.close();
  }
});

// The strip's round trip comes from ctrl pings. While a file is sent, a ping also waits in the
// file's own short queue on the link: that value is shown as such, beside the one without it.
test('the round trip measured while a file is sent says so and keeps the idle one', async () => {
  let finishRange;
  const p = await viewer({
    viewport: { width: 1280, height: 800 },
    handlers: { native_dc_send_file: () => new Promise((resolve) => { finishRange = resolve; }) },
  });
  try {
    await toStreaming(p);
    const strip = () => p.page.evaluate(() => {
      const e = document.getElementById('st-rtt');
      return { text: e.textContent, cls: e.className, title: e.title };
    });
    // Waits on the page's clock for the page's next ping and answers it about `ms` after it went;
    // a statistics sample follows. Earlier pings stay unanswered (lost). Returns the round trip the
    // page measures.
    const pings = () => p.dcSent('ctrl').filter((m) => m.t === 'ping');
    let seen = 0;
    const answerPing = async (ms) => {
      for (let i = 0; i < 500 && pings().length <= seen; i++) await p.page.clock.runFor(5);
      const ping = pings().at(-1);
      seen = pings().length;
      const now = await p.page.evaluate(() => Date.now());
      await p.page.clock.runFor(Math.max(0, ping.ts + ms - now));
      const at = await p.page.evaluate(() => Date.now());
      await p.emit('native:dc-msg', { label: 'ctrl', text: JSON.stringify({ t: 'pong', ts: ping.ts }) });
      await p.page.clock.runFor(1000);
      return at - ping.ts;
    };
    const idle = await answerPing(40);
    assert.deepEqual(await strip(), { text: idle + ' ms', cls: 'st good', title: '' });

    await p.page.setInputFiles('#file-input', { name: 'big.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(64 << 10, 7) });
    const range = await p.shell.waitInvoke('native_dc_send_file');
    const busy = await answerPing(190);  // the next ping goes while the file is sent
    const shown = await strip();
    assert.equal(shown.text, busy + ' ms（含传输）');
    assert.equal(shown.cls, 'st busy');
    assert.match(shown.title, new RegExp('正在发送文件.*排队.*不发送文件时约 ' + idle + ' ms'));

    // Sent: the round trip is the network's again (the lower median of the last ones).
    finishRange({ sent: 64 << 10, buffered: 0, started: true, ended: true });
    await p.emit('native:dc-msg', { label: 'file', text: JSON.stringify({ t: 'file-done', id: JSON.parse(range.args.start).id, path: '/tmp/big.bin' }) });
    const after = await answerPing(20);
    assert.deepEqual(await strip(), { text: Math.min(idle, after) + ' ms', cls: 'st good', title: '' });
  } finally {
    await p.close();
  }
});

test('logs carry ICE URL schemes only, never host names or credentials', async () => {
  const p = await viewer();
  try {
    await toWaiting(p);
    await p.signal({ kind: 'offer', native: true });
    await p.shell.waitInvoke('native_attach');
    await p.page.clock.runFor(10);
    const logs = p.shell.logs.map((l) => l.msg);
    assert.ok(logs.some((m) => m.includes('ICE 服务器 stun turn:udp')), logs.join('\n'));
    assert.ok(!logs.some((m) => /secret-host|TOPSECRET/.test(m)));
  } finally {
    await p.close();
  }
});

test('screenshots of the cards at both sizes', async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  for (const [w, h] of [[860, 600], [1280, 800]]) {
    const p = await viewer({ viewport: { width: w, height: h } });
    try {
      await p.page.screenshot({ path: path.join(SHOTS, `connecting-${w}x${h}.png`) });
      await toWaiting(p);
      await p.page.screenshot({ path: path.join(SHOTS, `waiting-${w}x${h}.png`) });
      await p.signal({ kind: 'bye', reason: 'network-lost' });
      await p.page.waitForSelector('body.state-ended');
      await p.page.screenshot({ path: path.join(SHOTS, `ended-${w}x${h}.png`) });
    } finally {
      await p.close();
    }
  }
});
