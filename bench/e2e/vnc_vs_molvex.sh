#!/usr/bin/env bash
# Molvex beside a VNC peer on the same displays, content and load, measured the same way from
# outside: glass_to_glass.sh's run with the bar redrawn at 1000 Hz on the host display and read back
# from MIT-SHM grabs of the viewer's display, for TigerVNC (x0vncserver scraping the host's display,
# vncviewer full screen, both as Debian ships them) and for Molvex at one preset (default hd),
# alternating, a few runs each, per content and condition:
#   contents    region: a 1024x512 region moving in the middle of the screen, the rest still but
#               for the bar; whole: the whole screen below the bar moving.
#   conditions  idle: nothing pinned (all the machine's cores); onecore: one core a side, the host
#               and its X server on core 0, the viewer and its X server on core 1, the bar and the
#               probe on core 2; loaded (not by default): as idle with the peers' cores pinned to
#               0-1 and 2-3 and stress-ng CPU workers on them.
# Prints each run's figures as it ends, then per content and condition the medians over the runs
# (latency median and p99, fps, host CPU: the server program, its X server, its web processes),
# the ratios Molvex / VNC of those medians and of each adjacent pair, Molvex's stage medians for the
# frames seen outside, and the machine's load before and after each run.
#   bench/e2e/vnc_vs_molvex.sh [preset]
# Environment: VVM_CONTENTS (default "region whole"), VVM_CONDITIONS (default "idle onecore"),
# VVM_RUNS (runs of each peer per content and condition, default 3), VVM_REGION (default 1024x512),
# VVM_STRESS (stress-ng workers when loaded, default 4), VVM_BAR_HZ (default 1000), plus
# glass_to_glass.sh's G2G_SECONDS, G2G_WARMUP, G2G_OUT and MOLVEX_BIN_DIR. Installs the VNC
# programs (and stress-ng for "loaded") with apt-get when they are missing.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
preset="${1:-hd}"
case "$preset" in smooth|balanced|hd) ;; *) echo "unknown preset: $preset (smooth, balanced, hd)" >&2; exit 2 ;; esac
contents="${VVM_CONTENTS:-region whole}"
conditions="${VVM_CONDITIONS:-idle onecore}"
runs="${VVM_RUNS:-3}"
for c in $contents; do case "$c" in region|whole) ;; *) echo "unknown content: $c (region, whole)" >&2; exit 2 ;; esac; done
for c in $conditions; do
  case "$c" in idle|onecore|loaded) ;; *) echo "unknown condition: $c (idle, onecore, loaded)" >&2; exit 2 ;; esac
done

need=()
command -v X0tigervnc >/dev/null || need+=(tigervnc-scraping-server)
command -v vncviewer >/dev/null || need+=(tigervnc-viewer)
case " $conditions " in *" loaded "*) command -v stress-ng >/dev/null || need+=(stress-ng) ;; esac
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null || exit 1
fi

out="${G2G_OUT:-$(mktemp -d /tmp/molvex-vvm.XXXXXX)}"
mkdir -p "$out"
export G2G_OUT="$out" G2G_BAR_HZ="${VVM_BAR_HZ:-1000}"
release="${MOLVEX_BIN_DIR:-$here/../../build/release}"
for bin in app/molvex tools/molvex-signal-server bench/e2e/molvex_latency_bar bench/e2e/molvex_latency_probe; do
  [ -x "$release/$bin" ] || { MOLVEX_JOBS="${MOLVEX_JOBS:-3}" "$here/../../scripts/build" release || exit 1; break; }
done

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "Molvex ($preset) against VNC, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, load $(load)," \
  "$runs runs each, ${G2G_SECONDS:-20} s measured a run"
status=0
for condition in $conditions; do
  case "$condition" in
    idle) export G2G_CPUS_HOST="" G2G_CPUS_VIEWER="" G2G_CPUS_TOOLS="" ;;
    onecore) export G2G_CPUS_HOST=0 G2G_CPUS_VIEWER=1 G2G_CPUS_TOOLS=2 ;;
    loaded) export G2G_CPUS_HOST=0-1 G2G_CPUS_VIEWER=2-3 G2G_CPUS_TOOLS=4 ;;
  esac
  stress_pid=
  if [ "$condition" = loaded ]; then
    taskset -c 0-3 stress-ng --cpu "${VVM_STRESS:-4}" --cpu-method matrixprod --timeout 0 >/dev/null 2>&1 &
    stress_pid=$!
    sleep 2
  fi
  for content in $contents; do
    if [ "$content" = region ]; then export G2G_REGION="${VVM_REGION:-1024x512}"; else unset G2G_REGION; fi
    for run in $(seq "$runs"); do
      # Alternating, VNC first in odd runs and Molvex first in even ones: a drift in the machine's
      # load falls on both.
      peers="vnc molvex"; [ $((run % 2)) = 0 ] && peers="molvex vnc"
      for peer in $peers; do
        name="$condition-$content-$peer-$run"
        before="$(load)"
        G2G_PEER="$peer" G2G_PROBE=outside bash "$here/glass_to_glass.sh" --one "$preset" "$out" \
          >"$out/$name.txt" 2>"$out/$name.err" || status=1
        echo "== $condition, $content, $peer, run $run: load $before before, $(load) after"
        grep -v "^   {" "$out/$name.txt"
        grep '^   {' "$out/$name.txt" | sed 's/^   //' >"$out/$name.json"
        for f in vnc "$preset"; do
          for kind in latency.jsonl inside.jsonl host.log viewer.log viewer.png bar.txt probe.txt; do
            [ -e "$out/$f-$kind" ] && mv "$out/$f-$kind" "$out/$name-$kind"
          done
        done
      done
    done
  done
  if [ -n "$stress_pid" ]; then kill "$stress_pid" 2>/dev/null; wait "$stress_pid" 2>/dev/null; fi
done
echo
echo "== summary: Molvex ($preset) / VNC, medians over $runs runs (load after: $(load))"
node "$here/vvm_report.js" "$out" "$runs" $conditions -- $contents
echo "samples and logs in $out"
exit "$status"
