// The viewer page playing in the page itself over real WebRTC: a stand-in host peer in a second page
// of the same headless Chromium makes the offer with the three channels and an H.264 track, and the
// test relays the signals between it and the viewer's fake shell. Run inside a network namespace
// (in-netns beside this file): Chromium gathers no loopback candidates.
//
// Nothing here depends on Chromium's adaptive choices (bitrate, resolution, FEC): the checks are the
// phase, the path, message shapes, clipboard texts and file bytes. Every wait is bounded.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startSuite, openPage, within } = require('../harness/page');

const SESSION = { connId: 'c-rtc', peerId: '835948575', peerName: '书房电脑', peerPlatform: 'linux', iceServers: [], defaultQuality: 'balanced' };
const inNamespace = !!process.env.MOLVEX_WEB_NETNS;
const SHOTS = process.env.MOLVEX_SHOTS || path.join(os.tmpdir(), 'molvex-viewer-shots');

let suite;
test.before(async () => {
  if (inNamespace) suite = await startSuite({ args: ['--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'] });
});
test.after(async () => { if (suite) await suite.stop(); });

// Keeps every data channel the page's connection hands over in window.__testChannels, so a test can
// read the file sender's documented pause mark ("__qjFilePaused") on it.
const KEEP_CHANNELS = `(() => {
  const d = Object.getOwnPropertyDescriptor(RTCPeerConnection.prototype, 'ondatachannel');
  window.__testChannels = [];
  Object.defineProperty(RTCPeerConnection.prototype, 'ondatachannel', {
    configurable: true,
    get() { return d.get.call(this); },
    set(fn) { d.set.call(this, (e) => { window.__testChannels.push(e.channel); return fn && fn(e); }); },
  });
})();`;

// Polls `fn` (async) until it returns a truthy value; fails after `ms`.
async function until(fn, what, ms = 25000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A viewer page and a host page, connected and streaming.
async function connected() {
  const clip = { text: '' };
  let host = null;
  const relay = [];  // viewer -> host signals that came before the host page was ready
  const v = await openPage(suite, '/viewer/viewer.html', {
    kind: 'viewer', viewport: { width: 1280, height: 800 }, initAfter: KEEP_CHANNELS,
    handlers: {
      viewer_get_session: SESSION, session_subscribe: null, viewer_submit_code: null, viewer_set_title: null,
      viewer_is_full_screen: false, viewer_close: null, viewer_ended: null, viewer_remember: null, viewer_set_capture_keys: null,
      viewer_local_network_prompt: null, clip_read: () => clip.text, clip_write: null,
      session_send_signal: (args) => {
        if (host) host.page.evaluate((m) => window.H.onSignal(m), args.v).catch(() => {});
        else relay.push(args.v);
        return null;
      },
    },
  });
  v.clip = clip;
  const signal = (m) => v.emit('session:signal', m);
  await v.shell.waitInvoke('viewer_get_session');
  await signal({ kind: 'challenge', hostName: '书房电脑', hostPlatform: 'linux' });
  await v.page.fill('#code', 'ABCD2345');
  await v.page.click('#btn-submit');
  await signal({ kind: 'auth-result', ok: true });
  await v.page.waitForSelector('body.state-waiting');

  const context = await suite.browser.newContext();
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  const hostErrors = [];
  page.on('pageerror', (e) => hostErrors.push(e));
  await page.exposeBinding('hostSignal', (_src, m) => { signal(m).catch(() => {}); });
  await page.goto(suite.server.origin + '/__test/rtc_host.html');
  const sdp = await page.evaluate(() => window.H.start());
  host = { page, context, errors: hostErrors };
  for (const m of relay.splice(0)) await page.evaluate((x) => window.H.onSignal(x), m);
  await signal({ kind: 'offer', sdp });

  host.state = () => page.evaluate(() => window.H.state());
  host.msgs = () => page.evaluate(() => window.H.msgs);
  host.send = (ch, m) => page.evaluate(([c, x]) => window.H.send(c, x), [ch, m]);
  host.files = () => page.evaluate(() => window.H.fileList());
  // Host messages of one channel after `from`, pings and diagnostics left out.
  host.since = async (from, ch) => (await host.msgs()).slice(from).filter((x) => (!ch || x.ch === ch) && x.m.t !== 'ping' && x.m.t !== 'pong' && x.m.t !== 'vdiag');
  v.host = host;
  v.cleanup = [];
  v.closeAll = async () => {
    for (const f of v.cleanup) f();
    await context.close();
    await v.close();
  };

  await v.page.waitForSelector('body.state-streaming', { timeout: 40000 });
  await until(async () => { const s = await host.state(); return s.open.ctrl === 'open' && s.open.file === 'open' && s.open.input === 'open'; }, 'the host channels');
  return v;
}

// The centre of the shown picture, in page coordinates.
async function pictureCentre(page) {
  const box = await page.locator('#video').boundingBox();
  return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
}

const keysOf = (m) => Object.keys(m).sort().join(',');

test('streaming with statistics and the direct path; ctrl opens with quality and ping; pings both ways', { skip: !inNamespace && 'run under tests/web/webrtc/in-netns' }, async () => {
  const v = await connected();
  try {
    assert.equal((await v.host.state()).codec, 'video/H264');
    await until(async () => (await v.page.locator('#st-path').innerText()).includes('直连'), 'the path "直连"');
    await until(async () => /^\d+×\d+$/.test(await v.page.locator('#st-res').innerText()), 'the resolution');
    await until(async () => /^\d+ ms$/.test(await v.page.locator('#st-rtt').innerText()), 'the round-trip time from pong');
    assert.equal(await v.page.locator('#st-path').getAttribute('class'), 'st st-path direct');
    const decoded = await v.page.evaluate(() => document.getElementById('video').getVideoPlaybackQuality().totalVideoFrames);
    assert.ok(decoded > 0, 'frames decoded');
    fs.mkdirSync(SHOTS, { recursive: true });
    await v.page.screenshot({ path: path.join(SHOTS, 'viewer-webrtc-streaming.png') });

    const ctrl = (await v.host.msgs()).filter((x) => x.ch === 'ctrl').map((x) => x.m);
    assert.deepEqual(ctrl[0], { t: 'quality', level: 'balanced' }, 'quality comes first on a desktop page');
    const ping = ctrl.find((m) => m.t === 'ping');
    assert.ok(ping && Number.isFinite(ping.ts) && keysOf(ping) === 't,ts');

    const from = (await v.host.msgs()).length;
    await v.host.send('ctrl', { t: 'ping', ts: 123 });
    await until(async () => (await v.host.msgs()).slice(from).some((x) => x.ch === 'ctrl' && x.m.t === 'pong' && x.m.ts === 123), 'the pong for 123');
    assert.deepEqual(v.pageErrors, []);
    assert.deepEqual(v.host.errors, []);
  } finally {
    await v.closeAll();
  }
});

test('input arrives at the host in the documented shapes', { skip: !inNamespace && 'run under tests/web/webrtc/in-netns' }, async () => {
  const v = await connected();
  try {
    const { page } = v;
    const c = await pictureCentre(page);
    // A plain move: "mm" on "input", and the settle repeat of the same message on "ctrl".
    let from = (await v.host.msgs()).length;
    await page.mouse.move(c.x, c.y);
    const moves = await until(async () => {
      const got = await v.host.since(from);
      const fast = got.find((x) => x.ch === 'input');
      const settle = fast && got.find((x) => x.ch === 'ctrl' && x.m.t === 'mm' && x.m.q === fast.m.q);
      return settle ? [fast.m, settle.m] : null;
    }, 'a move on input and its repeat on ctrl');
    assert.deepEqual(moves[0], moves[1]);
    assert.equal(keysOf(moves[0]), 'fromPlatform,q,t,x,y');
    assert.equal(moves[0].t, 'mm');
    assert.equal(moves[0].fromPlatform, 'linux');
    assert.ok(Math.abs(moves[0].x - 0.5) < 0.01 && Math.abs(moves[0].y - 0.5) < 0.01, JSON.stringify(moves[0]));
    assert.ok(Number.isInteger(moves[0].q) && moves[0].q > 0);

    // A click: the position goes first on ctrl, then the button; the release likewise.
    from = (await v.host.msgs()).length;
    await page.mouse.down();
    await page.mouse.up();
    const click = await until(async () => {
      const got = (await v.host.since(from, 'ctrl')).map((x) => x.m);
      return got.some((m) => m.t === 'mu') ? got : null;
    }, 'the click on ctrl');
    assert.deepEqual(click.map((m) => m.t), ['mm', 'md', 'mm', 'mu']);
    assert.deepEqual(click[1], { t: 'md', b: 0, n: 1, fromPlatform: 'linux' });
    assert.deepEqual(click[3], { t: 'mu', b: 0, fromPlatform: 'linux' });

    // Keys: down and up with the browser's code and key.
    from = (await v.host.msgs()).length;
    await page.keyboard.press('KeyA');
    await page.keyboard.press('Shift+Digit1');
    const keys = await until(async () => {
      const got = (await v.host.since(from, 'ctrl')).map((x) => x.m);
      return got.filter((m) => m.t === 'ku').length >= 3 ? got : null;
    }, 'the keys on ctrl');
    assert.deepEqual(keys, [
      { t: 'kd', code: 'KeyA', key: 'a', fromPlatform: 'linux' },
      { t: 'ku', code: 'KeyA', key: 'a', fromPlatform: 'linux' },
      { t: 'kd', code: 'ShiftLeft', key: 'Shift', fromPlatform: 'linux' },
      { t: 'kd', code: 'Digit1', key: '!', fromPlatform: 'linux' },
      { t: 'ku', code: 'Digit1', key: '!', fromPlatform: 'linux' },
      { t: 'ku', code: 'ShiftLeft', key: 'Shift', fromPlatform: 'linux' },
    ]);

    // The wheel: the position first (reliably), then the rounded deltas.
    from = (await v.host.msgs()).length;
    await page.mouse.move(c.x + 10, c.y + 10);
    await page.mouse.wheel(0, 120);
    const wheel = await until(async () => {
      const got = (await v.host.since(from, 'ctrl')).map((x) => x.m);
      const i = got.findIndex((m) => m.t === 'wh');
      return i >= 0 ? got.slice(0, i + 1) : null;
    }, 'the wheel on ctrl');
    assert.deepEqual(wheel[wheel.length - 1], { t: 'wh', dx: 0, dy: 120, fromPlatform: 'linux' });
    assert.equal(wheel[wheel.length - 2].t, 'mm', 'a move precedes the wheel');

    // Focus loss: release-all on ctrl.
    from = (await v.host.msgs()).length;
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await until(async () => (await v.host.since(from, 'ctrl')).some((x) => x.m.t === 'release-all' && keysOf(x.m) === 'fromPlatform,t'), 'release-all');
    assert.deepEqual(v.pageErrors, []);
  } finally {
    await v.closeAll();
  }
});

test('clipboard text both ways, without echo', { skip: !inNamespace && 'run under tests/web/webrtc/in-netns' }, async () => {
  const v = await connected();
  try {
    // The viewer's text went over when ctrl opened (the pasteboard was empty then): copy now, refocus.
    v.clip.text = '本机复制的文字 <b>&</b>';
    let from = (await v.host.msgs()).length;
    await v.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    const sent = await until(async () => (await v.host.since(from, 'ctrl')).find((x) => x.m.t === 'clip'), 'the viewer clip');
    assert.deepEqual(sent.m, { t: 'clip', text: '本机复制的文字 <b>&</b>' });

    // The host's text is written to the local pasteboard and is not sent back.
    await v.host.send('ctrl', { t: 'clip', text: '对方复制的文字\n第二行' });
    const write = await v.shell.waitFor((r) => r.op === 'invoke' && r.cmd === 'clip_write', 'clip_write', 10000);
    assert.deepEqual(write.args, { v: '对方复制的文字\n第二行' });
    v.clip.text = '对方复制的文字\n第二行';
    from = (await v.host.msgs()).length;
    const reads = v.shell.calls('clip_read').length;
    await v.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await v.shell.waitCount('clip_read', reads + 1, 5000);
    // A marker after the refocus: ctrl is ordered, so a clip sent by it would arrive before the pong.
    await v.host.send('ctrl', { t: 'ping', ts: 777 });
    await until(async () => (await v.host.msgs()).slice(from).some((x) => x.m.t === 'pong' && x.m.ts === 777), 'the marker pong');
    assert.deepEqual((await v.host.since(from, 'ctrl')).filter((x) => x.m.t === 'clip'), []);
  } finally {
    await v.closeAll();
  }
});

test('a file of several MiB arrives intact through the file sender, held by pause and let go by resume', { skip: !inNamespace && 'run under tests/web/webrtc/in-netns' }, async () => {
  const v = await connected();
  try {
    const size = 6 * 1024 * 1024 + 12345;
    const bytes = crypto.randomBytes(size);
    const sha256 = crypto.createHash('sha256').update(bytes).digest('hex');
    // Pause the sender before the file starts, and wait until the page has marked its channel.
    await v.host.send('file', { t: 'file-pause' });
    await until(() => v.page.evaluate(() => window.__testChannels.find((c) => c.label === 'file').__qjFilePaused === true), 'the pause mark');
    const from = (await v.host.msgs()).length;
    // From a file on disk: a buffer of this size is slow to hand over through the protocol.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'molvex-rtc-file-'));
    const file = path.join(dir, '大文件.bin');
    fs.writeFileSync(file, bytes);
    v.cleanup.push(() => fs.rmSync(dir, { recursive: true, force: true }));
    await v.page.setInputFiles('#file-input', file);
    // Held: not even its start while paused (the sender looks at the mark before the file and
    // before every piece).
    await new Promise((r) => setTimeout(r, 700));
    assert.deepEqual((await v.host.since(from, 'file')).map((x) => x.m.t), []);
    assert.equal((await v.host.state()).received, 0, 'no piece while paused');
    assert.match(await v.page.locator('.tr-row').first().innerText(), /大文件\.bin/);
    await v.host.send('file', { t: 'file-resume' });
    const start = await until(async () => (await v.host.since(from, 'file')).find((x) => x.m.t === 'file-start'), 'file-start');
    assert.deepEqual(Object.keys(start.m).sort(), ['id', 'name', 'size', 't']);
    assert.equal(start.m.name, '大文件.bin');
    assert.equal(start.m.size, size);

    const got = await until(async () => (await v.host.files()).find((f) => f.done), 'the whole file', 60000);
    assert.equal(got.received, size);
    assert.equal(got.sha256, sha256);
    const st = await v.host.state();
    assert.ok(st.maxPiece <= 16384, `pieces of at most 16 KiB, got ${st.maxPiece}`);
    const status = await until(async () => {
      const t = await v.page.locator('.tr-status').first().innerText();
      return t.startsWith('已保存到对方') ? t : null;
    }, 'the transfer marked done');
    assert.equal(status, '已保存到对方：/home/u/下载/大文件.bin');
    assert.deepEqual(v.pageErrors, []);
  } finally {
    await v.closeAll();
  }
});
