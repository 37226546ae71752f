// The viewer page against the fake shell, driven as the real program drives it on this platform:
// its connection from the first contact through the code card to the end. Page messages through
// "session:signal"; timers run on page.clock. Playback and the channels: viewer_play.test.js.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startSuite, openPage } = require('./harness/page');
const { openViewer, PEER, SESSION, handlers, toAuth, toWaiting, waitingToStreaming } = require('./harness/viewer_page');

const SHOTS = process.env.MOLVEX_SHOTS || path.join(os.tmpdir(), 'molvex-viewer-shots');

let suite;
test.before(async () => { suite = await startSuite(); });
test.after(async () => { if (suite) await suite.stop(); });
const viewer = (options) => openViewer(suite, options);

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

// Escape on the code card does what its 取消 does; on the other cards it is nothing, and a key that
// ends an input method's composition is the input method's.
test('Escape closes the code card as 取消 does, and only the code card', async () => {
  const p = await viewer({ viewport: { width: 860, height: 600 } });
  try {
    await p.page.keyboard.press('Escape');
    await toAuth(p);
    await p.page.fill('#code', 'ABCD');
    await p.page.locator('#code').dispatchEvent('keydown', { key: 'Escape', code: 'Escape', isComposing: true });
    await p.page.keyboard.press('Escape');  // the focus is in the code field
    await p.shell.waitInvoke('viewer_close');
    assert.deepEqual(p.shell.calls('viewer_close'), [{ v: 'user-cancel' }]);
    assert.equal(await p.phase(), 'state-auth');  // the shell closes the window; the page waits for it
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
