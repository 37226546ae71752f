// The native peer shim in a vm context with a small fake page: native events become peer and
// channel events, sends become native_* commands in the right order and batches, getStats a Map.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const SOURCE = fs.readFileSync(path.join(__dirname, '..', '..', 'web', 'bridge', 'native-shim.js'), 'utf8');
const RTC_SOURCE = require('./harness/rtc_source');

function classList() {
  const set = new Set();
  return { add: (c) => set.add(c), remove: (c) => set.delete(c), contains: (c) => set.has(c), toggle: (c, on) => (on ? set.add(c) : set.delete(c)) };
}

// A fake page and native side. `answers[cmd]` is a function (args, opts) returning the answer or a
// promise of it; calls are recorded with their arguments in order.
// Every peer a test left open is closed after it, so no layout or polling timer outlives the test.
const envs = [];
test.afterEach(() => {
  for (const shim of envs.splice(0)) if (shim.current) shim.current.close();
});

function setup(answers = {}) {
  const calls = [];
  const listeners = new Map();
  const video = new EventTarget();
  video.getBoundingClientRect = () => ({ left: 0, top: 40, width: 800, height: 450 });
  const logs = [];
  const ctx = {
    console: { log: (...a) => logs.push(a.join(' ')), warn: (...a) => logs.push(a.join(' ')), error: (...a) => logs.push(a.join(' ')) },
    EventTarget, Event, DOMException, atob, setTimeout, clearTimeout, setInterval, clearInterval, Promise, Map, Uint8Array, ArrayBuffer,
    requestAnimationFrame: (f) => setTimeout(f, 0), cancelAnimationFrame: (t) => clearTimeout(t),
    performance, innerWidth: 1280, innerHeight: 800, devicePixelRatio: 1,
    addEventListener() {}, removeEventListener() {},
    document: {
      getElementById: (id) => (id === 'video' ? video : null),
      body: { classList: classList() }, documentElement: { classList: classList() },
      head: { appendChild() {} }, createElement: () => ({}), addEventListener() {}, removeEventListener() {},
    },
  };
  ctx.window = ctx;
  ctx.globalThis = ctx;
  vm.createContext(ctx);
  vm.runInContext(SOURCE, ctx);
  const call = (cmd, args, opts) => {
    calls.push({ cmd, args, opts });
    const a = answers[cmd];
    return Promise.resolve().then(() => (typeof a === 'function' ? a(args, opts) : a === undefined ? null : a));
  };
  const subscribe = (event, cb, onReady) => {
    listeners.set(event, cb);
    setTimeout(() => onReady && onReady(), 0);
    return () => listeners.delete(event);
  };
  const shim = ctx.__molvexNativeShim({ call, fire: call, subscribe, origError() {} });
  const emit = (event, payload) => listeners.get(event)(payload);
  envs.push(shim);
  return { ctx, shim, calls, emit, listeners, video, logs, of: (cmd) => calls.filter((c) => c.cmd === cmd) };
}
const tick = (ms = 1) => new Promise((r) => setTimeout(r, ms));
async function until(pred, ms = 2000) {
  for (const end = Date.now() + ms; !pred();) {
    if (Date.now() > end) throw new Error('timed out');
    await tick();
  }
}

async function attachedPeer(env, queued = []) {
  env.shim.select(true);
  const pc = new env.ctx.RTCPeerConnection({ iceServers: [] });
  env.calls.length = 0;
  await until(() => env.of('native_attach').length === 1);
  await tick(5);
  return pc;
}

test('select installs the substitute peer even without a native RTCPeerConnection, and removes it', () => {
  const env = setup();
  assert.equal(env.ctx.RTCPeerConnection, undefined);
  env.shim.select(true);
  assert.equal(typeof env.ctx.RTCPeerConnection, 'function');
  assert.ok(env.shim.active());
  assert.ok(env.ctx.document.documentElement.classList.contains('molvex-native'));
  env.shim.select(false);
  assert.equal(env.ctx.RTCPeerConnection, undefined);
  assert.equal(env.shim.active(), false);
  assert.ok(env.logs.includes('[native] 控制端画面：WebView 播放'));
});

test('queued events come first, live ones during attachment after them, in order', async () => {
  let release;
  const env = setup({ native_attach: () => new Promise((r) => { release = r; }) });
  env.shim.select(true);
  const pc = new env.ctx.RTCPeerConnection();
  const states = [];
  pc.onconnectionstatechange = () => states.push(pc.connectionState);
  await until(() => release);
  assert.equal(env.listeners.size, 7);
  env.emit('native:state', { connectionState: 'connected' });
  release([{ e: 'native:state', d: { connectionState: 'connecting' } }, { e: 'native:ice', d: { iceConnectionState: 'checking' } }]);
  await until(() => states.length === 2);
  assert.deepEqual(states, ['connecting', 'connected']);
  assert.equal(pc.iceConnectionState, 'checking');
  // SDP and ICE calls are no-ops.
  await pc.setRemoteDescription({ type: 'offer', sdp: 'x' });
  assert.deepEqual(JSON.parse(JSON.stringify(pc.remoteDescription)), { type: 'offer', sdp: '' });
  assert.deepEqual(JSON.parse(JSON.stringify(await pc.createAnswer())), { type: 'answer', sdp: '' });
  await pc.addIceCandidate({ candidate: 'x' });
  assert.equal(pc.getReceivers().length, 0);
});

test('data channels: open after the handler, early messages after open, duplicates ignored, binary from Base64', async () => {
  const env = setup();
  const pc = await attachedPeer(env);
  const seen = [];
  pc.ondatachannel = (e) => {
    const ch = e.channel;
    seen.push('dc:' + ch.label + ':' + ch.readyState);
    ch.onopen = () => seen.push('open');
    ch.onmessage = (m) => seen.push(typeof m.data === 'string' ? m.data : 'bin:' + Array.from(new Uint8Array(m.data)).join(','));
  };
  env.emit('native:dc-open', { label: 'ctrl', id: 0, ordered: true, maxRetransmits: null });
  env.emit('native:dc-msg', { label: 'ctrl', text: 'early' });
  env.emit('native:dc-open', { label: 'ctrl', id: 9 });
  await until(() => seen.includes('early'));
  env.emit('native:dc-msg', { label: 'ctrl', b64: 'AQID' });
  env.emit('native:dc-msg', { label: 'nope', text: 'lost' });
  assert.deepEqual(seen, ['dc:ctrl:connecting', 'open', 'early', 'bin:1,2,3']);
  env.emit('native:dc-close', { label: 'ctrl' });
  env.emit('native:dc-msg', { label: 'ctrl', text: 'late' });
  assert.deepEqual(seen.slice(-1), ['bin:1,2,3']);
});

async function openChannel(env, pc, label, ordered = true) {
  let ch;
  pc.ondatachannel = (e) => { ch = e.channel; };
  env.emit('native:dc-open', { label, id: 1, ordered, maxRetransmits: ordered ? null : 0 });
  await until(() => ch && ch.readyState === 'open');
  return ch;
}

test('binary pieces of one task join into one send; strings follow them; a big piece goes at once', async () => {
  const env = setup({ native_dc_send_bin: (body) => body.length, native_dc_send: () => 0 });
  const pc = await attachedPeer(env);
  const ch = await openChannel(env, pc, 'file');
  env.calls.length = 0;
  ch.send(new Uint8Array(100 * 1024));
  ch.send(new Uint8Array(200 * 1024).buffer);
  ch.send('{"t":"file-end"}');
  // The channel also polls the native side's buffered amount while it stays above the threshold:
  // only the sends count here, whenever a poll comes between them.
  const sends = () => env.calls.filter((c) => c.cmd !== 'native_dc_buffered');
  await until(() => sends().length === 2);
  assert.equal(sends()[0].cmd, 'native_dc_send_bin');
  assert.equal(sends()[0].args.length, 300 * 1024);
  assert.deepEqual(JSON.parse(JSON.stringify(sends()[0].opts)), { headers: { 'molvex-ch': 'file' } });
  assert.deepEqual(JSON.parse(JSON.stringify(sends()[1].args)), { ch: 'file', text: '{"t":"file-end"}' });
  env.calls.length = 0;
  ch.send(new Uint8Array(300 * 1024));
  assert.equal(ch.bufferedAmount, 300 * 1024);
  await until(() => sends().length === 1);
  assert.equal(sends()[0].args.length, 300 * 1024);
  assert.throws(() => ch.send({}), { name: 'TypeError', message: 'NativeDataChannel 只支持字符串和 ArrayBuffer' });
  ch.close();
  assert.throws(() => ch.send('x'), { name: 'InvalidStateError' });
});

test('ordered channels send one at a time; unordered ones at once', async () => {
  const pending = [];
  const env = setup({ native_dc_send: () => new Promise((r) => pending.push(r)) });
  const pc = await attachedPeer(env);
  const ctrl = await openChannel(env, pc, 'ctrl');
  env.calls.length = 0;
  ctrl.send('a');
  ctrl.send('b');
  await tick(5);
  assert.equal(env.of('native_dc_send').length, 1);
  assert.equal(ctrl.bufferedAmount, 2);
  pending.shift()(0);
  await until(() => env.of('native_dc_send').length === 2);
  pending.shift()(0);
  const input = await openChannel(env, pc, 'input', false);
  env.calls.length = 0;
  input.send('x');
  input.send('y');
  await until(() => env.of('native_dc_send').length === 2);
  for (const r of pending.splice(0)) r(0);
});

test('bufferedamountlow after the native side reports the buffer drained', async () => {
  let reported = 2000000;
  const env = setup({ native_dc_send_bin: () => reported, native_dc_buffered: () => reported });
  const pc = await attachedPeer(env);
  const ch = await openChannel(env, pc, 'file');
  ch.bufferedAmountLowThreshold = 262144;
  let lows = 0;
  ch.onbufferedamountlow = () => { lows += 1; };
  ch.send(new Uint8Array(300 * 1024));
  await until(() => env.of('native_dc_buffered').length >= 1);
  assert.equal(lows, 0);
  reported = 1000;
  await until(() => lows === 1);
  const polls = env.of('native_dc_buffered').length;
  await tick(100);
  assert.ok(env.of('native_dc_buffered').length <= polls + 1);  // polling stopped
});

test('bufferedamountlow when the one request that took the amount above the threshold is answered', async () => {
  const answers = [];
  const env = setup({ native_dc_send_bin: () => new Promise((r) => answers.push(r)) });
  const pc = await attachedPeer(env);
  const ch = await openChannel(env, pc, 'file');
  ch.bufferedAmountLowThreshold = 262144;
  let lows = 0;
  ch.onbufferedamountlow = () => { lows += 1; };
  for (let i = 0; i < 40; i++) ch.send(new Uint8Array(16384));  // 640 KiB: one request
  await until(() => answers.length === 1);
  assert.equal(env.of('native_dc_send_bin').length, 1);
  answers.shift()(0);
  await until(() => lows === 1);
  assert.equal(env.of('native_dc_buffered').length, 0);
});

test('getStats is a Map with the native entries; video size drives the placeholder and the layout', async () => {
  const env = setup({ native_stats: [{ id: 'IT-native', type: 'inbound-rtp', kind: 'video', framesDecoded: 7 }, { type: 'no-id' }] });
  const pc = await attachedPeer(env);
  const stats = await pc.getStats();
  assert.equal(stats.constructor.name, 'Map');
  assert.deepEqual([...stats.keys()], ['IT-native']);
  const events = [];
  for (const n of ['loadedmetadata', 'loadeddata', 'playing', 'resize']) env.video.addEventListener(n, () => events.push(n));
  env.ctx.document.body.classList.add('state-streaming');
  env.emit('native:video', { width: 1920.7, height: 1080 });
  assert.deepEqual(events, ['loadedmetadata', 'loadeddata', 'playing', 'resize']);
  assert.equal(env.video.videoWidth, 1920);
  assert.equal(env.video.getVideoPlaybackQuality().totalVideoFrames, 7);
  await until(() => env.of('native_layout').length >= 1);
  assert.deepEqual(JSON.parse(JSON.stringify(env.of('native_layout')[0].args.v)), { x: 0, y: 40, w: 800, h: 450, vw: 1280, vh: 800, dpr: 1, visible: true, original: false });
  await tick(600);
  assert.equal(env.of('native_layout').length, 1);  // unchanged layouts are not sent again
  pc.close();
  assert.equal(pc.connectionState, 'closed');
  assert.equal(env.video.videoWidth, undefined);
  await until(() => env.of('native_close').length === 1);
  assert.equal(env.listeners.size, 0);
});

// The native side prepares the picture's place from the first layout while the first picture is
// still on its way: the peer reports it when made, not a frame later, and a report the native side
// refused (its session not there yet) goes again with the next one.
test('the layout goes out when the peer is made, and again after a refusal', async () => {
  let refusals = 1;
  const env = setup({ native_layout: () => (refusals-- > 0 ? Promise.reject(new Error('原生会话不存在')) : null) });
  env.shim.select(true);
  const pc = new env.ctx.RTCPeerConnection({ iceServers: [] });
  assert.equal(env.of('native_layout').length, 1, 'reported in the constructor');
  assert.equal(env.of('native_layout')[0].args.v.visible, false);
  await until(() => env.of('native_layout').length >= 2, 3000);
  assert.deepEqual(JSON.parse(JSON.stringify(env.of('native_layout')[1].args.v)), JSON.parse(JSON.stringify(env.of('native_layout')[0].args.v)));
  await tick(600);
  assert.equal(env.of('native_layout').length, 2, 'an accepted layout is not sent again');
  pc.close();
});

// The page's file sender over the shim, as the viewer page runs it in native mode. The fake native
// side answers each request a little later with the bytes it still holds, as the real one does.
test('a file sent through the shim arrives whole and in order, in large requests, under the high mark', async () => {
  const bodies = [];
  let held = 0;  // bytes the fake native side has not passed on yet
  let maxBuffered = 0;
  const later = (v) => new Promise((r) => setTimeout(() => r(v), 2));
  const env = setup({
    native_dc_send_bin: (body) => { bodies.push(Uint8Array.from(body)); held += body.length; return later(held); },
    native_dc_send: (args) => { bodies.push(args.text); return later(held); },
    native_dc_buffered: () => held,
  });
  const drain = setInterval(() => { held = Math.max(0, held - 200000); }, 1);
  try {
    const pc = await attachedPeer(env);
    const ch = await openChannel(env, pc, 'file');
    vm.runInContext(RTC_SOURCE, Object.assign(env.ctx, { TextEncoder, crypto: globalThis.crypto, navigator: {}, location: { search: '' } }));
    const size = 5 * 1024 * 1024 + 7;
    const data = new Uint8Array(size);
    for (let i = 0; i < size; i++) data[i] = (i * 7 + (i >> 12)) & 255;
    const file = Object.assign(new Blob([data]), { name: 'big.bin' });
    const watch = setInterval(() => { maxBuffered = Math.max(maxBuffered, ch.bufferedAmount); }, 0);
    const id = await env.ctx.QJRtc.sendFile(ch, file, { id: 'f1' });
    clearInterval(watch);
    assert.equal(id, 'f1');
    await until(() => bodies.length && typeof bodies[bodies.length - 1] === 'string' && bodies[bodies.length - 1].includes('file-end'));
    assert.deepEqual(JSON.parse(bodies[0]), { t: 'file-start', id: 'f1', name: 'big.bin', size });
    assert.deepEqual(JSON.parse(bodies[bodies.length - 1]), { t: 'file-end', id: 'f1' });
    const binary = bodies.slice(1, -1);
    assert.ok(binary.every((b) => b instanceof Uint8Array && b.length <= 4194304));
    const got = new Uint8Array(size);
    let off = 0;
    for (const b of binary) { got.set(b, off); off += b.length; }
    assert.equal(off, size);
    assert.ok(Buffer.from(got).equals(Buffer.from(data)), 'the bytes arrive in the order of the file');
    // 16 KiB pieces flushed every 256 KiB would make 21 requests; waiting ones are joined.
    assert.ok(binary.length <= 14, `${binary.length} requests`);
    // The page never queued much more than the high mark plus one batch being answered.
    assert.ok(maxBuffered <= 2 * 1048576 + 16384, `buffered up to ${maxBuffered}`);
  } finally {
    clearInterval(drain);
  }
});

// A file the user picked is read by the native side: the page sends ranges of it, the "file-start"
// and "file-end" texts riding with the first and the last, and carries no bytes. A file the native
// side refuses goes the page's way.
test('a picked file goes out as native ranges in order; a refused one is read and sent by the page', async () => {
  const sends = [];
  const later = (v) => new Promise((r) => setTimeout(() => r(v), 2));
  let refuse = false;
  const env = setup({
    native_dc_send: (args) => { sends.push('text ' + JSON.parse(args.text).t); return later(0); },
    native_dc_send_bin: (body) => { sends.push(body.length); return later(0); },
    native_dc_send_file: (args) => {
      if (refuse) return Promise.reject(new Error('文件不可直接读取'));
      if (args.start) sends.push(JSON.parse(args.start).t);
      sends.push([args.ch, args.name, args.size, args.offset, args.length]);
      const ended = !!args.end && args.offset + args.length === args.size;
      if (ended) sends.push(JSON.parse(args.end).t);
      return later({ sent: args.length, buffered: 0, started: !!args.start, ended });
    },
  });
  const pc = await attachedPeer(env);
  const ch = await openChannel(env, pc, 'file');
  vm.runInContext(RTC_SOURCE, Object.assign(env.ctx, { TextEncoder, crypto: globalThis.crypto, navigator: {}, location: { search: '' } }));
  const size = 9 * 1024 * 1024 + 3;
  const picked = { name: 'big.bin', size, slice() { throw new Error('the page read the file'); } };
  await env.ctx.QJRtc.sendFile(ch, picked, { id: 'f1' });
  await until(() => sends[sends.length - 1] === 'file-end');
  assert.deepEqual(JSON.parse(JSON.stringify(sends)), [
    'file-start',
    ['file', 'big.bin', size, 0, 8388608],
    ['file', 'big.bin', size, 8388608, 1048579],
    'file-end',
  ]);

  sends.length = 0;
  refuse = true;
  await env.ctx.QJRtc.sendFile(ch, Object.assign(new Blob([new Uint8Array(40000)]), { name: 'dropped.bin' }), { id: 'f2' });
  await until(() => sends[sends.length - 1] === 'text file-end');
  assert.equal(sends[0], 'text file-start');
  assert.equal(sends.slice(1, -1).reduce((a, b) => a + b, 0), 40000);
});
