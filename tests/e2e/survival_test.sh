#!/usr/bin/env bash
# A session survives what happens to real connections, with two real Molvex instances driven through
# their windows: five wrong codes end the attempt with the lockout text and the right code on a new
# attempt still connects; the signalling server restarted mid-session (the picture keeps playing and
# both programs register again); 10% of UDP packets lost for 10 s (the picture keeps changing); all
# UDP lost until the viewer shows the lost connection, after which its "重新连接" (same window, new
# session, the code typed again) plays the picture again, while forged DTLS handshake messages come
# from both programs' addresses to each other from the first connectivity check on (a
# HelloVerifyRequest, ServerHellos, Certificates, ClientHellos and more, five rounds of each, the
# handshake-forgery table and its relatives); and the host's bar, shown while it is
# controlled, ends the session from its "断开" button (the viewer's window closes and its main window
# shows why).
# Runs in a network namespace of its own, so the loss touches nothing else on the machine.
#   survival_test.sh PROGRAM SIGNAL-SERVER DTLS-FORGER
set -u
if [ -z "${E2E_IN_NETNS:-}" ]; then
  exec unshare --net env E2E_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/e2e-lib.sh"
program="$1"; server_bin="$2"; forger="$3"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
E2E_NO_AT_BRIDGE=0

e2e_pair "$program" "$server_bin"
H="$E2E_DISPLAY_H" V="$E2E_DISPLAY_V"

# ---- five wrong codes, then the right one on a new attempt ----
e2e_open_viewer
for n in 1 2 3 4 5; do
  e2e_enter_code BADCODE2
  if [ "$n" -lt 5 ]; then
    e2e_wait 30 "wrong code $n counted by the host" e2e_log_has "$E2E_DATA_host" "验证码错误 [^ ]+ 剩余 $((5 - n)) 次"
  fi
done
e2e_wait 30 "the viewer's text for too many wrong codes" e2e_window "$V" '验证码错误次数过多'
e2e_log "five wrong codes end the attempt with the lockout text"
e2e_press "$V" 重新连接 || e2e_fail "no retry button on the viewer's end card"
e2e_enter_code "$E2E_CODE"
e2e_wait 120 "the host session" e2e_log_has "$E2E_DATA_host" '被控会话已建立'
e2e_wait_picture 90
e2e_log "the right code on a new attempt connects"

# ---- a changing picture: the host's top-left quadrant turns magenta and back every second ----
convert "$E2E_TMP/pattern.png" -fill 'rgb(224,32,208)' -draw 'rectangle 0,0 959,539' "$E2E_TMP/pattern-b.png"
(
  while :; do
    DISPLAY="$H" display -window root "$E2E_TMP/pattern-b.png"; sleep 1
    DISPLAY="$H" display -window root "$E2E_TMP/pattern.png"; sleep 1
  done
) &
E2E_PIDS+=($!)
shows() {  # shows RGB: the viewer's screen has a large box of that colour
  local w h
  read -r w h _ _ <<<"$(e2e_box "$E2E_TMP/live.png" "$1")" || return 1
  [ "${w:-0}" -ge 200 ] && [ "${h:-0}" -ge 120 ]
}
# picture_changes SECONDS: within that time the viewer shows both the red and the magenta quadrant.
# The windows are wide: on a loaded two-core machine the host's toggle (ImageMagick redrawing the root
# window), the viewer's X server and each screenshot all take seconds, and the viewer presents 2-3
# pictures a second; a picture that really stopped still fails every one of them.
picture_changes() {
  local red=0 magenta=0 _ until=$((SECONDS + $1))
  for _ in $(seq $(($1 * 2))); do
    [ "$SECONDS" -le "$until" ] || break
    e2e_shot "$V" "$E2E_TMP/live.png" || continue
    shows 224,48,32 && red=1
    shows 224,32,208 && magenta=1
    [ "$red" = 1 ] && [ "$magenta" = 1 ] && return 0
    sleep 0.5
  done
  return 1
}
picture_changes 30 || e2e_fail "the viewer's picture does not follow the host's changes"

# ---- the signalling server restarted mid-session ----
registrations() { e2e_log_count "$1" '已注册'; }
host_regs="$(registrations "$E2E_DATA_host")" viewer_regs="$(registrations "$E2E_DATA_viewer")"
e2e_server_restart "$server_bin"
picture_changes 45 || e2e_fail "the picture stopped when the signalling server restarted"
registered_again() { [ "$(registrations "$1")" -gt "$2" ]; }
e2e_wait 90 "the host registered again" registered_again "$E2E_DATA_host" "$host_regs"
e2e_wait 90 "the viewer registered again" registered_again "$E2E_DATA_viewer" "$viewer_regs"
picture_changes 45 || e2e_fail "the picture stopped after both registered again"
e2e_log "the session survives a restart of the signalling server"

# ---- 10% of UDP packets lost for 10 s ----
# Dropped on arrival, as a lossy link does: a drop on the way out would fail the sender's send call.
nft add table inet molvex_e2e
nft add chain inet molvex_e2e in '{ type filter hook input priority 0; }'
nft add rule inet molvex_e2e in meta l4proto udp numgen random mod 10 0 drop
# The loss lasts at least 10 s, longer (up to 40 s) until a change has been seen under it.
lossy_until=$((SECONDS + 10)) give_up=$((SECONDS + 40))
changed=0
while [ "$SECONDS" -lt "$lossy_until" ] || { [ "$changed" = 0 ] && [ "$SECONDS" -lt "$give_up" ]; }; do
  picture_changes 10 && changed=$((changed + 1))
done
nft delete table inet molvex_e2e
[ "$changed" -ge 1 ] || e2e_fail "the picture stopped under 10% packet loss"
picture_changes 45 || e2e_fail "the picture did not recover after the loss ended"
e2e_log "the picture keeps changing under 10% packet loss"

# ---- every UDP packet lost until the viewer gives up; "重新连接" then starts a new session ----
# Five seconds without a packet make the connection disconnected and ten more end the page with
# "network-lost" (its title then starts with "已断开"); the host is told over the signalling server,
# which the drop does not touch. Dropped on arrival, as above.
sessions="$(e2e_log_count "$E2E_DATA_host" '被控会话已建立')" ends="$(e2e_log_count "$E2E_DATA_host" '被控会话结束')"
grouped="${E2E_HOST_ID:0:3} ${E2E_HOST_ID:3:3} ${E2E_HOST_ID:6:3}"
viewer_win="$(e2e_window "$V" "$grouped")"
last_conn() { grep -o '被控会话已建立 [^ ]*' "$E2E_DATA_host/logs/molvex.log" | tail -n 1 | cut -d' ' -f2; }
old_conn="$(last_conn)"
nft add table inet molvex_e2e
nft add chain inet molvex_e2e in '{ type filter hook input priority 0; }'
nft add rule inet molvex_e2e in meta l4proto udp drop
e2e_log "all UDP dropped"
lost() { [ -n "$(e2e_window "$V" '^已断开')" ]; }
e2e_wait 60 "the viewer's end card after the connection was lost" lost
host_ended() { [ "$(e2e_log_count "$E2E_DATA_host" '被控会话结束')" -gt "$ends" ]; }
e2e_wait 30 "the host's session ended" host_ended
nft delete table inet molvex_e2e
e2e_log "the viewer shows the lost connection; UDP flows again"
# What a person sees: the end card drawn over where the picture was, its blue "重新连接" where the
# accessibility tree puts it. That is where it is clicked.
retry_shown() {
  local w h x y ax ay
  read -r ax ay <<<"$(e2e_where "$V" 重新连接)"
  [ -n "${ax:-}" ] || return 1
  e2e_shot "$V" "$E2E_TMP/lost.png" || return 1
  read -r w h x y <<<"$(e2e_box "$E2E_TMP/lost.png" 0,113,227)" || return 1
  [ "${w:-0}" -ge 60 ] && [ "$w" -le 240 ] && [ "${h:-0}" -ge 24 ] && [ "$h" -le 60 ] || return 1
  [ $((x + w / 2 - ax)) -le 4 ] && [ $((ax - x - w / 2)) -le 4 ] &&
    [ $((y + h / 2 - ay)) -le 4 ] && [ $((ay - y - h / 2)) -le 4 ] || return 1
  RETRY_AT="$ax $ay"
}
e2e_wait 30 "the end card with its retry button on the viewer's screen" retry_shown
e2e_log "the end card shows on the viewer's screen"
# Someone who knows both ends' addresses forges handshake messages from each to the other as the new
# session's connectivity checks begin; the handshake must still complete.
"$forger" 5 150 >"$E2E_TMP/forger.log" 2>&1 &
E2E_PIDS+=($!)
e2e_wait 20 "the forger watching" grep -q watching "$E2E_TMP/forger.log"
DISPLAY="$V" xdotool mousemove $RETRY_AT click 1
# The temporary code is never saved, so the new attempt asks for it again.
e2e_enter_code "$E2E_CODE"
new_session() { [ "$(e2e_log_count "$E2E_DATA_host" '被控会话已建立')" -gt "$sessions" ]; }
e2e_wait 120 "a new host session" new_session
# The session's record comes before its connectivity checks: wait for the forger to see them.
e2e_wait 60 "the forger seeing the new session's connectivity checks" grep -q "^round 1 " "$E2E_TMP/forger.log"
e2e_log "forged handshake messages: $(grep -c '^round' "$E2E_TMP/forger.log") rounds ($(tail -n 1 "$E2E_TMP/forger.log"))"
[ "$(last_conn)" != "$old_conn" ] || e2e_fail "the new session kept the old connection ID $old_conn"
[ "$(e2e_window "$V" "$grouped")" = "$viewer_win" ] || e2e_fail "reconnecting did not keep the viewer's window"
picture_changes 60 || e2e_fail "the picture does not play after reconnecting under forged handshake messages"
e2e_shot "$V" "$E2E_TMP/after-forgeries.png"
[ -z "${E2E_SHOTS_DIR:-}" ] || cp "$E2E_TMP/after-forgeries.png" "$E2E_SHOTS_DIR/"
e2e_log "after the loss, reconnecting from the end card plays the picture again, forged handshake messages and all"

# ---- the host's bar: shown while controlled; its "断开" ends the session ----
e2e_wait 30 "the host's bar shown" e2e_log_has "$E2E_DATA_host" '提示条已显示'
e2e_wait 30 "the host's bar opened under the pointer" e2e_bar_button
read -r bx by <<<"$E2E_BAR_BUTTON"
DISPLAY="$H" xdotool mousemove "$bx" "$by" click 1
e2e_wait 20 "the host's session ended from its bar" e2e_log_has "$E2E_DATA_host" '被控会话结束 [^ ]+ host-disconnected'
e2e_log "the host's bar shows the session and ends it"
# The viewer's window closes and its main window comes forward with the reason as a toast.
viewer_closed() { [ -z "$(e2e_window "$V" "$grouped")" ]; }
e2e_wait 20 "the viewer window closed" viewer_closed
e2e_wait 20 "the viewer's main window with the reason" \
  e2e_log_has "$E2E_DATA_viewer" "回到主界面：设备 $grouped.*已结束远程控制"
main_in_front() { DISPLAY="$V" xdotool getactivewindow getwindowname 2>/dev/null | grep -q '^Molvex'; }
e2e_wait 20 "the viewer's main window in front" main_in_front
e2e_shot "$V" "$E2E_TMP/ended.png"
e2e_log "the viewer's main window says the host ended the session"
