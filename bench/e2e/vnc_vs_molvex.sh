#!/usr/bin/env bash
# Molvex beside a VNC peer on the same displays, content and load, measured the same way from
# outside: glass_to_glass.sh's run with the bar redrawn at 1000 Hz on the host display and read back
# from MIT-SHM grabs of the viewer's display, once for TigerVNC (x0vncserver scraping the host's
# display, vncviewer full screen, both as Debian ships them) and once for Molvex at one preset
# (default hd), quiet and then loaded (stress-ng CPU workers on the peers' cores). Prints each run's
# figures, then per condition the ratios Molvex / VNC of median, p99, fps and CPU.
#   bench/e2e/vnc_vs_molvex.sh [preset]
# Environment: VVM_CONDITIONS (default "quiet loaded"), VVM_STRESS (stress-ng workers when loaded,
# default 4), VVM_CPUS_HOST / VVM_CPUS_VIEWER / VVM_CPUS_TOOLS (cores for each side and for the bar
# and the probe, default 0-1, 2-3 and 4; the load runs on the host's and the viewer's cores; empty
# strings leave everything unpinned), VVM_BAR_HZ (default 1000), plus glass_to_glass.sh's
# G2G_SECONDS, G2G_WARMUP, G2G_OUT and MOLVEX_BIN_DIR. Installs the VNC programs and stress-ng
# with apt-get when they are missing.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
preset="${1:-hd}"
case "$preset" in smooth|balanced|hd) ;; *) echo "unknown preset: $preset (smooth, balanced, hd)" >&2; exit 2 ;; esac

need=()
command -v X0tigervnc >/dev/null || need+=(tigervnc-scraping-server)
command -v vncviewer >/dev/null || need+=(tigervnc-viewer)
command -v stress-ng >/dev/null || need+=(stress-ng)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null || exit 1
fi

out="${G2G_OUT:-$(mktemp -d /tmp/molvex-vvm.XXXXXX)}"
mkdir -p "$out"
export G2G_OUT="$out" G2G_BAR_HZ="${VVM_BAR_HZ:-1000}"
export G2G_CPUS_HOST="${VVM_CPUS_HOST-0-1}" G2G_CPUS_VIEWER="${VVM_CPUS_VIEWER-2-3}" G2G_CPUS_TOOLS="${VVM_CPUS_TOOLS-4}"
release="${MOLVEX_BIN_DIR:-$here/../../build/release}"
for bin in app/molvex tools/molvex-signal-server bench/e2e/molvex_latency_bar bench/e2e/molvex_latency_probe; do
  [ -x "$release/$bin" ] || { MOLVEX_JOBS="${MOLVEX_JOBS:-3}" "$here/../../scripts/build" release || exit 1; break; }
done

stress_cpus="$G2G_CPUS_HOST${G2G_CPUS_HOST:+${G2G_CPUS_VIEWER:+,}}$G2G_CPUS_VIEWER"
status=0
for condition in ${VVM_CONDITIONS:-quiet loaded}; do
  stress_pid=
  if [ "$condition" = loaded ]; then
    ${stress_cpus:+taskset -c "$stress_cpus"} stress-ng --cpu "${VVM_STRESS:-4}" --cpu-method matrixprod \
      --timeout 0 >/dev/null 2>&1 &
    stress_pid=$!
    sleep 2
  fi
  for peer in vnc molvex; do
    echo "== $condition, $peer: load $(cut -d' ' -f1-3 /proc/loadavg)"
    G2G_PEER="$peer" G2G_PROBE=outside bash "$here/glass_to_glass.sh" --one "$preset" "$out" \
      >"$out/$condition-$peer.txt" 2>"$out/$condition-$peer.err" || status=1
    grep -v '^   {' "$out/$condition-$peer.txt"
    grep '^   {' "$out/$condition-$peer.txt" | sed 's/^   //' >"$out/$condition-$peer.json"
    for f in vnc "$preset"; do
      for kind in latency.jsonl inside.jsonl host.log viewer.log viewer.png bar.txt probe.txt; do
        [ -e "$out/$f-$kind" ] && mv "$out/$f-$kind" "$out/$condition-$peer-$kind"
      done
    done
  done
  if [ -n "$stress_pid" ]; then kill "$stress_pid" 2>/dev/null; wait "$stress_pid" 2>/dev/null; fi
  node -e '
    const fs = require("fs");
    const read = (f) => { try { return JSON.parse(fs.readFileSync(f, "utf8")); } catch { return null; } };
    const [cond, vf, mf] = process.argv.slice(1);
    const v = read(vf), m = read(mf);
    if (!v || !m) { console.log(`-- ${cond}: a run gave no figures`); process.exit(0); }
    const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? (a / b).toFixed(2) : "-");
    console.log(`-- ${cond}, Molvex / VNC: median ${m.median}/${v.median} ms = ${ratio(m.median, v.median)}, ` +
      `p99 ${m.p99}/${v.p99} ms = ${ratio(m.p99, v.p99)}, fps ${m.fps}/${v.fps} = ${ratio(m.fps, v.fps)}, ` +
      `host CPU ${m.host.cpuPercent}/${v.host.cpuPercent}% = ${ratio(m.host.cpuPercent, v.host.cpuPercent)}, ` +
      `viewer CPU ${m.viewer.cpuPercent}/${v.viewer.cpuPercent}% = ${ratio(m.viewer.cpuPercent, v.viewer.cpuPercent)}`);
  ' "$condition" "$out/$condition-vnc.json" "$out/$condition-molvex.json"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); samples and logs in $out"
exit "$status"
