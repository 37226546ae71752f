// The page WebRTC library in a bare vm context (no browser): tables for its pure members, statistics
// report fixtures for the sampler and the path analysis, and a fake channel with bufferedAmount for
// the file sender's flow control.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const { hostPresets } = require('./harness/host_presets');

const SOURCE = require('./harness/rtc_source');

function load(extra) {
  const warnings = [];
  const ctx = {
    console: { log() {}, warn: (...a) => warnings.push(a.join(' ')), error: (...a) => warnings.push(a.join(' ')) },
    TextEncoder, URLSearchParams, performance, setTimeout, clearTimeout, setInterval, clearInterval, Promise,
    crypto: globalThis.crypto, navigator: { platform: 'Linux x86_64' }, location: { search: '?peerId=835948575&x=1' },
    ...extra,
  };
  vm.createContext(ctx);
  vm.runInContext(SOURCE, ctx);
  return { Q: ctx.QJRtc, warnings, ctx };
}
const { Q } = load();
// Values made inside the context have its own prototypes: compare them as plain JSON.
const plain = (v) => JSON.parse(JSON.stringify(v));

test('the object is frozen and lists every member', () => {
  assert.ok(Object.isFrozen(Q));
  for (const k of ['mapToVideo', 'sendFile', 'createStatsSampler', 'summarizeIce', 'escapeHtml', 'byteLength', 'abrStep']) {
    assert.equal(typeof Q[k], 'function', k);
  }
  assert.equal(Q.CHUNK_SIZE, 16384);
  assert.equal(Q.HIGH_WATER, 1048576);
  assert.equal(Q.LOW_WATER, 262144);
  assert.equal(Q.CLIP_MAX, 204800);
  assert.deepEqual(plain(Q.QUALITY.hd), { label: '高清', maxBitrate: 12000000, maxFramerate: 60, maxWidth: 0 });
});

test('the quality presets are the host\'s, figure for figure', () => {
  const host = hostPresets();
  assert.deepEqual(Object.keys(plain(Q.QUALITY)).sort(), Object.keys(host).sort());
  for (const [name, h] of Object.entries(host)) {
    const q = Q.QUALITY[name];
    assert.deepEqual([q.maxBitrate, q.maxFramerate, q.maxWidth], [h.bitrate, h.fps, h.maxWidth], name);
  }
});

test('small members', () => {
  const cases = [
    [Q.formatId('835948575'), '835 948 575'], [Q.formatId('12345'), '123 45'], [Q.formatId('abc'), ''], [Q.formatId(''), ''],
    [Q.isQuality('hd'), true], [Q.isQuality('HD'), false], [Q.isClarity('1080'), true], [Q.isClarity(1080), false],
    [Q.isCursorMode('local'), true], [Q.hideLocalPointer('remote', true), true], [Q.hideLocalPointer('bogus', undefined), true],
    [Q.hideLocalPointer('remote', false), false], [Q.hideLocalPointer('local', true), false],
    [Q.cursorCss('hand'), 'pointer'], [Q.cursorCss('toString'), 'default'], [Q.isCursorShape('constructor'), false],
    [Q.cursorMoved({ x: 0.1, y: 0.1 }, { x: 0.1004, y: 0.1 }), false], [Q.cursorMoved({ x: 0.1, y: 0.1 }, { x: 0.1006, y: 0.1 }), true],
    [Q.cursorMoved(null, { x: 0, y: 0 }), true], [Q.cursorMoved(null, null), false],
    [Q.formatBitrate(undefined), '0 Kbps'], [Q.formatBitrate(-5), '0 Kbps'], [Q.formatBitrate(999499), '999 Kbps'],
    [Q.formatBitrate(2500000), '2.5 Mbps'], [Q.formatBitrate(12345678), '12 Mbps'],
    [Q.formatBytes(1023), '1023 B'], [Q.formatBytes(1536), '1.5 KiB'], [Q.formatBytes(204800), '200.0 KiB'],
    [Q.formatBytes(5 * 1024 * 1024), '5.0 MiB'], [Q.formatBytes(5000000), '4.8 MiB'], [Q.formatBytes(3 * 1024 ** 3), '3.00 GiB'],
    [Q.formatDuration(3723000), '01:02:03'], [Q.formatDuration(0), '00:00:00'], [Q.formatDuration(360000000), '100:00:00'],
    [Q.platformLabel('mac'), 'macOS'], [Q.platformLabel('linux'), 'Linux'], [Q.platformLabel('x'), '未知系统'],
    [Q.isMobilePlatform('ios'), true], [Q.isMobilePlatform('linux'), false], [Q.detectPlatform(), 'linux'],
    [Q.escapeHtml(`<img src=x onerror="a('1')">&`), '&lt;img src=x onerror=&quot;a(&#39;1&#39;)&quot;&gt;&amp;'],
    [Q.byteLength('a中😀'), 8], [Q.parseJson('{"t":1}').t, 1], [Q.parseJson('null'), null], [Q.parseJson('[1'), null],
    [Q.parseJson({ t: 1 }), null], [Q.parseJson('5'), null],
  ];
  cases.forEach(([got, want], i) => assert.deepEqual(got, want, `case ${i}`));
  assert.deepEqual(plain(Q.getQuery()), { peerId: '835948575', x: '1' });
  assert.deepEqual(plain(Q.toDescription('offer', 'v=0')), { type: 'offer', sdp: 'v=0' });
  assert.deepEqual(plain(Q.toDescription('offer', { type: 'answer', sdp: 'x' })), { type: 'answer', sdp: 'x' });
  assert.deepEqual(plain(Q.toDescription('offer', undefined)), { type: 'offer', sdp: '' });
  assert.match(Q.uuid(), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  const noCrypto = load({ crypto: { getRandomValues: (b) => { b.fill(0xff); return b; } } }).Q;
  assert.equal(noCrypto.uuid(), 'ffffffff-ffff-4fff-bfff-ffffffffffff');
});

test('clipText on one line: controls and separators become spaces, every bidi control goes', () => {
  const spaced = ['\u0000', '\n', '\u001f', '\u007f', '\u0085', '\u009f', '\u2028', '\u2029'];
  const gone = ['\u061c', '\u200e', '\u200f', '\u202a', '\u202b', '\u202c', '\u202d', '\u202e',
    '\u2066', '\u2067', '\u2068', '\u2069'];
  for (const c of spaced) assert.equal(Q.clipText(`a${c}b`, 10, true), 'a b', `U+${c.charCodeAt(0).toString(16)}`);
  for (const c of gone) assert.equal(Q.clipText(`a${c}b`, 10, true), 'ab', `U+${c.charCodeAt(0).toString(16)}`);
  // Kept: ordinary text, the joiners some scripts need, and everything without oneLine.
  assert.equal(Q.clipText('名\u200d字 \u05d0', 10, true), '名\u200d字 \u05d0');
  assert.equal(Q.clipText('a\u200eb\nc', 10, false), 'a\u200eb\nc');
});

test('rttDisplay keeps the lower median of the last three', () => {
  const hist = [50, 520];
  assert.equal(Q.rttDisplay(hist, 60), 60);
  assert.equal(Q.rttDisplay(hist, 70), 70);  // pushes out 50: [520, 60, 70]
  assert.deepEqual(hist, [520, 60, 70]);
  assert.equal(Q.rttDisplay([], NaN), null);
  assert.equal(Q.rttDisplay([4, 2], undefined), 2);
  assert.equal(Q.rttDisplay([], -3), 0);
});

test('clipFits counts characters and the UTF-8 bytes of the message', () => {
  assert.equal(Q.clipFits('"'.repeat(204800)), false);
  assert.equal(Q.clipFits('a'.repeat(200000)), true);
  assert.equal(Q.clipFits('a'.repeat(204801)), false);
  assert.equal(Q.clipFits('中'.repeat(70000)), false);
  assert.equal(Q.clipFits(5), false);
});

test('encodeScale and pickMatch', () => {
  assert.equal(Q.encodeScale(2560, 1440, 'balanced', 'auto'), 2560 / 1920);
  assert.equal(Q.encodeScale(2560, 1440, 'balanced', '1080'), Math.max(2560 / 1920, 1440 / 1080));
  assert.equal(Q.encodeScale(1080, 1920, 'hd', '1080'), 1);
  assert.equal(Q.encodeScale(3840, 2160, 'hd', 'auto'), 1);
  assert.equal(Q.encodeScale(3840, 2160, 'nonsense', 'auto'), 2);
  assert.equal(Q.encodeScale(0, 100, 'smooth', 'auto'), 1);
  assert.equal(Q.encodeScale(3840, 2160, 'smooth', 'orig'), 1);
  const modes = [{ w: 1280, h: 720 }, { w: 1920, h: 1080 }, { w: 2560, h: 1440 }, { w: 1024, h: 768 }];
  assert.deepEqual(plain(Q.pickMatch(modes, 2000, 1125)), { w: 1920, h: 1080 });
  assert.deepEqual(plain(Q.pickMatch(modes, 1100, 800)), { w: 1024, h: 768 });
  assert.equal(Q.pickMatch(modes, 800, 600), null);
  assert.equal(Q.pickMatch(null, 800, 600), null);
});

test('mapToVideo and videoToElement are inverse on a letterboxed picture', () => {
  const rect = { left: 0, top: 0, width: 1000, height: 1000 };
  const p = Q.mapToVideo(500, 250, rect, 1920, 1080);  // picture 1000 x 562.5, top at 218.75
  assert.equal(p.x, 0.5);
  assert.ok(p.y > 0 && p.y < 0.1 && p.inside);
  assert.equal(Q.mapToVideo(500, 100, rect, 1920, 1080).inside, false);
  assert.equal(Q.mapToVideo(1, 1, rect, 0, 1080), null);
  const back = Q.videoToElement(p.x, p.y, rect, 1920, 1080);
  assert.ok(Math.abs(back.left - 500) < 1e-9 && Math.abs(back.top - 250) < 1e-9);
  assert.equal(Q.videoToElement(NaN, 0, rect, 10, 10), null);
});

test('the ICE queue holds candidates until the remote description is set, in order', async () => {
  const added = [];
  const pc = { remoteDescription: null, addIceCandidate: async (c) => { if (c === 'bad') throw new Error('nope'); added.push(c); } };
  const { Q: Q2, warnings } = load();
  const q = Q2.createIceQueue(pc);
  q.add('a'); q.add(null); q.add('bad'); q.add('b');
  assert.equal(q.size, 3);
  pc.remoteDescription = { type: 'offer' };
  q.flush();
  q.add('c');
  await new Promise((r) => setTimeout(r, 5));
  assert.deepEqual(added, ['a', 'b', 'c']);
  assert.equal(q.size, 0);
  assert.ok(warnings.some((w) => w.includes('[QJRtc] addIceCandidate failed')));
});

// ---- file sender ----
class FakeChannel extends EventTarget {
  constructor() {
    super();
    this.readyState = 'open';
    this.bufferedAmount = 0;
    this.bufferedAmountLowThreshold = 0;
    this.sent = [];
  }
  send(data) {
    if (typeof data === 'string') this.sent.push(JSON.parse(data));
    else { this.sent.push(data.byteLength); this.bufferedAmount += data.byteLength; }
  }
  drain() { this.bufferedAmount = 0; this.dispatchEvent(new Event('bufferedamountlow')); }
  close() { this.readyState = 'closed'; this.dispatchEvent(new Event('close')); }
}
const fileOf = (size, name = 'a.bin') => Object.assign(new Blob([new Uint8Array(size)]), { name });
const tick = () => new Promise((r) => setTimeout(r, 1));
async function waitFor(pred, ms) {
  for (const end = Date.now() + ms; !pred();) {
    if (Date.now() > end) throw new Error('timed out');
    await tick();
  }
}

test('sendFile sends start, pieces and end; stops above the high mark until the buffer drains', async () => {
  const dc = new FakeChannel();
  const progress = [];
  const done = Q.sendFile(dc, fileOf(3 * 1024 * 1024 + 5), { id: 'f1', onProgress: (s) => progress.push(s) });
  for (let i = 0; i < 50 && dc.sent.length < 66; i++) await tick();
  assert.equal(dc.bufferedAmountLowThreshold, Q.LOW_WATER);
  assert.deepEqual(dc.sent[0], { t: 'file-start', id: 'f1', name: 'a.bin', size: 3 * 1024 * 1024 + 5 });
  // 1 MiB + one more piece is queued before the sender waits.
  assert.equal(dc.sent.length, 1 + 65);
  await tick();
  assert.equal(dc.sent.length, 1 + 65);
  for (let i = 0; i < 10; i++) { dc.drain(); await tick(); await tick(); }
  const id = await done;
  assert.equal(id, 'f1');
  const pieces = dc.sent.slice(1, -1);
  assert.equal(pieces.reduce((a, b) => a + b, 0), 3 * 1024 * 1024 + 5);
  assert.ok(pieces.every((n) => n <= Q.CHUNK_SIZE));
  assert.deepEqual(dc.sent[dc.sent.length - 1], { t: 'file-end', id: 'f1' });
  assert.equal(progress[progress.length - 1], 3 * 1024 * 1024 + 5);
});

test('sendFile: empty file, pause and resume, close while paused, not open, cancelled', async () => {
  const empty = new FakeChannel();
  await Q.sendFile(empty, fileOf(0), { id: 'e' });
  assert.deepEqual(empty.sent.map((m) => m.t), ['file-start', 'file-end']);

  const paused = new FakeChannel();
  Q.setFilePaused(paused, true);
  const p = Q.sendFile(paused, fileOf(40000), { id: 'p' });
  for (let i = 0; i < 5; i++) await tick();
  assert.equal(paused.sent.length, 0);  // not even its start: the receiver is still saving earlier files
  Q.setFilePaused(paused, false);
  await p;
  assert.equal(paused.sent.length, 1 + 3 + 1);

  const closing = new FakeChannel();
  Q.setFilePaused(closing, true);
  const c = Q.sendFile(closing, fileOf(40000), { id: 'c' });
  for (let i = 0; i < 5; i++) await tick();
  closing.close();
  await assert.rejects(c, { message: '通道已关闭' });

  const shut = new FakeChannel();
  shut.readyState = 'connecting';
  await assert.rejects(Q.sendFile(shut, fileOf(1)), { message: '文件通道未就绪' });
  await assert.rejects(Q.sendFile(null, fileOf(1)), { message: '文件通道未就绪' });
  await assert.rejects(Q.sendFile(new FakeChannel(), fileOf(10), { isCancelled: () => true }), { message: '已取消' });
  await assert.rejects(Q.waitBufferedLow(shut), { message: '通道已关闭' });
});

test('sendFile reads the next block while it sends the current one; a failed read fails the send', async () => {
  // A file whose reads are recorded with the number of messages sent when each one began.
  const readFile = (size, failAt = -1) => {
    const data = new Uint8Array(size).map((_, i) => i & 255);
    const reads = [];
    return {
      name: 'r.bin', size, reads,
      slice: (start, end) => ({
        arrayBuffer: () => {
          reads.push({ start, sentBefore: dc.sent.length });
          return start === failAt ? Promise.reject(new Error('read failed')) : Promise.resolve(data.slice(start, end).buffer);
        },
      }),
    };
  };
  let dc = new FakeChannel();
  const drain = setInterval(() => dc.drain(), 1);
  try {
    const file = readFile(2 * 1048576 + 10);
    await Q.sendFile(dc, file, { id: 'r' });
    assert.deepEqual(plain(file.reads.map((r) => r.start)), [0, 1048576, 2097152]);
    // The second block was asked for before any piece of the first went out.
    assert.equal(file.reads[1].sentBefore, 1);
    assert.equal(dc.sent.slice(1, -1).reduce((a, b) => a + b, 0), 2 * 1048576 + 10);

    dc = new FakeChannel();
    await assert.rejects(Q.sendFile(dc, readFile(3 * 1048576, 1048576), { id: 'f' }), { message: 'read failed' });
    assert.ok(!dc.sent.some((m) => m.t === 'file-end'));
  } finally {
    clearInterval(drain);
  }
});

// A channel that sends a picked file itself gets ranges of it: no page reads, a pause mark honoured
// between ranges, and a range that sent nothing (the queue stayed full) waits for the low mark. The
// texts that frame the file ride with the ranges: a small file is one request, nothing else.
test('sendFile hands ranges to a channel that reads the file itself; pause and a full queue hold it', async () => {
  const dc = new FakeChannel();
  const ranges = [];
  let answer = (offset, length) => ({ sent: length, buffered: 0 });
  // As the native side does: the start before the bytes, the end once the file's last byte went.
  dc.sendFileRange = async (file, offset, length, texts) => {
    ranges.push([offset, length, !!texts.start]);
    const r = answer(offset, length);
    if (texts.start) dc.sent.push(JSON.parse(texts.start));
    r.started = !!texts.start;
    r.ended = offset + r.sent === file.size;
    if (r.ended) dc.sent.push(JSON.parse(texts.end));
    return r;
  };
  const file = { name: 'p.bin', size: 10 * 1048576, slice() { throw new Error('the page read the file'); } };
  Q.setFilePaused(dc, true);
  const progress = [];
  const done = Q.sendFile(dc, file, { id: 'd', onProgress: (s) => progress.push(s) });
  for (let i = 0; i < 5; i++) await tick();
  assert.deepEqual(plain(dc.sent), []);
  assert.equal(ranges.length, 0);
  // The first range sends nothing: the sender waits for the channel to drain before it asks again.
  answer = () => { dc.bufferedAmount = 5 * 1048576; return { sent: 0, buffered: dc.bufferedAmount }; };
  Q.setFilePaused(dc, false);
  await waitFor(() => ranges.length === 1, 1000);
  for (let i = 0; i < 5; i++) await tick();
  assert.equal(ranges.length, 1);
  answer = (offset, length) => ({ sent: length, buffered: 0 });
  dc.drain();
  await done;
  // The start went with the first range only; the end once, with the last.
  assert.deepEqual(plain(ranges), [[0, 8388608, true], [0, 8388608, false], [8388608, 2097152, false]]);
  assert.deepEqual(plain(dc.sent), [{ t: 'file-start', id: 'd', name: 'p.bin', size: 10 * 1048576 }, { t: 'file-end', id: 'd' }]);
  assert.equal(progress[progress.length - 1], 10 * 1048576);

  // A small file: one range carries it all.
  dc.sent.length = ranges.length = 0;
  await Q.sendFile(dc, { name: 's.bin', size: 1000, slice() { throw new Error('the page read the file'); } }, { id: 's' });
  assert.deepEqual(plain(ranges), [[0, 1000, true]]);
  assert.deepEqual(plain(dc.sent), [{ t: 'file-start', id: 's', name: 's.bin', size: 1000 }, { t: 'file-end', id: 's' }]);

  // Refused at once (nothing went): the page sends the start itself, then the bytes and the end.
  const refusing = new FakeChannel();
  refusing.sendFileRange = async () => { throw new Error('文件不可直接读取'); };
  await Q.sendFile(refusing, fileOf(5), { id: 'r' });
  assert.deepEqual(plain(refusing.sent), [{ t: 'file-start', id: 'r', name: 'a.bin', size: 5 }, 5, { t: 'file-end', id: 'r' }]);

  // Any other failure fails the send with its text; a closed channel with the usual one.
  const failing = new FakeChannel();
  failing.sendFileRange = async () => { throw new Error('读取文件失败：EIO'); };
  await assert.rejects(Q.sendFile(failing, file, { id: 'x' }), { message: '读取文件失败：EIO' });
  failing.sendFileRange = async () => { failing.readyState = 'closed'; throw new Error('发送失败：通道已关闭'); };
  await assert.rejects(Q.sendFile(failing, file, { id: 'y' }), { message: '连接已断开' });
});

// ---- statistics ----
const REPORT = [
  { id: 'T1', type: 'transport', selectedCandidatePairId: 'CP1' },
  { id: 'CP1', type: 'candidate-pair', localCandidateId: 'L1', remoteCandidateId: 'R2', state: 'succeeded', currentRoundTripTime: 0.0234, availableOutgoingBitrate: 3000000 },
  { id: 'CP2', type: 'candidate-pair', localCandidateId: 'L2', remoteCandidateId: 'R1', state: 'succeeded', lastPacketReceivedTimestamp: 100 },
  { id: 'CP3', type: 'candidate-pair', localCandidateId: 'L1', remoteCandidateId: 'R1', state: 'succeeded', lastPacketReceivedTimestamp: 200 },
  { id: 'L1', type: 'local-candidate', candidateType: 'host', protocol: 'udp', address: '192.168.1.23' },
  { id: 'L2', type: 'local-candidate', candidateType: 'relay', protocol: 'udp', relayProtocol: 'tcp', address: '203.0.113.9' },
  { id: 'R1', type: 'remote-candidate', candidateType: 'host', protocol: 'udp', address: '192.168.1.40' },
  { id: 'R2', type: 'remote-candidate', candidateType: 'host', protocol: 'tcp', address: '192.168.1.40' },
  { id: 'IT1', type: 'inbound-rtp', kind: 'video', bytesReceived: 1000, framesDecoded: 10, frameWidth: 1920, frameHeight: 1080, timestamp: 1000 },
];

test('summarizeIce: an inconsistent selected pair falls back to the newest succeeded pair', () => {
  const s = Q.summarizeIce(REPORT);
  assert.equal(s.pair.id, 'CP3');  // CP1 mixes tcp and udp; CP3 is newer than CP2
  assert.equal(Q.pathText(s.path), '直连');
  assert.equal(s.lanHint, null);
  assert.equal(Q.selectedKey(s), 'host/udp(lan 192.168.1.*)|host/udp(lan 192.168.1.*)');
  const text = Q.formatIceSummary(s);
  assert.match(text, /^选中 直连：本地 host\/udp\(lan 192\.168\.1\.\*\) ⇄ 对方 host\/udp\(lan 192\.168\.1\.\*\)；本地候选 host\/udp:lan relay\/tcp:public；对方候选 host\/udp:lan host\/tcp:lan；候选对 succeeded×3；同一网段$/);
  assert.doesNotMatch(text, /192\.168\.1\.23|203\.0\.113\.9/);
});

test('summarizeIce: relayed pairs, the local-network hint and the remote relay', () => {
  const relayed = REPORT.map((e) => (e.id === 'T1' ? { ...e, selectedCandidatePairId: 'CP2' } : e));
  const s = Q.summarizeIce(new Map(relayed.map((e) => [e.id, e])));
  assert.equal(Q.pathText(s.path), '中转 TCP');
  assert.equal(s.lanHint, '局域网直连失败');
  assert.match(Q.formatIceSummary(s), /；⚠ 局域网直连失败$/);
  assert.match(Q.lanHintShort(s.path, 'linux'), /可能是代理软件（TUN 模式）或防火墙拦截了局域网连接$/);
  assert.match(Q.lanHintDetail(s.path, 'mac'), /\n1\. 本机的 Molvex远程 没有「本地网络」权限.*\n2\. 代理软件.*\n3\. 对方电脑的防火墙拦截了 Molvex远程$/s);
  assert.equal(Q.localNetworkPrompt(s.path, 'linux', 'X'), null);
  assert.equal(Q.localNetworkPrompt(s.path, 'mac', '').title, '局域网直连失败，已改走中转');
  // Other subnet, no shared public address: no hint.
  const far = relayed.map((e) => (e.type === 'remote-candidate' ? { ...e, address: '192.168.2.40' } : e));
  assert.equal(Q.summarizeIce(far).lanHint, null);
  // A remote prflx candidate on a relay address: the remote side relays.
  const prflx = [
    { id: 'T', type: 'transport', selectedCandidatePairId: 'P' },
    { id: 'P', type: 'candidate-pair', localCandidateId: 'L', remoteCandidateId: 'R', state: 'succeeded' },
    { id: 'L', type: 'local-candidate', candidateType: 'host', protocol: 'udp', address: '10.0.0.2' },
    { id: 'L9', type: 'local-candidate', candidateType: 'relay', protocol: 'udp', address: '198.51.100.7' },
    { id: 'R', type: 'remote-candidate', candidateType: 'prflx', protocol: 'udp', address: '198.51.100.7' },
  ];
  assert.equal(Q.pathText(Q.summarizeIce(prflx).path), '中转（对方）');
  assert.equal(Q.formatIceSummary(null), '无 ICE 统计');
  assert.match(Q.formatIceSummary(Q.summarizeIce([])), /^尚无选中的候选对；本地候选 无；对方候选 无；候选对 无$/);
});

test('addrKind, maskAddr and describeCandidate', () => {
  const kinds = [['', 'unknown'], ['abc.local', 'mdns'], ['abc.local.', 'mdns'], ['10.1.2.3', 'lan'], ['172.31.0.1', 'lan'],
    ['172.32.0.1', 'public'], ['100.100.1.1', 'cgnat'], ['198.19.0.1', 'proxy'], ['127.0.0.1', 'loopback'],
    ['169.254.1.1', 'linklocal'], ['256.1.1.1', 'unknown'], ['::1', 'loopback'], ['fe80::1', 'linklocal'],
    ['fd00::1', 'ipv6-lan'], ['2001:db8::1', 'ipv6'], ['turn.example.com', 'unknown']];
  for (const [a, k] of kinds) assert.equal(Q.addrKind(a), k, a);
  const masks = [['10.1.2.3', '10.1.2.*'], ['x.local', '*.local'], ['2001:db8::1', '2001:db8:*'], ['', ''], ['host', '?']];
  for (const [a, m] of masks) assert.equal(Q.maskAddr(a), m, a);
  assert.deepEqual(plain(Q.describeCandidate({ candidate: 'candidate:1 1 UDP 2122 192.168.1.5 5000 typ host' })),
    { type: 'host', protocol: 'udp', kind: 'lan', net: '192.168.1.*' });
  assert.deepEqual(plain(Q.describeCandidate('a=candidate:1 1 tcp 1 1.2.3.4 9 typ srflx tcptype active')),
    { type: 'srflx', protocol: 'tcp', kind: 'public', net: '1.2.3.*', tcptype: 'active' });
  assert.equal(Q.describeCandidate('candidate:1 1 udp 1 1.2.3.4 9 typ'), null);
});

test('pickVideoStats and formatVideoLog', () => {
  assert.equal(Q.formatVideoLog(null, Q.pickVideoStats([], 'inbound'), 'inbound'), '无视频统计');
  const first = Q.pickVideoStats(REPORT, 'inbound');
  assert.equal(first.has, true);
  assert.equal(Q.formatVideoLog(null, first, 'inbound', { cursor: 5 }), '接收 0.0fps 解码 0.0fps 码率 0 Kbps 1920×1080');
  const second = Q.pickVideoStats(REPORT.map((e) => (e.id === 'IT1' ? { ...e, timestamp: 11000, bytesReceived: 1251000, framesDecoded: 610, framesReceived: 600, framesDropped: 2, packetsLost: 3, jitter: 0.0042, keyFramesDecoded: 1, nackCount: 4, decoderImplementation: 'ffmpeg' } : e)), 'inbound');
  assert.equal(second.avail, 3000000);  // the transport's named pair, consistent or not
  assert.equal(Q.formatVideoLog(first, second, 'inbound', { cursor: 25 }),
    '接收 60.0fps 解码 60.0fps 码率 1.0 Mbps 1920×1080 丢弃 2 帧 丢包 3 抖动 4ms 关键帧 +1 PLI +0 NACK +4 光标 2.5次/s ffmpeg');
});

test('the sampler computes rates between ticks and survives a failing read and callback', async () => {
  let bytes = 0, frames = 0, fail = false;
  const pc = {
    connectionState: 'connected',
    getStats: async () => {
      if (fail) throw new Error('x');
      return REPORT.map((e) => (e.id === 'IT1' ? { ...e, bytesReceived: bytes, framesDecoded: frames } : e));
    },
  };
  const samples = [];
  let t = 0;
  const { Q: Q3, warnings } = load({ performance: { now: () => t } });
  const s = Q3.createStatsSampler(pc, 'inbound', (x) => { samples.push(x); if (samples.length === 2) throw new Error('page bug'); }, 40);
  s.start();
  await tick();
  assert.equal(samples.length, 1);
  assert.equal(samples[0].bitrate, 0);
  assert.equal(samples[0].rtt, null);  // the selected pair here is inconsistent; CP3 has no RTT
  assert.equal(samples[0].width, 1920);
  t = 2000; bytes = 250000; frames = 60;
  await waitFor(() => samples.length >= 2 || fail, 2000);
  assert.equal(samples.length, 2);
  assert.equal(samples[1].bitrate, 1000000);
  assert.equal(samples[1].fps, 30);
  assert.ok(warnings.some((w) => w.includes('page bug')));
  fail = true;
  await new Promise((r) => setTimeout(r, 150));  // a few failing ticks
  assert.equal(samples.length, 2);
  s.stop();
});

test('adaptive bitrate steps', () => {
  assert.equal(Q.computeLossRate({ packetsSent: 0, packetsLost: 0 }, { packetsSent: 10, packetsLost: 1 }), null);
  assert.equal(Q.computeLossRate({ packetsSent: 0, packetsLost: 5 }, { packetsSent: 100, packetsLost: 2 }), 0);
  assert.equal(Q.computeLossRate({ packetsSent: 0, packetsLost: 0 }, { packetsSent: 100, packetsLost: 500 }), 1);
  let st = Q.createAbrState(5000000);
  let r = Q.abrStep(st, 0.1, 0);
  assert.equal(r.action, 'down');
  assert.equal(r.state.bitrate, 3500000);
  r = Q.abrStep(r.state, 0.001, 1000);
  assert.equal(r.action, 'hold');
  r = Q.abrStep(r.state, 0.001, 11000);
  assert.equal(r.action, 'up');
  assert.equal(r.state.bitrate, 4000000);
  st = { ceiling: 1000000, bitrate: 300000, goodSince: null };
  assert.equal(Q.abrStep(st, 0.5, 0).action, 'hold');  // already at the floor
  assert.equal(Q.abrStep(st, null, 0).action, 'hold');
});
