// Summarises link_typing.sh's cells: the keys (DIR/CELL/keys.jsonl, molvex_key_probe's; echo.jsonl,
// molvex_key_echo's on the host), the file (typing.json), the viewer -> host side of the shaper's
// log ("ba") and the picture's figures (link.sh's run, DIR/CELL/LINK-R-balanced.json) inside the
// run's measured window.
//   node link_typing_report.js DIR CELL            one cell, readable
//   node link_typing_report.js DIR --table CELL... a markdown table
'use strict';
const fs = require('fs');

const [dir, ...rest] = process.argv.slice(2);
const table = rest[0] === '--table';
const cells = table ? rest.slice(1) : rest;

const lines = (path) => {
  let text = '';
  try { text = fs.readFileSync(path, 'utf8'); } catch { return []; }
  const out = [];
  for (const line of text.split('\n')) {
    if (!line.trim()) continue;
    try { out.push(JSON.parse(line)); } catch { /* cut short */ }
  }
  return out;
};
const pct = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)] : NaN);
const num = (xs) => xs.slice().sort((a, b) => a - b);

function summarise(cell) {
  const [link, mode] = cell.split('-');
  const base = `${dir}/${cell}`;
  const run = lines(`${base}/${link}-R-balanced.json`)[0];
  const typing = lines(`${base}/typing.json`)[0] || {};
  const keys = lines(`${base}/keys.jsonl`);
  const echoes = new Map(lines(`${base}/echo.jsonl`).map((e) => [e.i, e.ms]));
  const seen = keys.filter((k) => k.seen != null);
  const echo = num(seen.map((k) => k.seen - k.sent));
  // The echo square counts every key it got; the probe's key n is its n-th when none was lost.
  const oneWay = num(keys.filter((k) => echoes.has(k.i)).map((k) => echoes.get(k.i) - k.sent));
  const r = {
    cell, link, mode,
    keys: keys.length, lost: keys.length - seen.length, overOneSecond: echo.filter((ms) => ms > 1000).length,
    echoMedian: pct(echo, 50), echoP95: pct(echo, 95), echoMax: echo.length ? echo[echo.length - 1] : NaN,
    toHostMedian: pct(oneWay, 50), toHostP95: pct(oneWay, 95),
    fileMiB: typing.bytes ? typing.bytes / 1048576 : NaN,
    fileSeconds: typing.savedMs && typing.startedMs ? (typing.savedMs - typing.startedMs) / 1000 : NaN,
    intact: typing.intact,
  };
  r.fileMbit = Number.isFinite(r.fileSeconds) ? (typing.bytes * 8) / 1e6 / r.fileSeconds : NaN;
  if (run) {
    const [from, to] = run.window;  // the measured window, ms since the epoch
    const ba = lines(`${base}/${link}-R-balanced-link.jsonl`).filter((s) => s.dir === 'ba' && s.t >= from - 500 && s.t + 1000 <= to + 500);
    const hist = new Array(101).fill(0);
    for (const s of ba) s.queueHist.forEach((n, i) => { hist[i] += n; });
    const total = hist.reduce((a, n) => a + n, 0);
    const histPct = (p) => {
      if (!total) return NaN;
      let sum = 0;
      for (let i = 0; i < hist.length; i++) { sum += hist[i]; if (sum >= (p / 100) * total) return i; }
      return 100;
    };
    const sum = (k) => ba.reduce((a, s) => a + s[k], 0);
    Object.assign(r, {
      upMbit: ba.length ? (sum('bytes') * 8) / 1e6 / ba.length : NaN,
      upQueueMedian: histPct(50), upQueueP95: histPct(95),
      upDropPct: sum('packets') + sum('drops') ? (100 * sum('drops')) / (sum('packets') + sum('drops')) : NaN,
      pictureMedian: run.median, pictureP99: run.p99, fps: run.fps,
      load: `${run.loadBefore} / ${run.loadAfter}`,
    });
  }
  return r;
}

const f = (v, d = 0) => (Number.isFinite(v) ? v.toFixed(d) : '-');
const rows = cells.map(summarise);
if (!table) {
  for (const r of rows) {
    console.log(`   ${r.cell}: key echo median ${f(r.echoMedian)} p95 ${f(r.echoP95)} max ${f(r.echoMax)} ms over ${r.keys} keys ` +
      `(${r.overOneSecond} over 1 s, ${r.lost} without echo); to the host median ${f(r.toHostMedian)} p95 ${f(r.toHostP95)} ms`);
    if (r.mode === 'file')
      console.log(`   file ${f(r.fileMiB)} MiB in ${f(r.fileSeconds, 1)} s = ${f(r.fileMbit, 2)} Mbit/s, ` +
        `${r.intact === true ? 'byte for byte the one sent' : 'NOT the one sent'}`);
    console.log(`   viewer -> host ${f(r.upMbit, 2)} Mbit/s, queue median ${f(r.upQueueMedian)} p95 ${f(r.upQueueP95)} ms, ` +
      `drops ${f(r.upDropPct, 2)} %; picture median ${f(r.pictureMedian)} p99 ${f(r.pictureP99)} ms, ${f(r.fps, 1)} fps; load ${r.load || '-'}`);
  }
} else {
  console.log('| link | mode | key echo median / p95 / max ms | keys > 1 s (lost) | to the host median / p95 ms | file Mbit/s (MiB, s, intact) | viewer → host Mbit/s, queue median / p95 ms, drops % | picture median / p99 ms, fps | load before / after |');
  console.log('|---|---|---|---|---|---|---|---|---|');
  for (const r of rows) {
    const file = r.mode === 'file' ? `${f(r.fileMbit, 2)} (${f(r.fileMiB)}, ${f(r.fileSeconds, 1)}, ${r.intact === true ? 'yes' : 'no'})` : '-';
    console.log(`| ${r.link} | ${r.mode} | ${f(r.echoMedian)} / ${f(r.echoP95)} / ${f(r.echoMax)} | ${r.overOneSecond} (${r.lost}) of ${r.keys} | ` +
      `${f(r.toHostMedian)} / ${f(r.toHostP95)} | ${file} | ${f(r.upMbit, 2)}, ${f(r.upQueueMedian)} / ${f(r.upQueueP95)}, ${f(r.upDropPct, 2)} | ` +
      `${f(r.pictureMedian)} / ${f(r.pictureP99)}, ${f(r.fps, 1)} | ${r.load || '-'} |`);
  }
}
