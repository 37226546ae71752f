// The viewer page against the fake shell once the host's offer comes: page playback, native playback
// through the bridge's substitute peer connection (native:* events), the channels' messages, and
// every host text inserted as text and clipped. Timers run on page.clock.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('os');
const path = require('path');
const { startSuite, within } = require('./harness/page');
const { openViewer, handlers, toAuth, toWaiting, toStreaming, waitingToStreaming } = require('./harness/viewer_page');

const EVIL = '<img src=x onerror="window.__pwned=1">';
const SHOTS = process.env.MOLVEX_SHOTS || path.join(os.tmpdir(), 'molvex-viewer-shots');

let suite;
test.before(async () => { suite = await startSuite(); });
test.after(async () => { if (suite) await suite.stop(); });
const viewer = (options) => openViewer(suite, options);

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
// has handed to the channel: the native side may hold a whole range while the host writes, and
// before the first acknowledgement the row says it waits for one. Acks only rise, stay within the
// size, and count for a file still sending or waiting to be saved.
test('the sending row follows the host\'s acknowledgements, and waits for the first one', async () => {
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
    assert.deepEqual(await row(), { status: '发送中，等待对方确认收到…', width: '0%' });
    // A quarter handed over (the host holds back the rest for now): nothing of it on the host's disk yet.
    finishRange({ sent: 100 << 10, buffered: 100 << 10, started: true, ended: false });
    await p.shell.waitCount('native_dc_send_file', 2);
    const rest = p.shell.calls('native_dc_send_file')[1];
    assert.deepEqual([rest.offset, rest.length, rest.start], [100 << 10, 300 << 10, undefined]);
    await p.page.clock.runFor(10);
    assert.deepEqual(await row(), { status: '发送中，等待对方确认收到…', width: '0%' });
    await file({ t: 'file-ack', id, bytes: 100 << 10 });
    await p.page.clock.runFor(10);
    assert.deepEqual(await row(), { status: '发送中 25%（100.0 KiB / 400.0 KiB）', width: '25%' });
    // Not counted: beyond the size, going back, not a whole number, another file's.
    for (const bytes of [size + 1, 1000, 204800.5, '307200', -1, null]) await file({ t: 'file-ack', id, bytes });
    await file({ t: 'file-ack', id: 'another', bytes: 300 << 10 });
    await p.page.clock.runFor(10);
    assert.deepEqual(await row(), { status: '发送中 25%（100.0 KiB / 400.0 KiB）', width: '25%' });
    // Everything went out: the row waits for the host, its bar still at what the host has.
    finishRange({ sent: size - (100 << 10), buffered: 0, started: false, ended: true });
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
    const width = () => p.page.evaluate(() => document.getElementById('st-rtt').getBoundingClientRect().width);
    const idle = await answerPing(40);
    assert.deepEqual(await strip(), { text: idle + ' ms', cls: 'st good', title: '' });
    const idleWidth = await width();

    await p.page.setInputFiles('#file-input', { name: 'big.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(64 << 10, 7) });
    const range = await p.shell.waitInvoke('native_dc_send_file');
    const busy = await answerPing(190);  // the next ping goes while the file is sent
    const shown = await strip();
    assert.equal(shown.text, busy + ' ms（含传输）');
    assert.equal(shown.cls, 'st busy');
    assert.match(shown.title, new RegExp('正在发送文件.*排队.*不发送文件时约 ' + idle + ' ms'));
    assert.equal(await width(), idleWidth, 'the note hangs below: the figure keeps its width');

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
