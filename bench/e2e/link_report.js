// Summarises link.sh's runs: for each, the glass-to-glass run's figures (DIR/NAME.json, the probe's
// samples DIR/NAME-latency.jsonl) inside its measured window, beside the shaper's per-second log
// of the same window (DIR/NAME-link.jsonl; "ab" is host -> viewer).
//   node link_report.js DIR NAME            one run, readable
//   node link_report.js DIR --table NAME... a markdown table, one row per link and content
'use strict';
const fs = require('fs');

const [dir, ...rest] = process.argv.slice(2);
const table = rest[0] === '--table';
const names = table ? rest.slice(1) : rest;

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

function summarise(name) {
  const run = lines(`${dir}/${name}.json`)[0];
  if (!run) return { name, failed: true };
  const from = run.window.from, to = run.window.to;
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
  return {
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

const f = (v, d = 0) => (Number.isFinite(v) ? v.toFixed(d) : '-');
if (!table) {
  for (const n of names) {
    const r = summarise(n);
    if (r.failed) { console.log(`   ${n}: no figures (see ${dir}/${n}.err)`); continue; }
    console.log(`   link host->viewer ${f(r.mbit, 2)} Mbit/s (back ${f(r.mbitBack, 2)}), queue peak per second median ` +
      `${f(r.peakMedianMs)} max ${f(r.peakMaxMs)} ms, queue over packets median ${f(r.queueMedianMs)} p95 ${f(r.queueP95Ms)} ms, ` +
      `drops ${r.drops} (${f(r.dropPct, 2)} %; random losses ${r.lost}; back ${r.dropsBack}) over ${r.seconds} s`);
    console.log(`   new picture median ${f(r.median)} p99 ${f(r.p99)} ms, ${f(r.fps, 1)} fps, stalls ${r.stalls} ` +
      `(${r.stalledMs} ms, longest gap ${r.longestGapMs} ms), Enter -> first picture ${f(r.enterToFirst)} ms`);
    console.log('   ' + JSON.stringify(r));
  }
} else {
  const rows = names.map(summarise);
  console.log('| link | content | peer | link use Mbit/s | queue peak/s median, max ms | queue median ms | drops % | stalls (ms) | new picture median / p99 ms | fps | Enter → first ms | load before / after |');
  console.log('|---|---|---|---|---|---|---|---|---|---|---|---|');
  for (const r of rows) {
    if (r.failed) { console.log(`| ${r.name} | | failed | | | | | | | | | |`); continue; }
    console.log(`| ${r.link} | ${r.content} | ${r.preset} | ${f(r.mbit, 2)} | ${f(r.peakMedianMs)}, ${f(r.peakMaxMs)} | ` +
      `${f(r.queueMedianMs)} | ${f(r.dropPct, 2)} | ${r.stalls} (${r.stalledMs}) | ${f(r.median)} / ${f(r.p99)} | ` +
      `${f(r.fps, 1)} | ${f(r.enterToFirst)} | ${r.load} |`);
  }
}
