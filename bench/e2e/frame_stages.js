// A frame's way from the host's screen to the viewer's, stage by stage, for the frames seen from
// outside: each picture the outside probe saw (the bar's value, and when it first showed on the
// viewer's screen) is joined to the viewer's own record of the same picture (its latency sample, by
// the bar's value, with the finer steps and the frame's RTP timestamp) and to the host's frame trace
// (MOLVEX_FRAME_TRACE: the grab, the encode and the packets sent, by that timestamp). The stages add
// up to the whole latency. What matters for the tail is not each stage's own median but where the
// slowest frames spent their time, so the frames at or above the 99th percentile are summed up
// apart and set against the median frame.
//   const { joinStages, summarise, printSummary } = require('./frame_stages.js');
//   node frame_stages.js OUTSIDE.jsonl INSIDE.jsonl HOST-TRACE.jsonl [FROM-MS TO-MS]
'use strict';
const fs = require('fs');

// The stages in order: [key, name, from, to] over a frame's instants (ms). `bar` is the bar's value
// (the wall clock when the host's screen showed it), `seen` when the outside probe saw it.
const STAGES = [
  ['capture', 'bar drawn->grab', 'bar', 'grabStart'],
  ['grab', 'grab+convert', 'grabStart', 'grabEnd'],
  ['handOver', '->encoder', 'grabEnd', 'encStart'],
  ['encode', 'encode', 'encStart', 'encEnd'],
  ['queue', '->first packet', 'encEnd', 'sendFirst'],
  ['send', 'packets out', 'sendFirst', 'sendLast'],
  ['network', 'network', 'sendLast', 'recvLast'],
  ['assemble', 'assemble', 'recvLast', 'assembled'],
  ['decodeWait', '->decoder', 'assembled', 'decodeStart'],
  ['decode', 'decode', 'decodeStart', 'decoded'],
  ['renderWait', '->render thread', 'decoded', 'taken'],
  ['convert', 'convert', 'taken', 'convEnd'],
  ['mainWait', '->main thread paint', 'convEnd', 'paintStart'],
  ['paint', 'paint', 'paintStart', 'paintEnd'],
  ['present', '->presented', 'paintEnd', 'presented'],
  ['screen', '->seen on screen', 'presented', 'seen'],
];

function readLines(path) {
  const out = [];
  let text = '';
  try { text = path ? fs.readFileSync(path, 'utf8') : ''; } catch { return out; }
  for (const line of text.split('\n')) {
    if (!line.trim()) continue;
    try { out.push(JSON.parse(line)); } catch { /* a line cut short by the end of the run */ }
  }
  return out;
}

// The host's trace, indexed: grabs by capture instant, encodes by RTP timestamp, sends by RTP
// timestamp. Times in the trace are wall-clock µs; returned in ms.
function indexHostTrace(lines) {
  const grabs = lines.filter((l) => l.e === 'grab').sort((a, b) => a.cap - b.cap);
  const streams = lines.filter((l) => l.e === 'rtp').sort((a, b) => a.start - b.start);
  const sends = new Map();
  for (const l of lines) if (l.e === 'send') sends.set(l.ts >>> 0, l);
  // The grab whose capture instant is this one (the encoder's is whole µs from its epoch: ±2 µs).
  const grabAt = (cap) => {
    let lo = 0, hi = grabs.length - 1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (grabs[mid].cap < cap - 2) lo = mid + 1; else if (grabs[mid].cap > cap + 2) hi = mid - 1; else return grabs[mid];
    }
    return null;
  };
  const encs = new Map();
  for (const l of lines) {
    if (l.e !== 'enc') continue;
    let stream = null;
    for (const s of streams) if (s.start <= l.cap) stream = s;
    if (!stream) continue;
    const ts = (stream.base + Math.floor((l.cap - stream.start) * 9 / 100)) >>> 0;
    encs.set(ts, l);
  }
  const near = (map, ts) => map.get(ts >>> 0) || map.get((ts + 1) >>> 0) || map.get((ts - 1) >>> 0) || null;
  return { hasAny: lines.length > 0, grabAt, enc: (ts) => near(encs, ts), send: (ts) => near(sends, ts) };
}

// One row per picture seen outside (within [from, to) of its sighting when given), with the
// instants of every part that could be joined.
function joinStages(outside, inside, hostLines, from = -Infinity, to = Infinity) {
  const host = indexHostTrace(hostLines);
  const byBar = new Map();
  for (const s of inside) if (s.capture > 0 && !byBar.has(s.capture)) byBar.set(s.capture, s);
  const rows = [];
  for (const o of outside) {
    if (!(o.capture > 0) || o.presented < from || o.presented >= to) continue;
    const t = { bar: o.capture, seen: o.presented };
    const s = byBar.get(o.capture);
    const st = s && s.steps;
    if (st) {
      Object.assign(t, { recvLast: st.recvLast, assembled: st.assembled, decodeStart: st.decodeStart,
        decoded: st.decoded, taken: st.taken, convEnd: st.convEnd, paintStart: st.paintStart,
        paintEnd: st.paintEnd, presented: st.presented });
      const send = host.send(st.ts), enc = host.enc(st.ts);
      if (send) Object.assign(t, { sendFirst: send.first / 1000, sendLast: send.last / 1000, packets: send.packets,
        bytes: send.bytes });
      if (enc) {
        // Given out (to the sender's queue) inside the encode call: the sender may start before it returns.
        Object.assign(t, { encStart: enc.start / 1000, encEnd: (enc.out || enc.end) / 1000, key: enc.key });
        const grab = host.grabAt(enc.cap);
        if (grab) Object.assign(t, { grabStart: grab.cap / 1000, grabEnd: grab.end / 1000,
          reportRead: grab.rep ? grab.rep / 1000 : undefined, capAllowed: grab.allow / 1000,
          serverMs: grab.server_us / 1000, rects: grab.rects });
      }
    } else if (s) {
      // An older viewer: its four instants only.
      Object.assign(t, { assembled: s.assembled, decoded: s.decoded, presented: s.presented });
    }
    const row = { total: t.seen - t.bar, at: t, stages: {} };
    for (const [key, , a, b] of STAGES) {
      if (Number.isFinite(t[a]) && Number.isFinite(t[b]) && t[a] > 0 && t[b] > 0) row.stages[key] = t[b] - t[a];
    }
    rows.push(row);
  }
  return rows;
}

const sorted = (xs) => xs.filter(Number.isFinite).sort((a, b) => a - b);
const pct = (v, p) => (v.length ? v[Math.min(v.length - 1, Math.max(0, Math.ceil(p / 100 * v.length) - 1))] : NaN);
const median = (xs) => pct(sorted(xs), 50);
const mean = (xs) => { const v = xs.filter(Number.isFinite); return v.length ? v.reduce((a, b) => a + b, 0) / v.length : NaN; };

// The frames at or above the 99th percentile of the whole latency against all frames: per stage
// the median and mean over all, over the slow ones, and the slow frames' mean excess over the
// median frame, largest first. Rows may pool several runs (each run's own p99 threshold then
// applies when `threshold` is given per row as row.p99).
function summarise(rows) {
  const totals = sorted(rows.map((r) => r.total));
  const p99 = pct(totals, 99);
  const slow = rows.filter((r) => r.total >= (Number.isFinite(r.p99) ? r.p99 : p99));
  const stages = {};
  for (const [key, name] of STAGES) {
    const all = rows.map((r) => r.stages[key]), tail = slow.map((r) => r.stages[key]);
    const known = tail.filter(Number.isFinite).length;
    stages[key] = { name, median: median(all), mean: mean(all), p99: pct(sorted(all), 99),
      slowMedian: median(tail), slowMean: mean(tail), slowKnown: known };
    stages[key].excess = stages[key].slowMean - stages[key].median;
  }
  const joined = rows.filter((r) => Number.isFinite(r.stages.encode)).length;
  return { frames: rows.length, joinedToHost: joined, median: pct(totals, 50), p99, slowFrames: slow.length,
    slowTotalMean: mean(slow.map((r) => r.total)), stages,
    slowest: slow.sort((a, b) => b.total - a.total).slice(0, 12) };
}

const f = (v, d = 1) => (Number.isFinite(v) ? v.toFixed(d) : '-');

function printSummary(s, indent = '   ', out = console.log) {
  out(`${indent}frame stages (${s.frames} frames seen, ${s.joinedToHost} joined to the host's trace): ` +
    `median ${f(s.median)} ms, p99 ${f(s.p99)} ms; the ${s.slowFrames} frames at or above p99 ` +
    `(mean ${f(s.slowTotalMean)} ms), per stage ms (all frames median | p99 frames mean, excess over the median):`);
  const parts = STAGES.map(([key]) => [key, s.stages[key]]).filter(([, v]) => Number.isFinite(v.median));
  out(indent + '   ' + parts.map(([, v]) => `${v.name} ${f(v.median)}|${f(v.slowMean)}`).join('  '));
  const top = parts.filter(([, v]) => Number.isFinite(v.excess)).sort((a, b) => b[1].excess - a[1].excess).slice(0, 5);
  out(`${indent}   most of the tail: ` + top.map(([, v]) => `${v.name} +${f(v.excess)}`).join(', '));
  out(`${indent}   slowest frames (total: stages ms; "k" a key frame):`);
  for (const r of s.slowest.slice(0, 6)) {
    out(`${indent}     ${f(r.total, 0)}${r.at.key ? 'k' : ''}: ` + STAGES.filter(([k]) => Number.isFinite(r.stages[k]))
      .map(([k]) => `${k} ${f(r.stages[k])}`).join(' ') +
      (Number.isFinite(r.at.bytes) ? ` (${r.at.bytes} B)` : ''));
  }
}

module.exports = { STAGES, readLines, joinStages, summarise, printSummary };

if (require.main === module) {
  const [outsideFile, insideFile, hostFile, fromMs, toMs] = process.argv.slice(2);
  const rows = joinStages(readLines(outsideFile), readLines(insideFile), readLines(hostFile),
    fromMs ? Number(fromMs) : -Infinity, toMs ? Number(toMs) : Infinity);
  const s = summarise(rows);
  printSummary(s, '');
  console.log(JSON.stringify({ frames: s.frames, joined: s.joinedToHost, median: s.median, p99: s.p99,
    stages: Object.fromEntries(Object.entries(s.stages).map(([k, v]) => [k, { median: v.median, slowMean: v.slowMean }])) }));
}
