#!/usr/bin/env bash
# Two real Molvex instances on one machine, driven only through their windows, as a person would:
# the viewer types the host's ID into its main window and the host's code into the viewer window;
# the viewer window must then show the host's screen (a known picture), take the pointer and the
# keyboard to the host, keep the clipboard in step both ways, send a file from its toolbar into the
# host's Downloads folder, and quitting the viewer must end the host's session with its reason.
#   two_instances_test.sh PROGRAM SIGNAL-SERVER
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/e2e-lib.sh"
program="$1"; server_bin="$2"
# GTK and WebKit keep allocations until exit; a leak report is not this test's subject.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
# The viewer's toolbar is pressed through the accessibility tree.
E2E_NO_AT_BRIDGE=0

e2e_pair "$program" "$server_bin"
e2e_connect

H="$E2E_DISPLAY_H" V="$E2E_DISPLAY_V"
read -r pic_x pic_y pic_w pic_h <<<"$E2E_PIC"
# viewer_point FX FY: the viewer-screen point showing the host's point (FX/4 * 1920, FY/4 * 1080).
viewer_point() { echo "$((pic_x + pic_w * $1 / 4)) $((pic_y + pic_h * $2 / 4))"; }

# ---- pointer and keys: a test window on the host records what arrives ----
DISPLAY="$H" xev -geometry 480x320+1200+700 -name molvex-e2e-keys >"$E2E_TMP/xev.log" 2>&1 &
E2E_PIDS+=($!)
e2e_wait 20 "the host's test window" e2e_window "$H" molvex-e2e-keys
sleep 0.5
read -r vx vy <<<"$(viewer_point 3 3)"
DISPLAY="$V" xdotool mousemove "$vx" "$vy"
sleep 0.3
DISPLAY="$V" xdotool mousemove "$((vx + 2))" "$((vy + 2))"
host_pointer_near() {  # host_pointer_near X Y TOLERANCE
  local X Y SCREEN WINDOW
  eval "$(DISPLAY="$H" xdotool getmouselocation --shell)"
  [ $((X > $1 ? X - $1 : $1 - X)) -le "$3" ] && [ $((Y > $2 ? Y - $2 : $2 - Y)) -le "$3" ]
}
e2e_wait 20 "the host's pointer where the viewer's points (1440,810)" host_pointer_near 1440 810 24
e2e_log "pointer moves reach the host"
DISPLAY="$V" xdotool click 1
e2e_wait 20 "a click in the host's test window" grep -q ButtonPress "$E2E_TMP/xev.log"
e2e_log "clicks reach the host"
sleep 0.3
DISPLAY="$V" xdotool type --delay 80 molvex
typed() {  # the letters of the KeyPress events the test window saw, in order
  awk '/^KeyPress event/ {k=1; next} k && /keysym/ {sub(/.*keysym 0x[0-9a-f]+, /, ""); sub(/\).*/, ""); printf "%s", $0; k=0}' \
    "$E2E_TMP/xev.log"
}
for _ in $(seq 100); do [ "$(typed)" = molvex ] && break; sleep 0.2; done
[ "$(typed)" = molvex ] || e2e_fail "keys typed in the viewer arrived as '$(typed)'"
e2e_log "typed text reaches the host"

# ---- clipboard, both ways ----
from_host="来自被控端的文字 $RANDOM"
printf '%s' "$from_host" | DISPLAY="$H" xclip -quiet -selection clipboard -i >/dev/null 2>&1 &
E2E_PIDS+=($!)
clip_is() { [ "$(DISPLAY="$1" xclip -o -selection clipboard 2>/dev/null)" = "$2" ]; }
e2e_wait 20 "the host's clipboard on the viewer" clip_is "$V" "$from_host"
e2e_log "the host's clipboard reaches the viewer"
from_viewer="来自控制端的文字 $RANDOM"
printf '%s' "$from_viewer" | DISPLAY="$V" xclip -quiet -selection clipboard -i >/dev/null 2>&1 &
E2E_PIDS+=($!)
# The viewer sends its clipboard when its window takes the focus, as after switching windows.
viewer_win="$(e2e_window "$V" "${E2E_HOST_ID:0:3} ${E2E_HOST_ID:3:3}")"
main_win="$(e2e_window "$V" '^Molvex')"
DISPLAY="$V" xdotool windowactivate --sync "$main_win" 2>/dev/null
sleep 0.3
DISPLAY="$V" xdotool windowactivate --sync "$viewer_win" 2>/dev/null
e2e_wait 20 "the viewer's clipboard on the host" clip_is "$H" "$from_viewer"
e2e_log "the viewer's clipboard reaches the host"

# ---- a file from the toolbar into the host's Downloads ----
# 8 MiB by default, several of the page's requests and the host's pause mark: about 3 s under ASan
# on two cores (E2E_FILE_MIB sets the size to measure it; bench/e2e/file_send.sh measures the speed).
head -c $((${E2E_FILE_MIB:-8} * 1024 * 1024 + 123)) /dev/urandom >"$E2E_TMP/e2e-send.bin"
want="$(sha256sum <"$E2E_TMP/e2e-send.bin" | cut -d' ' -f1)"
e2e_send_file "$V" "$E2E_TMP/e2e-send.bin"
received() { [ "$(sha256sum <"$E2E_HOME_host/Downloads/e2e-send.bin" 2>/dev/null | cut -d' ' -f1)" = "$want" ]; }
sent_at=$SECONDS
e2e_wait 60 "the file intact in the host's Downloads" received
e2e_log "the file from the toolbar reaches the host's Downloads intact ($((SECONDS - sent_at)) s)"

# ---- quitting the viewer ends the host's session with its reason ----
DISPLAY="$V" xdotool windowactivate --sync "$main_win" 2>/dev/null
DISPLAY="$V" xdotool key ctrl+q
# The viewer's quit sends a bye "app-quit" through the server and closes its peer connection; the host
# ends with whichever reaches it first.
e2e_wait 20 "the host's session ended by the viewer's quit" \
  e2e_log_has "$E2E_DATA_host" '被控会话结束 [^ ]+ (app-quit|peer-closed)'
viewer_gone() { ! kill -0 "$E2E_PID_viewer" 2>/dev/null; }
e2e_wait 20 "the viewer program ended" viewer_gone
e2e_log "quitting the viewer ends the host's session"
