#!/usr/bin/env bash
# Molvex and a VNC pair across a shaped link on this machine. The kernel has no netem, so the link
# is userspace (molvex_link_shaper): the host's side (its program, signalling server or VNC server)
# in one network namespace, the viewer's side (program, session bus, web processes, or vncviewer) in
# another, joined by two TUN devices and, each way, a bottleneck at the link's rate with a drop-tail
# queue of 100 ms at that rate, then the one-way delay and, in one cell, random loss. Both displays,
# the bar and the probe stay outside: glass_to_glass.sh's run reads the age of the picture on the
# viewer's screen (G2G_PROBE=outside, the bar redrawn at 1000 Hz, the viewer full screen 1:1).
# Cells (links): 20m10  20 Mbit/s, 10 ms each way;  5m20  5 Mbit/s, 20 ms;  2m40  2 Mbit/s, 40 ms;
#                5m20l  5 Mbit/s, 20 ms and 2 % random loss each way.
#                20n3   a link that narrows and widens: 20 Mbit/s, 10 ms, down to 3 Mbit/s 15 s into the
#                       measurement and back to 20 Mbit/s at 35 s; measured for 55 s from the end of
#                       the first picture's setup (no warm-up), with a per-second timeline (link use,
#                       drops, queue peak, the host's estimate, the newest picture's age and the
#                       longest gap between new pictures).
#                20n1   the same down to 0.8 Mbit/s: below what the R content needs where it encodes
#                       cheaply (about 1 Mbit/s on a busy machine), so the narrowing bites.
# contents R (the bar and a 1024x512 region moving at 60 Hz) and W (the whole screen moving); Molvex
# at each preset, VNC once per link and content (it has no presets). Printed per run and in a table
# at the end, after the first seconds of each run (G2G_WARMUP, default 5 s after the first picture):
# host->viewer link use (Mbit/s), the queue's peak per second (median and max) and its median over
# packets, drops at the bottleneck (% of packets; random losses apart), stalls (gaps over 200 ms
# between new pictures on the viewer's screen), new-picture median and p99 (ms), new pictures per
# second, Enter -> first picture, Enter -> the first current picture (no older than the one-way
# delay + 30 ms, from the viewer's own record of each picture) and the drops before the window.
#   bench/e2e/link.sh [--links 20m10,5m20,2m40,5m20l] [--contents R,W] [--presets hd,balanced]
#                     [--peers molvex,vnc] [--seconds S (measured, default 20)] [--out DIR]
# Needs root (ip netns, /dev/net/tun). Namespaces are named mxra-*, devices mxra*, unless
# LINK_NS_PREFIX names another prefix (at most 5 characters); the signalling and VNC servers listen
# on ports 48000-48999 unless LINK_PORTS=MIN-MAX says otherwise.
# MOLVEX_BIN_DIR picks another build tree (to compare builds), LINK_SHAPER another shaper (the
# schedule of the narrowing cell needs this checkout's).
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/bench_paths.sh"
links="20m10,5m20,2m40,5m20l"; contents="R,W"; presets="hd,balanced"; peers="molvex,vnc"
out=""
usage() { sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --links) links="${2:-}"; shift 2 ;;
    --contents) contents="${2:-}"; shift 2 ;;
    --presets) presets="${2:-}"; shift 2 ;;
    --peers) peers="${2:-}"; shift 2 ;;
    --seconds) export G2G_SECONDS="${2:-}"; shift 2 ;;
    --out) out="${2:-}"; shift 2 ;;
    -h|--help) usage ;;
    *) echo "unknown argument: $1" >&2; usage ;;
  esac
done
link_of() {  # NAME -> "rate-kbit delay-ms loss [schedule]"
  case "$1" in
    20m10) echo "20000 10 0" ;;
    5m20) echo "5000 20 0" ;;
    2m40) echo "2000 40 0" ;;
    5m20l) echo "5000 20 0.02" ;;
    20n3) echo "20000 10 0 15:3000,35:20000" ;;
    20n1) echo "20000 10 0 15:800,35:20000" ;;
    *) return 1 ;;
  esac
}
for l in ${links//,/ }; do link_of "$l" >/dev/null || { echo "unknown link: $l" >&2; exit 2; }; done
for c in ${contents//,/ }; do case "$c" in R|W) ;; *) echo "unknown content: $c (R, W)" >&2; exit 2 ;; esac; done
for p in ${presets//,/ }; do case "$p" in smooth|balanced|hd) ;; *) echo "unknown preset: $p" >&2; exit 2 ;; esac; done
for p in ${peers//,/ }; do case "$p" in molvex|vnc) ;; *) echo "unknown peer: $p" >&2; exit 2 ;; esac; done
[ "$(id -u)" = 0 ] || { echo "link.sh needs root (network namespaces, TUN devices)" >&2; exit 2; }

need=()
command -v X0tigervnc >/dev/null || need+=(tigervnc-scraping-server)
command -v vncviewer >/dev/null || need+=(tigervnc-viewer)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null || exit 1
fi
# LINK_SHAPER: another shaper (the one of this checkout, when comparing an older build).
shaper_bin="${LINK_SHAPER:-$release/bench/e2e/molvex_link_shaper}"
if [ ! -x "$program" ] || [ ! -x "$server_bin" ] || [ ! -x "$bar_bin" ] || [ ! -x "$probe_bin" ] || [ ! -x "$shaper_bin" ]; then
  MOLVEX_JOBS="${MOLVEX_JOBS:-3}" "$root/scripts/build" release molvex molvex-signal-server molvex_latency_bar \
    molvex_latency_probe molvex_link_shaper || exit 1
fi

out="${out:-$(mktemp -d /tmp/molvex-link.XXXXXX)}"
mkdir -p "$out"
ports="${LINK_PORTS:-48000-48999}"
port_min="${ports%-*}"; port_max="${ports#*-}"; port_mid=$(( (port_min + port_max) / 2 ))
export E2E_PORT_MIN="$port_min" E2E_PORT_MAX="$port_mid" E2E_VNC_PORT_MIN=$((port_mid + 1)) E2E_VNC_PORT_MAX="$port_max"
export G2G_OUT="$out" G2G_BAR_HZ=1000 G2G_PROBE=outside G2G_FULLSCREEN=1 G2G_WARMUP="${G2G_WARMUP:-5}"
export G2G_SECONDS="${G2G_SECONDS:-20}"
# The host's rate steps and the estimate behind them, in its log.
export MOLVEX_LOG="${MOLVEX_LOG:-info},molvex_host::abr=debug"

load() { cut -d' ' -f1-3 /proc/loadavg; }
ns_h=""; ns_v=""; shaper_pid=""
teardown() {
  if [ -n "$shaper_pid" ]; then kill "$shaper_pid" 2>/dev/null; wait "$shaper_pid" 2>/dev/null; shaper_pid=""; fi
  [ -n "$ns_h" ] && ip netns del "$ns_h" 2>/dev/null
  [ -n "$ns_v" ] && ip netns del "$ns_v" 2>/dev/null
  ns_h=""; ns_v=""
}
trap teardown EXIT
trap 'exit 130' INT TERM

# link_up RATE DELAY LOSS LOG [SCHEDULE]: the two namespaces, the shaper between them, addresses
# and routes; with a schedule the rate changes that many seconds after the shaper gets SIGUSR1.
# Sets ns_h, ns_v, host_addr and shaper_pid.
link_up() {
  local n=$(( $$ % 250 + 1 ))
  local prefix="${LINK_NS_PREFIX:-mxra}"
  ns_h="$prefix-h$$"; ns_v="$prefix-v$$"
  local dev_h="${prefix}h$$" dev_v="${prefix}v$$"
  host_addr="10.213.$n.1"; local viewer_addr="10.213.$n.2"
  ip netns add "$ns_h" && ip netns add "$ns_v" || return 1
  ip -n "$ns_h" link set lo up; ip -n "$ns_v" link set lo up
  local ready="$out/.shaper-ready"
  rm -f "$ready"
  local seed=$(( $(date +%s) % 100000 ))
  nice -n -10 "$shaper_bin" --ns-a "$ns_h" --dev-a "$dev_h" --ns-b "$ns_v" --dev-b "$dev_v" --rate-kbit "$1" \
    --delay-ms "$2" --loss "$3" --queue-ms 100 --log "$4" --seed "$seed" --rt ${5:+--schedule "$5"} \
    >"$ready" 2>"$4.err" &
  shaper_pid=$!
  for _ in $(seq 100); do grep -q ready "$ready" 2>/dev/null && break; sleep 0.05; done
  grep -q ready "$ready" || { cat "$4.err" >&2; return 1; }
  ip -n "$ns_h" addr add "$host_addr" peer "$viewer_addr" dev "$dev_h"
  ip -n "$ns_v" addr add "$viewer_addr" peer "$host_addr" dev "$dev_v"
  ip -n "$ns_h" link set "$dev_h" up; ip -n "$ns_v" link set "$dev_v" up
  ip -n "$ns_h" route add default dev "$dev_h"; ip -n "$ns_v" route add default dev "$dev_v"
}

echo "Molvex and VNC across a shaped link, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, load $(load);" \
  "links $links, contents $contents, presets $presets, peers $peers; ${G2G_SECONDS} s measured after ${G2G_WARMUP} s"
echo "build: $release"
runs=()
status=0
for l in ${links//,/ }; do
  read -r rate delay loss schedule <<<"$(link_of "$l")"
  for content in ${contents//,/ }; do
    unset G2G_REGION
    [ "$content" = R ] && export G2G_REGION=1024x512
    for peer in ${peers//,/ }; do
      plist="${presets//,/ }"; [ "$peer" = vnc ] && plist=vnc
      for preset in $plist; do
        name="$l-$content-$preset"
        before="$(load)"
        link_up "$rate" "$delay" "$loss" "$out/$name-link.jsonl" "$schedule" ||
          { echo "cannot build the link" >&2; teardown; exit 1; }
        # What runs while the figures are taken: the caller's (G2G_DURING, link_typing.sh's typing).
        during="${G2G_DURING:-}"; warmup="$G2G_WARMUP"; seconds="$G2G_SECONDS"
        # A changing link: its clock starts with the measurement, which covers the whole schedule.
        if [ -n "$schedule" ]; then
          during="kill -USR1 $shaper_pid${during:+; $during}"; warmup=0; seconds="${LINK_CHANGE_SECONDS:-55}"
        fi
        G2G_PEER="$peer" G2G_NETNS_HOST="$ns_h" G2G_NETNS_VIEWER="$ns_v" G2G_HOST_ADDR="$host_addr" \
          G2G_DURING="$during" G2G_WARMUP="$warmup" G2G_SECONDS="$seconds" \
          bash "$here/glass_to_glass.sh" --one "$([ "$peer" = vnc ] && echo hd || echo "$preset")" "$out" \
          >"$out/$name.txt" 2>"$out/$name.err" || status=1
        teardown
        after="$(load)"
        tag="$preset"; [ "$peer" = vnc ] && tag=vnc
        for kind in latency.jsonl inside.jsonl host.log viewer.log viewer.png bar.txt probe.txt; do
          [ -e "$out/$tag-$kind" ] && mv "$out/$tag-$kind" "$out/$name-$kind"
        done
        grep '^   {' "$out/$name.txt" | sed 's/^   //' |
          sed "s/^{/{\"loadBefore\":\"$before\",\"loadAfter\":\"$after\",\"link\":\"$l\",\"oneWayMs\":$delay,\"content\":\"$content\",\"peer\":\"$peer\",\"cell\":\"$name\",/" \
          >"$out/$name.json"
        runs+=("$name")
        echo "== $l, $content, $preset: load $before before, $after after"
        node "$here/link_report.js" "$out" "$name"
        [ -n "$schedule" ] && node "$here/link_report.js" "$out" --timeline "$name"
      done
    done
  done
done
echo
echo "== table (load after: $(load))"
node "$here/link_report.js" "$out" --table "${runs[@]}"
echo "samples and logs in $out"
exit "$status"
