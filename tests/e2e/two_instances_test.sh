#!/usr/bin/env bash
# Two real Molvex instances on one machine, driven only through their windows: the viewer types the
# host's ID into its main window and the host's code into the viewer window, and the viewer window
# must then show the host's screen. The host's screen is a known picture (four coloured quadrants on
# the root window, the host's own windows hidden), compared point by point in a screenshot of the
# viewer's display.
#   two_instances_test.sh PROGRAM SIGNAL-SERVER
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/e2e-lib.sh"
program="$1"; server_bin="$2"
# GTK and WebKit keep allocations until exit; a leak report is not this test's subject.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"

e2e_server "$server_bin"
e2e_display H
e2e_display V

convert -size 960x540 xc:'rgb(224,48,32)' xc:'rgb(32,160,64)' +append \
  \( -size 960x540 xc:'rgb(32,80,224)' xc:'rgb(240,208,32)' +append \) -append "$E2E_TMP/pattern.png"
DISPLAY="$E2E_DISPLAY_H" display -window root "$E2E_TMP/pattern.png"

code="E2ECODE7"
e2e_instance host "$E2E_DISPLAY_H" "$program" \
  "{\"allowRemote\":true,\"tempCode\":\"$code\",\"refreshAfterSession\":false,\"updateAutoCheck\":false}" --hidden
e2e_instance viewer "$E2E_DISPLAY_V" "$program" '{"updateAutoCheck":false}'

e2e_wait 120 "the host registered" e2e_config_field "$E2E_DATA_host" deviceId
host_id="$(e2e_config_field "$E2E_DATA_host" deviceId)"
e2e_log "host device $host_id"
e2e_wait 120 "the viewer registered" e2e_config_field "$E2E_DATA_viewer" deviceId
e2e_wait 60 "the viewer's main window" e2e_window "$E2E_DISPLAY_V" 'Molvex'
main_win="$(e2e_window "$E2E_DISPLAY_V" 'Molvex')"
grouped="${host_id:0:3} ${host_id:3:3} ${host_id:6:3}"
# The partner-ID field of the main page, in window coordinates (the main window opens at 1000x720).
# The page may still be loading on a slow machine: type again until the viewer window opens.
opened=0
for attempt in 1 2 3 4 5 6; do
  # Once any viewer window exists, clicking at the main page's field could land in it instead.
  if [ -z "$(e2e_window "$E2E_DISPLAY_V" "$grouped")" ]; then
    DISPLAY="$E2E_DISPLAY_V" xdotool mousemove --window "$main_win" 459 477 click 1
    sleep 0.3
    DISPLAY="$E2E_DISPLAY_V" xdotool key ctrl+a BackSpace
    DISPLAY="$E2E_DISPLAY_V" xdotool type --delay 40 "$host_id"
    DISPLAY="$E2E_DISPLAY_V" xdotool key Return
  fi
  for _ in $(seq 150); do
    if e2e_log_has "$E2E_DATA_host" '收到连接请求'; then opened=1; break; fi
    sleep 0.2
  done
  [ "$opened" = 1 ] && break
  e2e_log "no connection request at the host yet (attempt $attempt)"
done
[ "$opened" = 1 ] || e2e_fail "typing the host's ID reached no host"

# The code card sets the window title; the code field takes the focus once the card is drawn.
for _ in $(seq 450); do
  [ -n "$(e2e_window "$E2E_DISPLAY_V" "输入验证码")" ] && break
  sleep 0.2
done
[ -n "$(e2e_window "$E2E_DISPLAY_V" "输入验证码")" ] || e2e_log "no code-card title seen; typing the code anyway"
sleep 0.5
DISPLAY="$E2E_DISPLAY_V" xdotool type --delay 40 "$code"
DISPLAY="$E2E_DISPLAY_V" xdotool key Return
e2e_wait 120 "the host session" e2e_log_has "$E2E_DATA_host" '被控会话已建立'

# The picture: each colour of the pattern must fill a large box on the viewer's display, and the
# four boxes must stand as they do on the host (red left of green, blue below red, yellow below green).
box() {  # box SHOT R,G,B -> "W H X Y" of the pixels near that colour
  convert "$1" -fuzz 4% -fill black +opaque "rgb($2)" -trim -format '%w %h %X %Y' info: 2>/dev/null
}
picture_shown() {
  local shot="$E2E_TMP/viewer.png"
  e2e_shot "$E2E_DISPLAY_V" "$shot" || return 1
  local r g b y
  read -r rw rh rx ry <<<"$(box "$shot" 224,48,32)" || return 1
  read -r gw gh gx gy <<<"$(box "$shot" 32,160,64)" || return 1
  read -r bw bh bx by <<<"$(box "$shot" 32,80,224)" || return 1
  read -r yw yh yx yy <<<"$(box "$shot" 240,208,32)" || return 1
  for v in "$rw" "$gw" "$bw" "$yw"; do [ "${v:-0}" -ge 200 ] || { e2e_log "box widths: $rw $gw $bw $yw"; return 1; }; done
  for v in "$rh" "$gh" "$bh" "$yh"; do [ "${v:-0}" -ge 120 ] || { e2e_log "box heights: $rh $gh $bh $yh"; return 1; }; done
  [ "$gx" -gt "$rx" ] && [ "$by" -gt "$ry" ] && [ "$yx" -gt "$bx" ] && [ "$yy" -gt "$gy" ] ||
    { e2e_log "boxes out of place: red $rx,$ry green $gx,$gy blue $bx,$by yellow $yx,$yy"; return 1; }
}
ok=0
for _ in $(seq 90); do
  if picture_shown 2>/dev/null; then ok=1; break; fi
  sleep 1
done
cp "$E2E_TMP/viewer.png" "${E2E_SHOT_OUT:-/tmp/molvex-e2e-viewer.png}" 2>/dev/null
if [ "$ok" != 1 ]; then
  picture_shown
  e2e_log "host log:"; tail -30 "$E2E_DATA_host/logs/molvex.log" >&2
  e2e_log "viewer log:"; tail -30 "$E2E_DATA_viewer/logs/molvex.log" >&2
  e2e_fail "the viewer window does not show the host's screen"
fi
e2e_log "the viewer window shows the host's screen"
