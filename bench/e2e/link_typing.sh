#!/usr/bin/env bash
# Typing while a file is sent, across link.sh's shaped link: the host's side and the viewer's in two
# network namespaces, each way a bottleneck at the link's rate with a drop-tail queue of 100 ms,
# then the one-way delay. Each cell is one link.sh run (content R, preset balanced, the viewer full
# screen 1:1) with, while its figures are taken (glass_to_glass.sh's G2G_DURING), the typing of
# link_typing_during.sh: on the host's display molvex_key_echo shows each key it gets as a square in
# the next of four colours; on the viewer's display molvex_key_probe types "a" into the viewer's
# window (XTest, as a keyboard does) and times each key until its echo shows on the viewer's screen
# (MIT-SHM grabs every millisecond), waiting 400-900 ms after each echo. Modes:
#   idle  keys only (40)
#   file  a file of random bytes sent from the viewer's toolbar ("发送文件", the file chooser) into
#         the host's Downloads folder, keys typed from the host's first byte of it until it is saved
# Printed per cell and in a table: key echo median, p95 and maximum, keys over 1 s and lost; the
# keys' one way to the host (molvex_key_echo's log against the probe's); the file's size, seconds
# from the host's "file-start" to the saved file and Mbit/s, and whether the saved file is byte for
# byte the one sent; the viewer -> host link's use, queue (median, p95 over packets) and drops; the
# picture's new-picture median age and new pictures per second (glass_to_glass.sh's outside probe);
# the machine's load before and after.
#   bench/e2e/link_typing.sh [--links 5m20,2m40] [--modes idle,file] [--out DIR]
# The file is 50 MiB on 5m20 and 10 MiB on 2m40 (TYPING_FILE_MIB sets one size for all). Needs
# root (link.sh). MOLVEX_BIN_DIR picks the program's build tree (to compare builds); the two key
# tools always come from build/release.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/bench_paths.sh"
links="5m20,2m40"; modes="idle,file"; out=""
usage() { sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --links) links="${2:-}"; shift 2 ;;
    --modes) modes="${2:-}"; shift 2 ;;
    --out) out="${2:-}"; shift 2 ;;
    -h|--help) usage ;;
    *) echo "unknown argument: $1" >&2; usage ;;
  esac
done
for m in ${modes//,/ }; do case "$m" in idle|file) ;; *) echo "unknown mode: $m (idle, file)" >&2; exit 2 ;; esac; done
for l in ${links//,/ }; do case "$l" in 5m20|2m40|20m10|5m20l) ;; *) echo "unknown link: $l" >&2; exit 2 ;; esac; done
[ "$(id -u)" = 0 ] || { echo "link_typing.sh needs root (link.sh)" >&2; exit 2; }
tools="$root/build/release/bench/e2e"
if [ ! -x "$tools/molvex_key_echo" ] || [ ! -x "$tools/molvex_key_probe" ]; then
  MOLVEX_JOBS="${MOLVEX_JOBS:-3}" "$root/scripts/build" release molvex_key_echo molvex_key_probe || exit 1
fi
out="${out:-$(mktemp -d /tmp/molvex-typing.XXXXXX)}"
mkdir -p "$out"
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "typing while a file is sent, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, load $(load); links $links," \
  "modes $modes; program: $release"

status=0
cells=()
for l in ${links//,/ }; do
  mib="${TYPING_FILE_MIB:-$([ "$l" = 5m20 ] && echo 50 || echo 10)}"
  for m in ${modes//,/ }; do
    cell="$l-$m"
    dir="$out/$cell"
    mkdir -p "$dir/home-host"
    # The host saves into a home of its own; the file chooser is driven through the viewer's
    # accessibility tree; the typing runs while the figures are taken, and they last until it ends.
    E2E_HOME_host="$dir/home-host" E2E_NO_AT_BRIDGE=0 TYPING_MODE="$m" TYPING_FILE_MIB="$mib" TYPING_OUT="$dir" \
      TYPING_TOOLS="$tools" G2G_DURING="bash '$here/link_typing_during.sh'" \
      bash "$here/link.sh" --links "$l" --contents R --presets balanced --peers molvex --seconds 20 --out "$dir" \
      >"$dir/link.txt" 2>&1 || status=1
    grep -E '^== ' "$dir/link.txt"
    cells+=("$cell")
    node "$here/link_typing_report.js" "$out" "$cell"
  done
done
echo
echo "== table (load after: $(load))"
node "$here/link_typing_report.js" "$out" --table "${cells[@]}"
echo "samples and logs in $out"
exit "$status"
