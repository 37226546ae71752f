// Summarises link.sh's runs: for each, the glass-to-glass run's figures (DIR/NAME.json, the probe's
// samples DIR/NAME-latency.jsonl) inside its measured window, beside the shaper's per-second log
// of the same window (DIR/NAME-link.jsonl; "ab" is host -> viewer).
//   node link_report.js DIR NAME            one run, readable
//   node link_report.js DIR --table NAME... a markdown table, one row per link and content
//   node link_report.js DIR --timeline NAME  one run second by second: host->viewer Mbit/s, drops,
//       the queue's peak, the host's estimate (its per-second debug line, or the cuts it logged),
//       the median age of the new pictures shown and the longest gap between them
'use strict';
const fs = require('fs');

const [dir, ...rest] = process.argv.slice(2);
const table = rest[0] === '--table';
const timeline = rest[0] === '--timeline';
const names = table || timeline ? rest.slice(1) : rest;

const lines = (path) => {
  const out = [];
  let text = '';
  try { text = fs.readFileSync(path, 'utf8'); } catch { return out; }
  for (const line of text.split('\n')) {
    if (!line.trim()) continue;
    try { out.push(JSON.parse(line)); } catch { /* cut short */ }
  }
  return out;
};
const pct = (sorted, p) => sorted.length ? sorted[Math.min(sorted.length - 1, Math.ceil(p / 100 * sorted.length) - 1)] : NaN;
const sorted = (xs) => xs.slice().sort((a, b) => a - b);
// The measured window: glass_to_glass writes it as [from, to] (an older form was {from, to}).
const windowOf = (run) => (Array.isArray(run.window) ? { from: run.window[0], to: run.window[1] } : run.window);

function summarise(name) {
  const run = lines(`${dir}/${name}.json`)[0];
  if (!run) return { name, failed: true };
  const { from, to } = windowOf(run);
  // Whole seconds of the shaper's log inside the window.
  const secs = lines(`${dir}/${name}-link.jsonl`).filter((s) => s.t >= from - 500 && s.t + 1000 <= to + 500);
  const ab = secs.filter((s) => s.dir === 'ab'), ba = secs.filter((s) => s.dir === 'ba');
  const sum = (xs, k) => xs.reduce((a, s) => a + s[k], 0);
  const hist = new Array(101).fill(0);
  for (const s of ab) s.queueHist.forEach((n, i) => { hist[i] += n; });
  const histPct = (p) => {
    const total = hist.reduce((a, n) => a + n, 0);
    if (!total) return NaN;
    let seen = 0;
    for (let i = 0; i < hist.length; i++) { seen += hist[i]; if (seen >= p / 100 * total) return i; }
    return 100;
  };
  const peaks = sorted(ab.map((s) => s.peakMs));
  const offered = sum(ab, 'packets') + sum(ab, 'drops');
  // New pictures: each sample is a new bar value seen on the viewer's screen.
  const shown = lines(`${dir}/${name}-latency.jsonl`).map((s) => s.presented).filter((t) => t >= from && t < to).sort((a, b) => a - b);
  const edges = [from, ...shown, to];
  let stalls = 0, stalledMs = 0, longest = 0;
  for (let i = 1; i < edges.length; i++) {
    const gap = edges[i] - edges[i - 1];
    longest = Math.max(longest, gap);
    if (gap > 200) { stalls++; stalledMs += gap; }
  }
  // Enter -> first picture: VNC's from its first sample (the probe runs before its viewer starts);
  // Molvex's from its viewer's log line (the probe starts only once the window is full screen).
  let enterToFirst = run.codeToFirstFrameMs;
  if (run.peer !== 'vnc') {
    enterToFirst = run.codeToFirstLoggedMs ?? NaN;
    if (!Number.isFinite(enterToFirst)) {
      const all = lines(`${dir}/${name}-latency.jsonl`).map((s) => s.presented);
      const codeMs = Math.min(...all) - run.codeToFirstFrameMs;
      let text = '';
      try { text = fs.readFileSync(`${dir}/${name}-viewer.log`, 'utf8'); } catch { /* none */ }
      for (const m of text.matchAll(/^(\S+Z) \S+ .*第一帧已上屏/gm)) {
        const at = Date.parse(m[1]);
        if (at >= codeMs - 1000) { enterToFirst = at - codeMs; break; }
      }
    }
  }
  // Enter -> the first picture no older than the one-way delay + 30 ms, from the viewer's own record
  // of every picture (the probe outside starts only once the window is full screen); and what the
  // link dropped before the measured window (the first seconds).
  const probeSamples = lines(`${dir}/${name}-latency.jsonl`).map((s) => s.presented);
  const codeMs = probeSamples.length ? Math.min(...probeSamples) - run.codeToFirstFrameMs : NaN;
  const current = (run.oneWayMs ?? 0) + 30;
  const firstCurrent = lines(`${dir}/${name}-inside.jsonl`)
    .filter((s) => s.capture > 0 && s.presented - s.capture <= current).map((s) => s.presented).sort((a, b) => a - b)[0];
  const before = lines(`${dir}/${name}-link.jsonl`).filter((s) => s.dir === 'ab' && s.t + 1000 <= from);
  return {
    firstCurrentMs: Number.isFinite(codeMs) && firstCurrent ? firstCurrent - codeMs : NaN,
    dropsBefore: sum(before, 'drops'), peakBeforeMs: before.length ? Math.max(...before.map((s) => s.peakMs)) : NaN,
    name, link: run.link, content: run.content, peer: run.peer, preset: run.peer === 'vnc' ? 'vnc' : run.preset,
    seconds: ab.length,
    mbit: ab.length ? +(sum(ab, 'bytes') * 8 / 1e6 / ab.length).toFixed(2) : NaN,
    mbitBack: ba.length ? +(sum(ba, 'bytes') * 8 / 1e6 / ba.length).toFixed(2) : NaN,
    peakMedianMs: pct(peaks, 50), peakMaxMs: peaks.length ? peaks[peaks.length - 1] : NaN,
    queueMedianMs: histPct(50), queueP95Ms: histPct(95),
    drops: sum(ab, 'drops'), dropPct: offered ? +(100 * sum(ab, 'drops') / offered).toFixed(2) : NaN,
    lost: sum(ab, 'lost'), dropsBack: sum(ba, 'drops'),
    stalls, stalledMs, longestGapMs: longest,
    median: run.median, p99: run.p99, fps: run.fps,
    enterToFirst,
    load: `${run.loadBefore} / ${run.loadAfter}`,
  };
}

const mbpsOf = (text) => {
  const m = /([\d.]+) (K|M)bps/.exec(text);
  return m ? Number(m[1]) * (m[2] === 'M' ? 1 : 0.001) : NaN;
};
function printTimeline(name) {
  const run = lines(`${dir}/${name}.json`)[0];
  if (!run) { console.log(`   ${name}: no figures`); return; }
  const { from, to } = windowOf(run);
  const ab = lines(`${dir}/${name}-link.jsonl`).filter((s) => s.dir === 'ab');
  const changes = lines(`${dir}/${name}-link.jsonl`).filter((s) => s.rateKbit);
  const shown = lines(`${dir}/${name}-latency.jsonl`).filter((s) => s.presented >= from && s.presented < to)
    .sort((a, b) => a.presented - b.presented);
  // The host's estimate: its per-second line, else the cuts it logged.
  let hostText = '';
  try { hostText = fs.readFileSync(`${dir}/${name}-host.log`, 'utf8'); } catch { /* none */ }
  const estimates = [];
  for (const m of hostText.matchAll(/^(\S+Z) .*?(?:链路 估计|链路估计降到) (\S+ [KM]bps)/gm)) {
    estimates.push({ t: Date.parse(m[1]), mbps: mbpsOf(m[2]) });
  }
  console.log(`   timeline of ${name} (s from the measurement's start; link changes at ` +
    `${changes.map((c) => `${((c.t - from) / 1000).toFixed(1)} s to ${c.rateKbit / 1000} Mbit/s`).join(', ') || 'none'})`);
  console.log('   s  | Mbit/s | drops | queue peak ms | estimate Mbit/s | age median ms | longest gap ms');
  for (let t = from; t + 1000 <= to; t += 1000) {
    const sec = ab.filter((s) => s.t >= t - 500 && s.t < t + 500);
    const bytes = sec.reduce((a, s) => a + s.bytes, 0);
    const est = estimates.filter((e) => e.t >= t && e.t < t + 1000).map((e) => e.mbps);
    const inSec = shown.filter((s) => s.presented >= t && s.presented < t + 1000);
    const ages = sorted(inSec.filter((s) => s.capture > 0).map((s) => s.presented - s.capture));
    const before = shown.filter((s) => s.presented < t).pop();
    const edges = [before ? before.presented : t, ...inSec.map((s) => s.presented)];
    const next = shown.find((s) => s.presented >= t + 1000);
    edges.push(next ? Math.min(next.presented, to) : Math.min(t + 1000, to));
    let gap = 0;
    for (let i = 1; i < edges.length; i++) gap = Math.max(gap, edges[i] - edges[i - 1]);
    console.log(`   ${String((t - from) / 1000).padStart(2)} | ${f(bytes * 8 / 1e6, 2).padStart(6)} | ` +
      `${String(sec.reduce((a, s) => a + s.drops, 0)).padStart(5)} | ${f(sec.length ? Math.max(...sec.map((s) => s.peakMs)) : NaN).padStart(13)} | ` +
      `${(est.length ? est.map((e) => e.toFixed(1)).join(' ') : '-').padStart(15)} | ${f(pct(ages, 50)).padStart(13)} | ${String(gap).padStart(14)}`);
  }
}

const f = (v, d = 0) => (Number.isFinite(v) ? v.toFixed(d) : '-');
if (timeline) {
  for (const n of names) printTimeline(n);
} else if (!table) {
  for (const n of names) {
    const r = summarise(n);
    if (r.failed) { console.log(`   ${n}: no figures (see ${dir}/${n}.err)`); continue; }
    console.log(`   link host->viewer ${f(r.mbit, 2)} Mbit/s (back ${f(r.mbitBack, 2)}), queue peak per second median ` +
      `${f(r.peakMedianMs)} max ${f(r.peakMaxMs)} ms, queue over packets median ${f(r.queueMedianMs)} p95 ${f(r.queueP95Ms)} ms, ` +
      `drops ${r.drops} (${f(r.dropPct, 2)} %; random losses ${r.lost}; back ${r.dropsBack}) over ${r.seconds} s`);
    console.log(`   new picture median ${f(r.median)} p99 ${f(r.p99)} ms, ${f(r.fps, 1)} fps, stalls ${r.stalls} ` +
      `(${r.stalledMs} ms, longest gap ${r.longestGapMs} ms), Enter -> first picture ${f(r.enterToFirst)} ms, ` +
      `first current picture ${f(r.firstCurrentMs)} ms; before the window: drops ${r.dropsBefore}, queue peak ${f(r.peakBeforeMs)} ms`);
    console.log('   ' + JSON.stringify(r));
  }
} else {
  const rows = names.map(summarise);
  console.log('| link | content | peer | link use Mbit/s | queue peak/s median, max ms | queue median ms | drops % | stalls (ms) | new picture median / p99 ms | fps | Enter → first ms | Enter → first current ms | drops before window | load before / after |');
  console.log('|---|---|---|---|---|---|---|---|---|---|---|---|---|---|');
  for (const r of rows) {
    if (r.failed) { console.log(`| ${r.name} | | failed | | | | | | | | | | | |`); continue; }
    console.log(`| ${r.link} | ${r.content} | ${r.preset} | ${f(r.mbit, 2)} | ${f(r.peakMedianMs)}, ${f(r.peakMaxMs)} | ` +
      `${f(r.queueMedianMs)} | ${f(r.dropPct, 2)} | ${r.stalls} (${r.stalledMs}) | ${f(r.median)} / ${f(r.p99)} | ` +
      `${f(r.fps, 1)} | ${f(r.enterToFirst)} | ${f(r.firstCurrentMs)} | ${r.dropsBefore} | ${r.load} |`);
  }
}
