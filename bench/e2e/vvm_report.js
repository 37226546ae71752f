// The summary of vnc_vs_molvex.sh: per cell (condition, content, Molvex's window mode), the medians
// over the runs of each peer, the ratios Molvex / VNC of those medians and the range of the ratios
// of adjacent pairs, Molvex's stage medians for the frames seen outside; then one markdown table of
// every cell with the machine's load over its runs.
//   node vvm_report.js OUT RUNS "CONDITION..." "CONTENT..." "WINDOW..."
'use strict';
const fs = require('fs');
const path = require('path');
const frameStages = require('./frame_stages.js');

const [out, runsArg, conditionsArg = '', contentsArg = '', windowsArg = ''] = process.argv.slice(2);
const words = (s) => s.split(/[\s,]+/).filter(Boolean);
const conditions = words(conditionsArg), contents = words(contentsArg), windows = words(windowsArg);
const runs = Number(runsArg);

const read = (f) => { try { return JSON.parse(fs.readFileSync(f, 'utf8')); } catch { return null; } };
const median = (xs) => {
  const v = xs.filter(Number.isFinite).sort((a, b) => a - b);
  if (!v.length) return NaN;
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const f = (v, d = 1) => (Number.isFinite(v) ? v.toFixed(d) : '-');
const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? a / b : NaN);

// The figures compared, from a run's JSON line. Host CPU: the serving program; with its X server
// and web processes, all it costs the host's side.
const figures = {
  median: (r) => r.median,
  p99: (r) => r.p99,
  fps: (r) => r.fps,
  hostCpu: (r) => r.host.cpuPercent,
  hostSideCpu: (r) => r.host.cpuPercent + (r.host.webProcessesCpuPercent || 0) + (r.displayServers.hostCpuPercent || 0),
  viewerCpu: (r) => r.viewer.cpuPercent + (r.viewer.webProcessesCpuPercent || 0),
};
const labels = { median: 'median ms', p99: 'p99 ms', fps: 'fps', hostCpu: 'host CPU %',
  hostSideCpu: 'host+X+web CPU %', viewerCpu: 'viewer+web CPU %' };
const conditionNames = { A: 'A (one core a side)', U: 'U (unpinned, 3 cores)', L: 'L (loaded)' };
const contentNames = { R: 'R (1024x512 region)', B: 'B (bar only)', W: 'W (whole screen)' };

const rows = [];
for (const condition of conditions) {
  for (const content of contents) {
    for (const window of windows) {
      const of = (peer) => Array.from({ length: runs },
        (_, i) => read(path.join(out, `${condition}-${content}-${window}-${peer}-${i + 1}.json`)));
      const v = of('vnc'), m = of('molvex');
      const pairs = v.map((r, i) => [m[i], r]).filter(([a, b]) => a && b);
      console.log(`-- ${condition}, ${content}, ${window}: ${pairs.length} of ${runs} pairs gave figures`);
      const row = { condition, content, window, pairs: pairs.length, m: {}, v: {}, range: {} };
      rows.push(row);
      if (!pairs.length) continue;
      for (const [key, get] of Object.entries(figures)) {
        const mm = median(m.filter(Boolean).map(get)), vm = median(v.filter(Boolean).map(get));
        const each = pairs.map(([a, b]) => ratio(get(a), get(b))).filter(Number.isFinite);
        const range = each.length ? `${f(Math.min(...each), 2)}-${f(Math.max(...each), 2)}` : '-';
        Object.assign(row.m, { [key]: mm });
        Object.assign(row.v, { [key]: vm });
        Object.assign(row.range, { [key]: range });
        console.log(`   ${labels[key].padEnd(17)} Molvex ${f(mm).padStart(6)}  VNC ${f(vm).padStart(6)}  ` +
          `ratio ${f(ratio(mm, vm), 2)} (pairs ${range})`);
      }
      const loads = [...m, ...v].filter(Boolean).map((r) => parseFloat(r.loadBefore)).filter(Number.isFinite);
      row.load = loads.length ? `${f(Math.min(...loads))}-${f(Math.max(...loads))}` : '-';
      const geometry = m.filter(Boolean).map((r) => r.viewerWindow).filter(Boolean);
      if (geometry.length) console.log(`   Molvex viewer window ${[...new Set(geometry)].join(', ')}`);
      // Where Molvex's time goes, frame by frame against the outside reading (medians over the runs).
      const inside = m.filter((r) => r && r.inside).map((r) => r.inside.medians);
      if (inside.length) {
        const keys = ['toRecv', 'assemble', 'decode', 'present', 'screen'];
        const names = ['capture->received', '->assembled', '->decoded', '->painted', 'painted->seen'];
        console.log('   Molvex stages ms: ' + keys.map((k, i) => `${names[i]} ${f(median(inside.map((s) => s[k])))}`).join('  '));
      }
      // The tail: each run's frames at or above its own p99, pooled over the runs, stage by stage.
      const pooled = [];
      m.forEach((r, i) => {
        if (!r || !r.window) return;
        const base = path.join(out, `${condition}-${content}-${window}-molvex-${i + 1}`);
        const rows = frameStages.joinStages(frameStages.readLines(`${base}-latency.jsonl`),
          frameStages.readLines(`${base}-inside.jsonl`), frameStages.readLines(`${base}-trace.jsonl`), r.window[0], r.window[1]);
        const p99 = frameStages.summarise(rows).p99;
        for (const row of rows) pooled.push({ ...row, p99 });
      });
      if (pooled.length) {
        const tail = frameStages.summarise(pooled);
        frameStages.printSummary(tail, '   ');
        row.tail = tail;
      }
      const host = m.filter((r) => r && r.hostStages).map((r) => r.hostStages);
      if (host.length) {
        console.log(`   Molvex host stages ms: capture->encoded ${f(median(host.map((s) => s.captureToEncoded)))}  ` +
          `encoded->sent ${f(median(host.map((s) => s.encodedToSent)))}`);
      }
    }
  }
}

// One line per cell: each figure as Molvex / VNC, and the ratios that the goals are about.
console.log('');
console.log('| cell | window | Molvex median / p99 ms | VNC median / p99 ms | Molvex/VNC median (p99) | fps Molvex / VNC | ' +
  'host CPU % Molvex / VNC | host+X CPU % Molvex / VNC | viewer CPU % Molvex / VNC (ratio) | pairs | load |');
console.log('|---|---|---|---|---|---|---|---|---|---|---|');
for (const r of rows) {
  const cell = `${r.condition}, ${r.content}`;
  if (!r.pairs) {
    console.log(`| ${cell} | ${r.window} | - | - | - | - | - | - | - | 0 | - |`);
    continue;
  }
  const pair = (k, d = 1) => `${f(r.m[k], d)} / ${f(r.v[k], d)}`;
  console.log(`| ${cell} | ${r.window} | ${f(r.m.median)} / ${f(r.m.p99)} | ${f(r.v.median)} / ${f(r.v.p99)} | ` +
    `${f(ratio(r.m.median, r.v.median), 2)} (${f(ratio(r.m.p99, r.v.p99), 2)}) | ${pair('fps')} | ${pair('hostCpu', 0)} | ` +
    `${pair('hostSideCpu', 0)} | ${pair('viewerCpu', 0)} (${f(ratio(r.m.viewerCpu, r.v.viewerCpu), 2)}) | ${r.pairs} | ${r.load} |`);
}
// Where Molvex's p99 frames spent their time beyond the median frame's, by the part of the way
// (each run's frames at or above its own p99, pooled over the runs; a stage's excess is the slow
// frames' mean less all frames' median, so the parts add up to roughly the slow frames' excess).
const parts = [
  ['host screen+grab', ['capture', 'grab']], ['encode', ['handOver', 'encode']],
  ['send+network', ['queue', 'send', 'network']], ['viewer decode', ['assemble', 'decodeWait', 'decode']],
  ['viewer draw', ['renderWait', 'convert', 'mainWait', 'paint']], ['viewer screen', ['present', 'screen']],
];
if (rows.some((r) => r.tail)) {
  console.log('');
  console.log(`| cell | window | Molvex median / p99 ms | p99 frames (mean ms) | ${parts.map(([n]) => n).join(' | ')} |`);
  console.log(`|---|---|---|---|${parts.map(() => '---|').join('')}`);
  for (const r of rows) {
    if (!r.tail) continue;
    const t = r.tail;
    const excess = parts.map(([, keys]) => keys.reduce((sum, k) => sum + (Number.isFinite(t.stages[k].excess) ? t.stages[k].excess : 0), 0));
    console.log(`| ${r.condition}, ${r.content} | ${r.window} | ${f(t.median)} / ${f(t.p99)} | ${t.slowFrames} (${f(t.slowTotalMean)}) | ` +
      `${excess.map((e) => `+${f(e)}`).join(' | ')} |`);
  }
  console.log('(per part: the p99 frames\' mean time there less the median frame\'s, ms)');
}
console.log('');
console.log('cells: ' + [...new Set(rows.map((r) => conditionNames[r.condition] || r.condition))].join(', ') + '; ' +
  [...new Set(rows.map((r) => contentNames[r.content] || r.content))].join(', ') +
  '; window: Molvex in its default window or full screen 1:1 (VNC full screen 1:1 in both)');
