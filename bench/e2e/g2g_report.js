// Summarises one preset's run of glass_to_glass.sh: the viewer's latency samples (one JSON object a
// line: capture, recv, assembled, decoded, presented in wall-clock ms) inside the measured window,
// and the process figures the script read from /proc. Prints a readable block and one JSON line.
'use strict';
const fs = require('fs');

const [file, preset, t0s, t1s, codeMs, firstLine, hostCpu, hostRss, hostHwm, viewerCpu, viewerRss, viewerHwm,
  webCpu, webRss, hostLog, barFile, viewerWindow, viewerLog, codeSentMs, hostMemKb, otherCpu, memGroupsKb,
  probe, insideFile, traceFile] = process.argv.slice(2);
const frameStages = require('./frame_stages.js');
// CPU % of the host's web processes, the host's X server and the viewer's X server.
const [hostWebCpu, hostXCpu, viewerXCpu] = (otherCpu || '').trim().split(/\s+/).map(Number);
const t0 = Number(t0s), t1 = Number(t1s);

function readSamples(path) {
  const out = [];
  for (const line of (path && fs.existsSync(path) ? fs.readFileSync(path, 'utf8') : '').split('\n')) {
    if (!line.trim()) continue;
    try { out.push(JSON.parse(line)); } catch { /* a line cut short by the end of the run */ }
  }
  return out;
}
const all = readSamples(file);
const inWindow = all.filter((s) => s.presented >= t0 && s.presented < t1);
const read = inWindow.filter((s) => s.capture > 0);

// Nearest-rank percentile of a sorted array.
const pct = (sorted, p) => sorted.length ? sorted[Math.min(sorted.length - 1, Math.ceil(p / 100 * sorted.length) - 1)] : NaN;
const sorted = (xs) => xs.slice().sort((a, b) => a - b);
const median = (xs) => pct(sorted(xs), 50);

const lat = sorted(read.map((s) => s.presented - s.capture));
// The same over time: every millisecond of the window, how old the picture on screen was (the
// last one presented by then), so a picture that stays up while nothing new comes counts for as
// long as it stays, growing older, where the figures per frame count it once. Milliseconds under
// a picture whose bar was not read are left out and counted.
function agesOverTime() {
  const shown = all.filter((s) => s.presented < t1).sort((a, b) => a.presented - b.presented);
  const ages = [];
  let unknown = 0, i = -1;
  for (let t = t0; t < t1; t++) {
    while (i + 1 < shown.length && shown[i + 1].presented <= t) i++;
    if (i < 0 || !(shown[i].capture > 0)) { unknown++; continue; }
    ages.push(t - shown[i].capture);
  }
  const a = sorted(ages);
  return { median: pct(a, 50), p95: pct(a, 95), p99: pct(a, 99), max: a.length ? a[a.length - 1] : NaN,
    unknownMs: unknown };
}
const overTime = agesOverTime();
// The same up to the decoder's output: what the picture path delivers before presentation.
const toDecoded = sorted(read.map((s) => s.decoded - s.capture));
const seconds = (t1 - t0) / 1000;
const firstPresented = all.length ? Math.min(...all.map((s) => s.presented)) : NaN;
let firstFromLog = NaN;
const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)/.exec(firstLine || '');
if (m) firstFromLog = Date.parse(m[1]);
const first = Number.isFinite(firstPresented) ? firstPresented : firstFromLog;

// Host stage medians, when the host logged them (debug line of the RTP sender).
let hostStages = null;
try {
  const text = fs.readFileSync(hostLog, 'utf8');
  const re = /\[host\] 发送时延 抓屏→编码 中位 ([\d.]+)ms .*?编码→发出 中位 ([\d.]+)ms/g;
  const enc = [], snd = [];
  for (const mm of text.matchAll(re)) { enc.push(Number(mm[1])); snd.push(Number(mm[2])); }
  if (enc.length) hostStages = { captureToEncoded: median(enc), encodedToSent: median(snd), reports: enc.length };
} catch { /* no host log */ }
// With the outside probe, the viewer's own probe may have written its stage instants beside it
// (insideFile): each picture the outside probe saw is matched to the viewer's record of the same
// bar value, which splits its time into the viewer's stages and what came after the viewer's paint
// (the X server putting it on screen). Also for the slowest 2 % alone, to show where stalls come from.
function insideBreakdown() {
  if (!insideFile || probe !== 'outside') return null;
  const byCapture = new Map();
  for (const s of readSamples(insideFile)) if (s.capture > 0 && !byCapture.has(s.capture)) byCapture.set(s.capture, s);
  const rows = [];
  for (const o of read) {
    const s = byCapture.get(o.capture);
    if (s) rows.push({ total: o.presented - o.capture, toRecv: s.recv - s.capture, assemble: s.assembled - s.recv,
      decode: s.decoded - s.assembled, present: s.presented - s.decoded, screen: o.presented - s.presented });
  }
  if (!rows.length) return null;
  const keys = ['toRecv', 'assemble', 'decode', 'present', 'screen'];
  const medians = (rs) => Object.fromEntries(keys.map((k) => [k, median(rs.map((r) => r[k]))]));
  const slow = rows.slice().sort((a, b) => b.total - a.total).slice(0, Math.max(1, Math.ceil(rows.length / 50)));
  return { matched: rows.length, of: read.length, medians: medians(rows),
    p95: Object.fromEntries(keys.map((k) => [k, pct(sorted(rows.map((r) => r[k])), 95)])),
    slowest: { frames: slow.length, totalMedian: median(slow.map((r) => r.total)), medians: medians(slow) } };
}
const inside = insideBreakdown();
// Every frame seen from outside split into stages from the host's screen to the viewer's, with the
// host's frame trace when it wrote one; the frames at or above p99 apart (frame_stages.js).
let tail = null;
if (insideFile && probe === 'outside') {
  const rows = frameStages.joinStages(all, readSamples(insideFile), frameStages.readLines(traceFile), t0, t1);
  if (rows.length) tail = frameStages.summarise(rows);
}
// The viewer's main-thread presentation figures, when it logged them (debug line of the GL view,
// one per 5 s): medians over the reports inside the measured window.
let mainThread = null;
try {
  const text = fs.readFileSync(viewerLog, 'utf8');
  const re = /^(\S+Z) DEBUG \[native\] 呈现 ([\d.]+)s：交出 (\d+) 帧（被替换 (\d+)），上屏 (\d+)，重绘 (\d+) 次；中位\/p95 ms：交出→主线程 ([\d.]+)\/[\d.]+，→绘制 ([\d.]+)\/[\d.]+，绘制 ([\d.]+)\/[\d.]+，→画完 ([\d.]+)\/[\d.]+，整次重绘 ([\d.]+)\/([\d.]+)/gm;
  const rows = [];
  for (const mm of text.matchAll(re)) {
    const at = Date.parse(mm[1]);
    if (at < t0 || at > t1 + 5000) continue;
    rows.push(mm.slice(2).map(Number));
  }
  if (rows.length) {
    const sum = (i) => rows.reduce((a, r) => a + r[i], 0);
    const secs = sum(0);
    const med = (i) => median(rows.map((r) => r[i]));
    mainThread = {
      reports: rows.length,
      submittedPerS: +(sum(1) / secs).toFixed(1), replacedPerS: +(sum(2) / secs).toFixed(1),
      presentedPerS: +(sum(3) / secs).toFixed(1), paintsPerS: +(sum(4) / secs).toFixed(1),
      handOverMs: med(5), toRenderMs: med(6), renderMs: med(7), toPaintedMs: med(8), paintMs: med(9), paintP95Ms: med(10),
    };
  }
} catch { /* no viewer log */ }
// Code entry to the first picture, step by step: the first log line of each step after the code
// was entered, in ms from it. "visible" is the page's first layout report that lets the picture be
// drawn (debug line of the native viewer); a frame presented before it is drawn under the page's
// cards, so the first visible frame is the first one presented after it.
const stepAt = (text, re) => {
  for (const mm of text.matchAll(re)) {
    const at = Date.parse(mm[1]);
    if (at >= Number(codeMs) - 1000) return at;
  }
  return NaN;
};
const readText = (path) => { try { return fs.readFileSync(path, 'utf8'); } catch { return ''; } };
const hostText = readText(hostLog), viewerText = readText(viewerLog);
const line = (tag) => new RegExp(`^(\\S+Z) \\S+ ${tag}`, 'gm');
const steps = {
  hostVerified: stepAt(hostText, line('\\[session\\] 被控会话已建立')),
  offerSent: stepAt(hostText, line('\\[host\\] 已发送 offer')),
  answerSent: stepAt(viewerText, line('\\[viewer\\] 原生控制端已发送 answer')),
  hostConnected: stepAt(hostText, line('\\[host\\] connectionState connected')),
  firstFrameSent: stepAt(hostText, line('\\[host\\] 开始发送画面')),
  firstDecoded: stepAt(viewerText, line('\\[viewer\\] 第一帧已解码')),
  pageOffer: stepAt(viewerText, line('\\[viewer\\] log \\[viewer\\] 收到 offer')),
  visibleLayout: stepAt(viewerText, line('\\[viewer\\] 页面布局 .* visible=true')),
  firstPresented: first,
};
const firstVisible = Number.isFinite(steps.visibleLayout)
  ? Math.min(...all.map((s) => s.presented).filter((t) => t >= steps.visibleLayout), Infinity)
  : NaN;
steps.firstVisible = Number.isFinite(firstVisible) ? firstVisible : NaN;
// How old the pixels of a presented picture were when it appeared (its bar's time to its
// presentation); unknown when the bar could not be read.
const ageAt = (presentedAt) => {
  const s = all.find((x) => x.presented === presentedAt);
  return s && s.capture > 0 ? s.presented - s.capture : NaN;
};
const firstAges = { presented: ageAt(first), visible: ageAt(steps.firstVisible) };
const codeSteps = {};
for (const [k, v] of Object.entries(steps)) codeSteps[k] = Number.isFinite(v) ? v - Number(codeMs) : null;

let bar = '';
try { bar = fs.readFileSync(barFile, 'utf8').trim(); } catch { /* none */ }

const r = {
  preset,
  seconds,
  window: { from: t0, to: t1 },
  presented: inWindow.length,
  barRead: read.length,
  fps: +(inWindow.length / seconds).toFixed(1),
  sourceFramesShown: +(new Set(read.map((s) => s.capture)).size / seconds).toFixed(1),
  median: median(lat), p95: pct(lat, 95), p99: pct(lat, 99), max: lat.length ? lat[lat.length - 1] : NaN,
  ageOverTime: overTime,
  toDecoded: { median: median(toDecoded), p95: pct(toDecoded, 95), p99: pct(toDecoded, 99) },
  stages: {
    captureToReceived: median(read.map((s) => s.recv - s.capture)),
    receivedToAssembled: median(inWindow.map((s) => s.assembled - s.recv)),
    assembledToDecoded: median(inWindow.map((s) => s.decoded - s.assembled)),
    decodedToPresented: median(inWindow.map((s) => s.presented - s.decoded)),
  },
  hostStages,
  inside,
  window: [t0, t1],
  tail: tail && { frames: tail.frames, joinedToHost: tail.joinedToHost, median: tail.median, p99: tail.p99,
    stages: Object.fromEntries(Object.entries(tail.stages).map(([k, v]) => [k, { median: v.median, slowMean: v.slowMean }])) },
  mainThread,
  presentedEstimated: inWindow.filter((s) => s.est).length,
  codeToFirstFrameMs: first - Number(codeMs),
  // The viewer's own "first frame presented" line: with the probe outside started only once the
  // window is full screen, the probe's first sample comes late.
  codeToFirstLoggedMs: Number.isFinite(firstFromLog) ? firstFromLog - Number(codeMs) : null,
  codeToFirstVisibleMs: codeSteps.firstVisible,
  firstPresentedAgeMs: firstAges.presented,
  firstVisibleAgeMs: firstAges.visible,
  enterKeyToolMs: Number(codeSentMs) - Number(codeMs),
  codeSteps,
  host: { cpuPercent: Number(hostCpu), rssMB: Math.round(hostRss / 1024), peakRssMB: Math.round(hostHwm / 1024),
    webProcessesCpuPercent: hostWebCpu, ...hostMemory() },
  viewer: { cpuPercent: Number(viewerCpu), rssMB: Math.round(viewerRss / 1024), peakRssMB: Math.round(viewerHwm / 1024),
    webProcessesCpuPercent: Number(webCpu), webProcessesRssMB: Math.round(webRss / 1024) },
  displayServers: { hostCpuPercent: hostXCpu, viewerCpuPercent: viewerXCpu },
  bar,
  viewerWindow,
  probe: probe || 'viewer',
  memory: memoryGroups(),
};

// RSS, PSS and USS in MB of the host at rest, the host, its web processes, the viewer and its web
// processes (kB from the script, three figures per group).
function memoryGroups() {
  const kb = (memGroupsKb || '').trim().split(/\s+/).map(Number);
  if (kb.length < 15 || kb.some((v) => !Number.isFinite(v))) return null;
  const names = ['hostAtRest', 'host', 'hostWeb', 'viewer', 'viewerWeb'];
  const m = {};
  names.forEach((n, i) => { m[n] = { rssMB: +(kb[3 * i] / 1024).toFixed(1), pssMB: +(kb[3 * i + 1] / 1024).toFixed(1),
    ussMB: +(kb[3 * i + 2] / 1024).toFixed(1) }; });
  return m;
}

// The host's RSS by kind and at rest (kB from the script: rest, anonymous, files, shared memory,
// private, PSS), in MB.
function hostMemory() {
  const kb = (hostMemKb || '').trim().split(/\s+/).map(Number);
  if (kb.length < 6 || kb.some((v) => !Number.isFinite(v))) return {};
  const mb = (v) => Math.round(v / 1024);
  return { restRssMB: mb(kb[0]), anonMB: mb(kb[1]), filesMB: mb(kb[2]), shmemMB: mb(kb[3]), privateMB: mb(kb[4]),
    pssMB: mb(kb[5]) };
}

const f = (v) => (Number.isFinite(v) ? String(v) : '-');
console.log(`== ${preset} (${r.probe === 'outside' ? 'read from outside the viewer' : "the viewer's own probe"}): ` +
  `${r.presented} frames presented in ${seconds.toFixed(1)} s (${r.fps} fps; ` +
  `${r.sourceFramesShown} distinct source frames/s), bar read in ${r.barRead}`);
console.log(`   capture->present ms, per frame: median ${f(r.median)}  p95 ${f(r.p95)}  p99 ${f(r.p99)}  max ${f(r.max)}`);
console.log(`   age of the picture on screen, over time: median ${f(overTime.median)}  p95 ${f(overTime.p95)}  ` +
  `p99 ${f(overTime.p99)}  max ${f(overTime.max)} ms` +
  (overTime.unknownMs ? ` (${overTime.unknownMs} ms under pictures whose bar was not read left out)` : ''));
console.log(`   presented times: ${r.presentedEstimated} of ${r.presented} are estimates (est:true: no compositor ` +
  `reports presentation under Xvfb: the viewer takes the instant after its swap)`);
console.log(`   capture->decoded ms: median ${f(r.toDecoded.median)}  p95 ${f(r.toDecoded.p95)}  p99 ${f(r.toDecoded.p99)}`);
console.log(`   stage medians ms: ` +
  (hostStages ? `capture->encoded ${f(hostStages.captureToEncoded)}  encoded->sent ${f(hostStages.encodedToSent)}  ` : '') +
  `capture->received ${f(r.stages.captureToReceived)}  received->assembled ${f(r.stages.receivedToAssembled)}  ` +
  `assembled->decoded ${f(r.stages.assembledToDecoded)}  decoded->presented ${f(r.stages.decodedToPresented)}`);
if (inside) {
  const st = (m) => `capture->received ${f(m.toRecv)}  ->assembled ${f(m.assemble)}  ->decoded ${f(m.decode)}  ` +
    `->painted ${f(m.present)}  painted->seen ${f(m.screen)}`;
  console.log(`   stages of the frames seen outside (${inside.matched} of ${inside.of} matched to the viewer's own ` +
    `records), medians ms: ${st(inside.medians)}`);
  console.log(`      p95 ms: ${st(inside.p95)}`);
  console.log(`      slowest ${inside.slowest.frames} (median ${f(inside.slowest.totalMedian)} ms), medians ms: ` +
    st(inside.slowest.medians));
}
if (tail) frameStages.printSummary(tail);
if (mainThread) {
  console.log(`   viewer main thread: ${mainThread.submittedPerS} pictures/s handed over, ${mainThread.replacedPerS}/s replaced ` +
    `while waiting, ${mainThread.presentedPerS}/s presented in ${mainThread.paintsPerS} paints/s; medians ms: ` +
    `hand-over ${mainThread.handOverMs}, ->render ${mainThread.toRenderMs}, render ${mainThread.renderMs}, ` +
    `->painted ${mainThread.toPaintedMs}, whole paint ${mainThread.paintMs} (p95 ${mainThread.paintP95Ms})`);
}
console.log(`   viewer window ${viewerWindow} (the 1920x1080 picture is fitted into it)`);
console.log(`   code entered -> first frame: ${f(r.codeToFirstFrameMs)} ms (its picture ${f(r.firstPresentedAgeMs)} ms old); ` +
  `first visible (the first frame after the page let it show): ${f(r.codeToFirstVisibleMs ?? NaN)} ms, its picture ` +
  `${f(r.firstVisibleAgeMs)} ms old (xdotool sent Enter within ${f(r.enterKeyToolMs)} ms of the start)`);
console.log('   steps ms after the code: ' + Object.entries(codeSteps).map(([k, v]) => `${k} ${v ?? '-'}`).join('  '));
console.log(`   host: CPU ${r.host.cpuPercent}%  RSS ${r.host.rssMB} MB (peak ${r.host.peakRssMB} MB); ` +
  `its web processes CPU ${f(r.host.webProcessesCpuPercent)}%`);
if (r.host.anonMB !== undefined) {
  console.log(`   host memory: at rest before the session ${r.host.restRssMB} MB; now anonymous ${r.host.anonMB}, ` +
    `mapped files ${r.host.filesMB}, shared memory ${r.host.shmemMB} MB; private ${r.host.privateMB} MB, ` +
    `PSS ${r.host.pssMB} MB`);
}
console.log(`   viewer: CPU ${r.viewer.cpuPercent}%  RSS ${r.viewer.rssMB} MB (peak ${r.viewer.peakRssMB} MB); ` +
  `its web processes CPU ${r.viewer.webProcessesCpuPercent}%  RSS ${r.viewer.webProcessesRssMB} MB`);
if (r.memory) {
  console.log('   memory MB (RSS/PSS/USS): ' + Object.entries(r.memory)
    .map(([k, v]) => `${k} ${v.rssMB}/${v.pssMB}/${v.ussMB}`).join('  '));
}
console.log(`   X servers: CPU host's ${f(hostXCpu)}%, viewer's ${f(viewerXCpu)}%`);
if (bar) console.log(`   ${bar}`);
console.log('   ' + JSON.stringify(r));
