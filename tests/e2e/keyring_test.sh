#!/usr/bin/env bash
# The fixed password after a restart with a locked login keyring, in the real program over a real
# gnome-keyring: nothing asks at start and the card says the fixed password cannot be used, with
# "解锁密钥环"; the keyring's prompt comes from that button only and is closed (the daemon living
# on) when a partner connects; the partner typing the right password is told why and loses no
# attempt; answered once nobody is connected, the prompt opens the fixed password for the next one.
# With MOLVEX_SHOTS set, screenshots of the host's display (and the viewer's) are kept there.
#   keyring_test.sh PROGRAM SIGNAL-SERVER
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/e2e-lib.sh"
program="$1"; server_bin="$2"
login_password="molvex-login"
fixed="Open-Sesame-42"
shots="${MOLVEX_SHOTS:-$E2E_TMP}"
mkdir -p "$shots"
# The buttons of both pages are pressed through the accessibility tree.
E2E_NO_AT_BRIDGE=0

prompt_shown() { [ -n "$(DISPLAY="$E2E_DISPLAY_H" xdotool search --onlyvisible --classname gcr-prompter 2>/dev/null)" ]; }
prompt_gone() { ! prompt_shown; }
# The host's keyring daemons: those started on its session bus carry its runtime folder.
keyring_pids() {
  local p
  for p in $(pgrep -f gnome-keyring-daemon); do
    grep -qsz "^XDG_RUNTIME_DIR=$E2E_TMP/run-host$" "/proc/$p/environ" && echo "$p"
  done | sort
}
host_log_count() { e2e_log_count "$E2E_DATA_host" "$1"; }
host_gone() { ! kill -0 "$E2E_PID_host" 2>/dev/null; }

e2e_server "$server_bin"
e2e_display H
e2e_display V
E2E_HOME_host="$E2E_TMP/home-host"
mkdir -p "$E2E_HOME_host"
config="{\"allowRemote\":true,\"verifyMode\":\"both\",\"tempCode\":\"$E2E_CODE\",\"refreshAfterSession\":false,\"updateAutoCheck\":false"

# ---- an earlier run: the login keyring open, the fixed password sealed under a key kept there ----
# Given in the old clear form, the program seals it once the keyring answers.
e2e_instance host "$E2E_DISPLAY_H" sh "$config,\"fixedPassword\":\"plain:$(printf %s "$fixed" | base64)\"}" \
  -c 'eval "export $(printf %s "$1" | gnome-keyring-daemon --unlock --components=secrets)"; exec "$0"' "$program" "$login_password"
sealed() { e2e_config_field "$E2E_DATA_host" fixedPassword | grep -q '^kcfp:'; }
e2e_wait 120 "the fixed password sealed in the open keyring" sealed
e2e_wait 60 "the host's main window" e2e_window "$E2E_DISPLAY_H" '^Molvex'
DISPLAY="$E2E_DISPLAY_H" xdotool windowactivate --sync "$(e2e_window "$E2E_DISPLAY_H" '^Molvex')" 2>/dev/null
DISPLAY="$E2E_DISPLAY_H" xdotool key --clearmodifiers ctrl+q ctrl+q
e2e_wait 60 "the first run ended" host_gone
# Its keyring daemon ends with its session bus; one that lingers is stopped here.
for _ in $(seq 50); do [ -z "$(keyring_pids)" ] && break; sleep 0.2; done
for p in $(keyring_pids); do kill "$p" 2>/dev/null; done
rm -rf "$E2E_TMP/run-host"
e2e_log "the fixed password is sealed; restarting with the keyring locked"

# ---- restarted with the login keyring locked (the daemon starts on demand, not unlocked) ----
e2e_instance host "$E2E_DISPLAY_H" "$program"
e2e_instance viewer "$E2E_DISPLAY_V" "$program" '{"updateAutoCheck":false}'
e2e_wait 120 "the host registered" e2e_config_field "$E2E_DATA_host" deviceId
E2E_HOST_ID="$(e2e_config_field "$E2E_DATA_host" deviceId)"
e2e_wait 120 "the viewer registered" e2e_config_field "$E2E_DATA_viewer" deviceId
e2e_wait 60 "the start's look at the keyring" e2e_log_has "$E2E_DATA_host" '固定密码解不开（密钥存储不可用）'
# The card offers the unlock; nothing was asked on its own.
e2e_wait 60 "the card's unlock button" e2e_where "$E2E_DISPLAY_H" '解锁密钥环'
sleep 2
prompt_gone || e2e_fail "a keyring prompt showed at start"
e2e_shot "$E2E_DISPLAY_H" "$shots/keyring-app-unavailable.png"
daemons="$(keyring_pids)"
[ -n "$daemons" ] || e2e_fail "no keyring daemon on the host's bus"

# ---- the unlock from the window shows the prompt; a partner connecting closes it ----
e2e_press "$E2E_DISPLAY_H" '解锁密钥环' || e2e_fail "could not press 解锁密钥环"
e2e_wait 60 "the keyring's prompt" prompt_shown
sleep 1
e2e_shot "$E2E_DISPLAY_H" "$shots/keyring-app-unlocking.png"
e2e_open_viewer
e2e_wait 30 "the prompt closed as the request came" prompt_gone
e2e_wait 30 "the prompt reported withdrawn" e2e_log_has "$E2E_DATA_host" '系统密钥环询问结束：已撤销'
[ "$(keyring_pids)" = "$daemons" ] || e2e_fail "the keyring daemon did not survive the closed prompt"
e2e_log "the prompt closed when the partner's request came; the keyring daemon lives on"

# ---- the partner types the right fixed password: its own reason, no attempt spent ----
e2e_enter_code "$fixed"
e2e_wait 30 "the viewer's own reason" e2e_log_has "$E2E_DATA_viewer" '对方的固定密码暂时不可用，未提交'
sleep 1
e2e_shot "$E2E_DISPLAY_V" "$shots/keyring-app-viewer.png"
[ "$(host_log_count '验证码错误')" = 0 ] || e2e_fail "the host counted a wrong code"
e2e_press "$E2E_DISPLAY_V" '取消' || e2e_fail "could not cancel the viewer window"
e2e_wait 30 "the request ended" e2e_log_has "$E2E_DATA_host" '被控会话结束'

# ---- nobody connected: the unlock again, answered with the keyring's password ----
e2e_press "$E2E_DISPLAY_H" '解锁密钥环' || e2e_fail "the unlock was not offered again"
e2e_wait 60 "the keyring's prompt again" prompt_shown
sleep 1
DISPLAY="$E2E_DISPLAY_H" xdotool type --delay 40 "$login_password"
DISPLAY="$E2E_DISPLAY_H" xdotool key Return
e2e_wait 60 "the fixed password opened" e2e_log_has "$E2E_DATA_host" '固定密码已可用'
e2e_wait 30 "the prompt gone" prompt_gone
sleep 1
e2e_shot "$E2E_DISPLAY_H" "$shots/keyring-app-unlocked.png"

# ---- the next partner gets in with the fixed password ----
requests="$(host_log_count '收到连接请求')"
more_requests() { [ "$(host_log_count '收到连接请求')" -gt "$requests" ]; }
main_win="$(e2e_window "$E2E_DISPLAY_V" 'Molvex')"
for attempt in 1 2 3; do
  e2e_type_host_id "$main_win" "$attempt"
  for _ in $(seq 100); do more_requests && break; sleep 0.2; done
  more_requests && break
done
more_requests || e2e_fail "the second request did not reach the host"
e2e_enter_code "$fixed"
e2e_wait 60 "the session through the fixed password" e2e_log_has "$E2E_DATA_host" '被控会话已建立 .* via fixed'
e2e_log "the fixed password works again without a restart"
