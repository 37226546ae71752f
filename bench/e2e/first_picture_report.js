// Summarises a run of first_picture.sh: per connect, from the moment Enter was pressed on the code,
// the first picture the probe read on the viewer's screen and its age, the first current picture
// (no older than the limit), the pictures of the second after it, and the steps in between from
// both programs' logs; then median and p90 over the connects, one JSON line, and a RESULT line with
// the two figures that matter (Enter to the first current picture, and that picture's age).
// With the host's frame trace and the viewer's latency samples, the first picture shown and the
// first current one are also followed step by step, from the bar drawn on the host's screen to the
// viewer's screen (frame_stages.js), in ms after Enter.
//   node first_picture_report.js CONNECTS-FILE HOST-LOG CURRENT-MS PRESET [CONTENT] [HOST-TRACE]
'use strict';
const fs = require('fs');
const frameStages = require('./frame_stages.js');

const [connectsFile, hostLog, currentMsText, preset, content = '', hostTraceFile = ''] = process.argv.slice(2);
const hostTrace = frameStages.readLines(hostTraceFile);
// The instants of a picture's way, in order, as frame_stages.js names them.
const wayKeys = ['bar', 'grabStart', 'grabEnd', 'encStart', 'encEnd', 'sendFirst', 'sendLast', 'recvLast', 'assembled',
  'decodeStart', 'decoded', 'taken', 'convEnd', 'paintStart', 'paintEnd', 'presented', 'seen'];
const wayNames = ['bar', 'grab', 'grabbed', 'enc', 'encoded', 'send', 'sent', 'received', 'assembled', 'dec',
  'decoded', 'render', 'converted', 'paint', 'painted', 'presented', 'seen'];
const currentMs = Number(currentMsText);
const readText = (path) => { try { return fs.readFileSync(path, 'utf8'); } catch { return ''; } };
const hostText = readText(hostLog);

const sorted = (xs) => xs.filter((x) => !Number.isNaN(x)).sort((a, b) => a - b);
// Nearest-rank percentile.
const pct = (xs, p) => { const s = sorted(xs); return s.length ? s[Math.min(s.length - 1, Math.ceil(p / 100 * s.length) - 1)] : NaN; };
const f = (v) => (Number.isFinite(v) ? String(Math.round(v)) : v === Infinity ? 'none' : '-');

// The first log line of a step at or after the code and within 60 s of it, in ms after the code.
const lineRe = (tag) => new RegExp(`^(\\S+Z) \\S+ ${tag}`, 'gm');
const stepAfter = (text, re, from) => {
  for (const m of text.matchAll(re)) {
    const at = Date.parse(m[1]);
    if (at >= from && at < from + 60000) return at - from;
  }
  return NaN;
};
// In the order they happen; [which log, name, pattern].
const stepDefs = [
  ['host', 'hostVerified', '\\[session\\] 被控会话已建立'],
  ['viewer', 'viewerVerified', '\\[session\\] 控制端认证通过'],
  ['host', 'captureOpen', '\\[host\\] 会话 \\S+ 控制端'],
  ['host', 'offerSent', '\\[host\\] 已发送 offer'],
  ['viewer', 'answerSent', '\\[viewer\\] 原生控制端已发送 answer'],
  ['host', 'answerSet', '\\[host\\] 已设置 answer'],
  ['host', 'hostConnected', '\\[host\\] connectionState connected'],
  ['viewer', 'viewerConnected', '\\[native\\] 原生控制端已建立'],
  ['host', 'firstFrameSent', '\\[host\\] 开始发送画面'],
  ['viewer', 'sizeKnown', '\\[viewer\\] 画面尺寸'],
  ['viewer', 'firstDecoded', '\\[viewer\\] 第一帧已解码'],
  ['viewer', 'firstPresented', '\\[viewer\\] 第一帧已上屏'],
  ['viewer', 'pageVisible', '\\[viewer\\] 页面布局 .* visible=true'],
];

const rows = [];
for (const line of readText(connectsFile).split('\n')) {
  const [index, codeText, sentText, samplesFile, viewerLog, insideFile] = line.trim().split(/\s+/);
  if (!viewerLog) continue;
  const code = Number(codeText);
  const samples = [];
  for (const l of readText(samplesFile).split('\n')) {
    if (!l.trim()) continue;
    try { samples.push(JSON.parse(l)); } catch { /* a line cut short when the probe stopped */ }
  }
  const shown = samples.filter((s) => s.presented >= code).sort((a, b) => a.presented - b.presented);
  const age = (s) => s.presented - s.capture;
  const first = shown[0];
  const current = shown.find((s) => age(s) <= currentMs);
  // The first picture grabbed after Enter at all, current or not.
  const grabbedAfter = shown.find((s) => s.capture >= code);
  const following = current ? shown.filter((s) => s.presented > current.presented && s.presented <= current.presented + 1000) : [];
  const viewerText = readText(viewerLog);
  const steps = {};
  for (const [which, name, re] of stepDefs) steps[name] = stepAfter(which === 'host' ? hostText : viewerText, lineRe(re), code);
  // The host's own account of its first picture (debug lines): the grab relative to the connection,
  // encoded, its size and the time from encoded to sent (pacing).
  const hostFirst = {};
  for (const m of hostText.matchAll(/^(\S+Z) \S+ \[video\] 连接后首帧：抓屏 ([+-]?\d+)ms（相对连接），编码完 (\d+)ms/gm)) {
    if (Date.parse(m[1]) >= code && Date.parse(m[1]) < code + 60000) {
      Object.assign(hostFirst, { grabMs: Number(m[2]), encodedMs: Number(m[3]) });
      break;
    }
  }
  for (const m of hostText.matchAll(/^(\S+Z) \S+ \[host\] 首帧 (\d+) 字节 (\d+) 包，编码完到发完 (\d+)ms/gm)) {
    if (Date.parse(m[1]) >= code && Date.parse(m[1]) < code + 60000) {
      Object.assign(hostFirst, { bytes: Number(m[2]), packets: Number(m[3]), sendMs: Number(m[4]) });
      break;
    }
  }
  // The two pictures step by step, in ms after Enter (none where a part could not be joined).
  const way = {};
  if (insideFile && insideFile !== '-' && hostTrace.length) {
    const joined = frameStages.joinStages(shown, frameStages.readLines(insideFile), hostTrace);
    const at = (s) => {
      const row = s && joined.find((r) => r.at.bar === s.capture && r.at.seen === s.presented);
      return row ? Object.fromEntries(wayKeys.map((k) => [k, Number.isFinite(row.at[k]) ? row.at[k] - code : NaN])) : null;
    };
    way.first = at(first);
    way.current = at(current);
  }
  rows.push({
    way,
    hostFirst,
    connect: Number(index),
    enterKeyToolMs: Number(sentText) - code,
    firstShownMs: first ? first.presented - code : NaN,
    firstShownAgeMs: first ? age(first) : NaN,
    firstGrabbedAfterCodeMs: grabbedAfter ? grabbedAfter.presented - code : NaN,
    firstCurrentMs: current ? current.presented - code : NaN,
    firstCurrentAgeMs: current ? age(current) : NaN,
    picturesBeforeCurrent: current ? shown.indexOf(current) : shown.length,
    nextSecondAgeMedianMs: pct(following.map(age), 50),
    nextSecondAgeMaxMs: following.length ? Math.max(...following.map(age)) : NaN,
    steps,
  });
}

console.log(`== ${preset}${content ? `, ${content}` : ''}: ${rows.length} connects; ms after Enter on the code (xdotool pressed it within the ` +
  'enter ms shown); a picture is current when it is at most ' + `${currentMs} ms old on the screen`);
console.log('  #  enter  first(age)        grabbed-after  current(age)  before  next-1s-age med/max  |  steps');
for (const r of rows) {
  const steps = Object.entries(r.steps).map(([k, v]) => `${k} ${f(v)}`).join(' ');
  console.log(`${String(r.connect).padStart(3)}  ${f(r.enterKeyToolMs).padStart(5)}  ` +
    `${`${f(r.firstShownMs)}(${f(r.firstShownAgeMs)})`.padEnd(16)}  ${f(r.firstGrabbedAfterCodeMs).padStart(13)}  ` +
    `${`${f(r.firstCurrentMs)}(${f(r.firstCurrentAgeMs)})`.padEnd(12)}  ${String(r.picturesBeforeCurrent).padStart(6)}  ` +
    `${`${f(r.nextSecondAgeMedianMs)}/${f(r.nextSecondAgeMaxMs)}`.padStart(19)}  |  ${steps}`);
  for (const [which, w] of Object.entries(r.way)) {
    if (!w) continue;
    console.log(`       ${which === 'first' ? 'first shown' : 'first current'}, ms after Enter: ` +
      wayKeys.map((k, i) => `${wayNames[i]} ${f(w[k])}`).join(' '));
  }
  const h = r.hostFirst;
  if (h.encodedMs !== undefined || h.bytes !== undefined) {
    console.log(`       host's first picture after connecting: grabbed ${f(h.grabMs)} ms, encoded ${f(h.encodedMs)} ms ` +
      `after the connection; ${f(h.bytes)} bytes in ${f(h.packets)} packets, sent ${f(h.sendMs)} ms after encoded`);
  }
}
// A connect without the picture counts as the slowest.
const summary = (key) => {
  const xs = rows.map((r) => (Number.isFinite(r[key]) ? r[key] : Infinity));
  return { median: pct(xs, 50), p90: pct(xs, 90) };
};
const s = {
  preset,
  content,
  connects: rows.length,
  currentLimitMs: currentMs,
  missingCurrent: rows.filter((r) => !Number.isFinite(r.firstCurrentMs)).length,
  firstShownMs: summary('firstShownMs'),
  firstShownAgeMs: summary('firstShownAgeMs'),
  firstCurrentMs: summary('firstCurrentMs'),
  firstCurrentAgeMs: summary('firstCurrentAgeMs'),
  nextSecondAgeMedianMs: summary('nextSecondAgeMedianMs'),
  stepMediansMs: Object.fromEntries(stepDefs.map(([, name]) => [name, pct(rows.map((r) => r.steps[name]), 50)])),
  // The first current picture's way, median per instant over the connects.
  currentWayMediansMs: Object.fromEntries(wayKeys.map((k) => [k, pct(rows.map((r) => (r.way.current ? r.way.current[k] : NaN)), 50)])),
};
console.log(`   first picture shown: median ${f(s.firstShownMs.median)} ms, p90 ${f(s.firstShownMs.p90)} ms; its age ` +
  `median ${f(s.firstShownAgeMs.median)} ms, p90 ${f(s.firstShownAgeMs.p90)} ms`);
console.log(`   first current picture: median ${f(s.firstCurrentMs.median)} ms, p90 ${f(s.firstCurrentMs.p90)} ms` +
  (s.missingCurrent ? ` (${s.missingCurrent} connects without one, counted as missing)` : ''));
console.log(`   age in the second after it: median of medians ${f(s.nextSecondAgeMedianMs.median)} ms`);
console.log('   step medians: ' + Object.entries(s.stepMediansMs).map(([k, v]) => `${k} ${f(v)}`).join('  '));
if (rows.some((r) => r.way.current)) {
  console.log('   first current picture, medians ms after Enter: ' +
    wayKeys.map((k, i) => `${wayNames[i]} ${f(s.currentWayMediansMs[k])}`).join('  '));
}
console.log('   ' + JSON.stringify(s));
console.log(`RESULT ${(content || preset).padEnd(6)} Enter → first current picture on screen median ` +
  `${f(s.firstCurrentMs.median)} ms (p90 ${f(s.firstCurrentMs.p90)}), its age median ${f(s.firstCurrentAgeMs.median)} ms ` +
  `(p90 ${f(s.firstCurrentAgeMs.p90)}); first picture shown median ${f(s.firstShownMs.median)} ms, age ` +
  `${f(s.firstShownAgeMs.median)} ms (p90 ${f(s.firstShownAgeMs.p90)}); ${s.connects} connects` +
  (s.missingCurrent ? `, ${s.missingCurrent} without a current picture` : ''));
