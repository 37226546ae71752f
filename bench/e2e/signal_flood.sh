#!/usr/bin/env bash
# A hostile signalling server floods a live viewer session: two release-build instances on their own
# Xvfb displays, as in the e2e tests, with molvex_flood_server in place of the local server. Once the
# viewer shows the host's screen, the server sends the viewer FLOOD_RATE signals a second (default
# 200) of 130 000 bytes each, of a kind the page does not handle, as if from the host. The viewer
# program's RSS and CPU and the RSS of its largest web process (the viewer window's) are printed
# every FLOOD_STEP seconds for FLOOD_SECONDS; then the host ends the session from its bar and the
# time until the viewer's window closes is printed (the viewer still answers under the flood).
#   bench/e2e/signal_flood.sh
# Environment: FLOOD_SECONDS (default 60), FLOOD_STEP (default 5), FLOOD_RATE, FLOOD_BYTES and
# FLOOD_KIND (read by the server), FLOOD_OUT (folder for the logs), MOLVEX_BIN_DIR (build tree of
# the two instances, default build/release; the flood server always comes from build/release).
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/bench_paths.sh"
flood_bin="$root/build/release/bench/e2e/molvex_flood_server"

if [ "${1:-}" != "--run" ]; then
  if [ ! -x "$program" ] || [ ! -x "$flood_bin" ]; then
    MOLVEX_JOBS="${MOLVEX_JOBS:-3}" "$root/scripts/build" release molvex molvex_flood_server || exit 1
  fi
  out="${FLOOD_OUT:-$(mktemp -d /tmp/molvex-flood.XXXXXX)}"
  mkdir -p "$out"
  echo "signal flood, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), program $program"
  FLOOD_DIR="$out" bash "$0" --run
  status=$?
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); logs in $out"
  exit "$status"
fi

# ---- the run ----
out="$FLOOD_DIR"
source "$root/tests/e2e/e2e-lib.sh"
seconds="${FLOOD_SECONDS:-60}"; step="${FLOOD_STEP:-5}"

descendants() { local p; for p in $(pgrep -P "$1"); do echo "$p"; descendants "$p"; done; }
rss_mb() { awk '$1 == "VmRSS:" {printf "%.0f", $2 / 1024}' "/proc/$1/status" 2>/dev/null; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null; }
# The largest web process the viewer started: its viewer window's (the main window's is small).
web_pid() {
  local p best="" most=0 r
  for p in $(descendants "$1"); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = WebKitWebProces ] || continue
    r="$(rss_mb "$p")"
    [ "${r:-0}" -gt "$most" ] && { most="$r"; best="$p"; }
  done
  echo "$best"
}

# The server floods once the picture shows (the flood would keep it from showing before this fix).
export FLOOD_AFTER_FILE="$E2E_TMP/flood-now"
e2e_pair "$program" "$flood_bin"
viewer_pid="$(pgrep -P "$E2E_PID_viewer" -x molvex | head -n 1)"
[ -n "$viewer_pid" ] || e2e_fail "the viewer process was not found"
e2e_connect
touch "$FLOOD_AFTER_FILE"
e2e_wait 30 "the flood" grep -q '^flood: 1 s' "$E2E_TMP/server.log"
web="$(web_pid "$viewer_pid")"
hz="$(getconf CLK_TCK)"
printf '%6s %12s %10s %14s %8s\n' "s" "viewer MB" "web MB" "viewer CPU %" "sent MB"
printf '%6s %12s %10s %14s %8s\n' 0 "$(rss_mb "$viewer_pid")" "$(rss_mb "$web")" - 0
last="$(cpu_ticks "$viewer_pid")"
for t in $(seq "$step" "$step" "$seconds"); do
  sleep "$step"
  now="$(cpu_ticks "$viewer_pid")"
  [ -n "$now" ] || e2e_fail "the viewer ended during the flood"
  sent="$(grep '^flood: ' "$E2E_TMP/server.log" | tail -n 1 | sed -n 's/.*sent (\([0-9]*\) MB).*/\1/p')"
  printf '%6s %12s %10s %14s %8s\n' "$t" "$(rss_mb "$viewer_pid")" "$(rss_mb "$web")" \
    "$(( (now - last) * 100 / hz / step ))" "${sent:-?}"
  last="$now"
done

# ---- the session still ends at once: the host's bar ----
e2e_wait 30 "the host's bar shown" e2e_log_has "$E2E_DATA_host" '提示条已显示'
e2e_wait 30 "the host's bar opened under the pointer" e2e_bar_button
read -r bx by <<<"$E2E_BAR_BUTTON"
grouped="${E2E_HOST_ID:0:3} ${E2E_HOST_ID:3:3} ${E2E_HOST_ID:6:3}"
start_ms="$(date +%s%3N)"
DISPLAY="$E2E_DISPLAY_H" xdotool mousemove "$bx" "$by" click 1
closed=""
for _ in $(seq 3000); do
  [ -z "$(e2e_window "$E2E_DISPLAY_V" "$grouped")" ] && { closed="$(( $(date +%s%3N) - start_ms )) ms"; break; }
  [ $(( $(date +%s%3N) - start_ms )) -lt 300000 ] || break
  sleep 0.1
done
echo "host's bar 断开 -> viewer window closed: ${closed:-not within 300 s}"
cp "$E2E_TMP/server.log" "$out/server.log"
cp "$E2E_DATA_viewer/logs/molvex.log" "$out/viewer.log"
cp "$E2E_DATA_host/logs/molvex.log" "$out/host.log"
