#!/usr/bin/env bash
# The viewer on a busy machine: the host, the viewer (on a display without GLX, so it paints in
# software), their X servers and moving content all on one core shared with two busy loops. The
# viewer's pictures must not hold back the page's messages to the program (it lays out the box the
# picture goes in through them): the session stays up past the first-picture limit and the picture
# is shown.
#   busy_core_test.sh PROGRAM SIGNAL-SERVER MOVING-SQUARE
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
program="$1"; server_bin="$2"; mover="$3"
# Everything below runs on one core: the last one this process may use.
if [ -z "${E2E_BUSY_CORE:-}" ]; then
  allowed="$(taskset -pc $$ | sed 's/.*: //')"
  core="$(echo "$allowed" | tr ',' '\n' | tail -n 1 | sed 's/.*-//')"
  exec env E2E_BUSY_CORE="$core" taskset -c "$core" bash "$0" "$@"
fi
source "$here/e2e-lib.sh"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
E2E_NO_GLX="V"
e2e_log "on core $E2E_BUSY_CORE"

e2e_pair "$program" "$server_bin"
DISPLAY="$E2E_DISPLAY_H" "$mover" &
E2E_PIDS+=($!)
for _ in 1 2; do
  bash -c 'while :; do :; done' &
  E2E_PIDS+=($!)
done
e2e_log "two busy loops and the moving square share the core"

vlog="$E2E_DATA_viewer/logs/molvex.log"
ended() { e2e_log_has "$E2E_DATA_viewer" '没有收到画面|页面未就绪|原生控制端出错'; }
e2e_open_viewer
e2e_enter_code "$E2E_CODE"
e2e_wait 240 "the host session" e2e_log_has "$E2E_DATA_host" '被控会话已建立'
# The picture within the limit the session has for it; the waits are bounded on the clock.
until=$((SECONDS + 150))
while ! e2e_log_has "$E2E_DATA_viewer" '第一帧已上屏'; do
  ended && { grep -E '没有收到画面|页面未就绪|原生控制端出错' "$vlog" | tail -n 3 >&2; e2e_fail "the session ended without showing a picture"; }
  [ "$SECONDS" -lt "$until" ] || e2e_fail "no picture shown within 150 s"
  sleep 1
done
e2e_log "the first picture is up"
e2e_wait_picture 120
# Past the first-picture limit (25 s from the connection) the session is still up and showing.
sleep 30
ended && e2e_fail "the session ended: $(grep -E '没有收到画面|页面未就绪|原生控制端出错' "$vlog" | tail -n 1)"
e2e_wait_picture 120
e2e_log "the session stays up on the busy core and shows the picture"
