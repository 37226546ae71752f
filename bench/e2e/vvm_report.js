// The summary of vnc_vs_molvex.sh: per condition and content, the medians over the runs of each
// peer, the ratios Molvex / VNC of those medians and the range of the ratios of adjacent pairs, and
// Molvex's stage medians for the frames seen outside.
//   node vvm_report.js OUT RUNS CONDITION... -- CONTENT...
'use strict';
const fs = require('fs');
const path = require('path');

const [out, runsArg, ...rest] = process.argv.slice(2);
const split = rest.indexOf('--');
const conditions = rest.slice(0, split);
const contents = rest.slice(split + 1);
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

for (const condition of conditions) {
  for (const content of contents) {
    const of = (peer) => Array.from({ length: runs }, (_, i) => read(path.join(out, `${condition}-${content}-${peer}-${i + 1}.json`)));
    const v = of('vnc'), m = of('molvex');
    const pairs = v.map((r, i) => [m[i], r]).filter(([a, b]) => a && b);
    console.log(`-- ${condition}, ${content}: ${pairs.length} of ${runs} pairs gave figures`);
    if (!pairs.length) continue;
    for (const [key, get] of Object.entries(figures)) {
      const mm = median(m.filter(Boolean).map(get)), vm = median(v.filter(Boolean).map(get));
      const each = pairs.map(([a, b]) => ratio(get(a), get(b))).filter(Number.isFinite);
      const range = each.length ? `${f(Math.min(...each), 2)}-${f(Math.max(...each), 2)}` : '-';
      console.log(`   ${labels[key].padEnd(17)} Molvex ${f(mm).padStart(6)}  VNC ${f(vm).padStart(6)}  ` +
        `ratio ${f(ratio(mm, vm), 2)} (pairs ${range})`);
    }
    // Where Molvex's time goes, frame by frame against the outside reading (medians over the runs).
    const inside = m.filter((r) => r && r.inside).map((r) => r.inside.medians);
    if (inside.length) {
      const keys = ['toRecv', 'assemble', 'decode', 'present', 'screen'];
      const names = ['capture->received', '->assembled', '->decoded', '->painted', 'painted->seen'];
      console.log('   Molvex stages ms: ' + keys.map((k, i) => `${names[i]} ${f(median(inside.map((s) => s[k])))}`).join('  '));
    }
    const host = m.filter((r) => r && r.hostStages).map((r) => r.hostStages);
    if (host.length) {
      console.log(`   Molvex host stages ms: capture->encoded ${f(median(host.map((s) => s.captureToEncoded)))}  ` +
        `encoded->sent ${f(median(host.map((s) => s.encodedToSent)))}`);
    }
  }
}
