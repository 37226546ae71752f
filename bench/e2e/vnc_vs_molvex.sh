#!/usr/bin/env bash
# Molvex beside a VNC peer on the same displays, content and load, measured the same way from
# outside: glass_to_glass.sh's run with the bar redrawn at 1000 Hz on the host display and read back
# from MIT-SHM grabs of the viewer's display, for TigerVNC (x0vncserver scraping the host's display,
# vncviewer full screen 1:1, both as Debian ships them with their default settings) and for Molvex at
# one preset (default hd), alternating, three runs each per cell. A cell is a condition, a content
# and a window mode of Molvex's viewer:
#   conditions  A: one core a side: the host and its X server on the first core, the viewer and its
#               X server on the second, the bar and the probe on the third. U: all of them unpinned
#               over the three. L (not by default): the sides on the first two and the next two
#               cores, with stress-ng CPU workers there, the bar and the probe on a fifth.
#   cores       --cpus LIST (a taskset list such as 3-5 or 1,4,6): the cores the conditions use, in
#               that order. Without it, the cores the script may run on: run under taskset (or
#               any affinity of the caller's), the first three of those (five for L); with every
#               core allowed, cores 0-2 (0-4 for L).
#   contents    R: the bar and a 1024x512 region moving at 60 Hz in the middle of a still screen (a
#               scrolling gradient under a moving 200x200 box); B: only the bar changes (a 1024x16
#               strip, the size of typing or a ticking clock); W: the whole screen below the bar.
#   windows     window: Molvex's viewer in its default window (the picture scaled to fit);
#               full: full screen, where the 1920x1080 picture is shown 1:1. VNC's viewer is full
#               screen 1:1 in both.
# Prints each run's figures as it ends, then per cell the medians over the runs (latency median and
# p99, fps, host CPU: the serving program, and with its X server and web processes; viewer CPU with
# its web processes), the ratios Molvex / VNC of those medians and the range over adjacent pairs,
# Molvex's stage medians, and last a markdown table of all cells with the machine's load.
#   bench/e2e/vnc_vs_molvex.sh [options] [preset]
#     --conditions A,U    --contents R,B,W    --windows window,full    (each a subset, in that order)
#     --runs N (runs of each peer per cell, default 3)    --seconds S (measured a run, default 20)
#     --cpus LIST (the cores, as above)
#     --smoke: one run of each cell, 6 s measured after 2 s (to see that every cell works)
# The environment variables of the same meaning (VVM_CONDITIONS, VVM_CONTENTS, VVM_WINDOWS,
# VVM_RUNS, VVM_CPUS, G2G_SECONDS) are read as defaults; also VVM_REGION (default 1024x512), VVM_STRESS
# (stress-ng workers for L, default 4), VVM_BAR_HZ (default 1000), G2G_WARMUP, G2G_OUT and
# MOLVEX_BIN_DIR. Installs the VNC programs (and stress-ng for L) with apt-get when they are missing.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
conditions="${VVM_CONDITIONS:-A,U}"; contents="${VVM_CONTENTS:-R,B,W}"; windows="${VVM_WINDOWS:-window,full}"
runs="${VVM_RUNS:-3}"; preset=hd; cpus="${VVM_CPUS:-}"
usage() { sed -n '2,34p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --conditions) conditions="${2:-}"; shift 2 ;;
    --contents) contents="${2:-}"; shift 2 ;;
    --windows) windows="${2:-}"; shift 2 ;;
    --runs) runs="${2:-}"; shift 2 ;;
    --seconds) export G2G_SECONDS="${2:-}"; shift 2 ;;
    --cpus) cpus="${2:-}"; shift 2 ;;
    --smoke) runs=1; export G2G_SECONDS="${G2G_SECONDS:-6}" G2G_WARMUP="${G2G_WARMUP:-2}"; shift ;;
    smooth|balanced|hd) preset="$1"; shift ;;
    -h|--help) usage ;;
    *) echo "unknown argument: $1" >&2; usage ;;
  esac
done
conditions="${conditions//,/ }"; contents="${contents//,/ }"; windows="${windows//,/ }"
[[ "$runs" =~ ^[1-9][0-9]?$ ]] || { echo "--runs: a number from 1 to 99" >&2; exit 2; }
for c in $conditions; do case "$c" in A|U|L) ;; *) echo "unknown condition: $c (A, U, L)" >&2; exit 2 ;; esac; done
for c in $contents; do case "$c" in R|B|W) ;; *) echo "unknown content: $c (R, B, W)" >&2; exit 2 ;; esac; done
for w in $windows; do case "$w" in window|full) ;; *) echo "unknown window mode: $w (window, full)" >&2; exit 2 ;; esac; done
[ -n "$conditions" ] && [ -n "$contents" ] && [ -n "$windows" ] || usage

# A taskset list ("0-2,5") as one core a line, in order, without repeats; nothing when malformed.
expand_cpus() { local part a b seen=" "
  for part in ${1//,/ }; do
    if [[ "$part" =~ ^([0-9]+)-([0-9]+)$ ]]; then a=${BASH_REMATCH[1]}; b=${BASH_REMATCH[2]}
    elif [[ "$part" =~ ^[0-9]+$ ]]; then a=$part; b=$part
    else return 1; fi
    [ "$a" -le "$b" ] || return 1
    for ((; a <= b; a++)); do [[ "$seen" == *" $a "* ]] || { echo "$a"; seen+="$a "; }; done
  done; }
need_cores=3; case " ${conditions//,/ } " in *" L "*) need_cores=5 ;; esac
if [ -n "$cpus" ]; then
  mapfile -t cores < <(expand_cpus "$cpus")
  [ ${#cores[@]} -gt 0 ] || { echo "--cpus: a taskset list such as 3-5 or 1,4,6" >&2; exit 2; }
else
  # The caller's own affinity holds: a taskset around this script picks the cores. With every core
  # allowed, the first ones.
  mapfile -t cores < <(expand_cpus "$(awk '$1 == "Cpus_allowed_list:" {print $2}' /proc/$$/status)")
  [ ${#cores[@]} -ge "$(nproc --all)" ] && mapfile -t cores < <(seq 0 $((need_cores - 1)))
fi
[ ${#cores[@]} -ge "$need_cores" ] ||
  { echo "the conditions need $need_cores cores, given ${#cores[@]} (${cores[*]})" >&2; exit 2; }

need=()
command -v X0tigervnc >/dev/null || need+=(tigervnc-scraping-server)
command -v vncviewer >/dev/null || need+=(tigervnc-viewer)
case " $conditions " in *" L "*) command -v stress-ng >/dev/null || need+=(stress-ng) ;; esac
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null || exit 1
fi

out="${G2G_OUT:-$(mktemp -d /tmp/molvex-vvm.XXXXXX)}"
mkdir -p "$out"
export G2G_OUT="$out" G2G_BAR_HZ="${VVM_BAR_HZ:-1000}"
release="${MOLVEX_BIN_DIR:-$here/../../build/release}"
for bin in app/molvex tools/molvex-signal-server bench/e2e/molvex_latency_bar bench/e2e/molvex_latency_probe; do
  [ -x "$release/$bin" ] || { MOLVEX_JOBS="${MOLVEX_JOBS:-3}" "$here/../../scripts/build" release molvex \
    molvex-signal-server molvex_latency_bar molvex_latency_probe || exit 1; break; }
done
"$release/bench/e2e/molvex_latency_bar" --usage 2>&1 | grep -q -- '--bar-only' ||
  { echo "$release/bench/e2e/molvex_latency_bar has no --bar-only: rebuild it" >&2; exit 1; }

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "Molvex ($preset) against VNC, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc --all) cores, load $(load)," \
  "$runs runs each, ${G2G_SECONDS:-20} s measured a run; conditions $conditions, contents $contents, windows $windows;" \
  "on cores ${cores[*]:0:$need_cores}"
status=0
for condition in $conditions; do
  case "$condition" in
    A) export G2G_CPUS_HOST="${cores[0]}" G2G_CPUS_VIEWER="${cores[1]}" G2G_CPUS_TOOLS="${cores[2]}" ;;
    U) three="${cores[0]},${cores[1]},${cores[2]}"
       export G2G_CPUS_HOST="$three" G2G_CPUS_VIEWER="$three" G2G_CPUS_TOOLS="$three" ;;
    L) export G2G_CPUS_HOST="${cores[0]},${cores[1]}" G2G_CPUS_VIEWER="${cores[2]},${cores[3]}" G2G_CPUS_TOOLS="${cores[4]}" ;;
  esac
  stress_pid=
  if [ "$condition" = L ]; then
    taskset -c "${cores[0]},${cores[1]},${cores[2]},${cores[3]}" stress-ng --cpu "${VVM_STRESS:-4}" --cpu-method matrixprod --timeout 0 >/dev/null 2>&1 &
    stress_pid=$!
    sleep 2
  fi
  for content in $contents; do
    unset G2G_REGION G2G_BAR_ONLY
    case "$content" in
      R) export G2G_REGION="${VVM_REGION:-1024x512}" ;;
      B) export G2G_BAR_ONLY=1 ;;
    esac
    for window in $windows; do
      for run in $(seq "$runs"); do
        # Alternating, VNC first in odd runs and Molvex first in even ones: a drift in the machine's
        # load falls on both.
        peers="vnc molvex"; [ $((run % 2)) = 0 ] && peers="molvex vnc"
        for peer in $peers; do
          name="$condition-$content-$window-$peer-$run"
          before="$(load)"
          G2G_FULLSCREEN="$([ "$window" = full ] && echo 1 || echo 0)" G2G_PEER="$peer" G2G_PROBE=outside \
            bash "$here/glass_to_glass.sh" --one "$preset" "$out" >"$out/$name.txt" 2>"$out/$name.err" || status=1
          echo "== $condition, $content, $window, $peer, run $run: load $before before, $(load) after"
          grep -v "^   {" "$out/$name.txt"
          grep '^   {' "$out/$name.txt" | sed 's/^   //' | sed "s/^{/{\"loadBefore\":\"$before\",\"loadAfter\":\"$(load)\",/" \
            >"$out/$name.json"
          for f in vnc "$preset"; do
            for kind in latency.jsonl inside.jsonl trace.jsonl host.log viewer.log viewer.png bar.txt probe.txt; do
              [ -e "$out/$f-$kind" ] && mv "$out/$f-$kind" "$out/$name-$kind"
            done
          done
        done
      done
    done
  done
  if [ -n "$stress_pid" ]; then kill "$stress_pid" 2>/dev/null; wait "$stress_pid" 2>/dev/null; fi
done
echo
echo "== summary: Molvex ($preset) / VNC, medians over $runs runs (load after: $(load))"
node "$here/vvm_report.js" "$out" "$runs" "$conditions" "$contents" "$windows"
echo "samples and logs in $out"
exit "$status"
