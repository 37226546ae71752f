#!/usr/bin/env bash
# Quitting with a session open: two real instances over the local signalling server, the viewer
# playing the host's screen on a display without GLX (so it draws without OpenGL); Ctrl+Q on the
# viewer's main window, pressed twice. The host must hear the viewer's bye "app-quit" (once), the
# viewer must leave its quit path within 3 s and exit 0 under the leak checker, its native session
# ended (every thread of it joined) before it exits.
#   quit_test.sh PROGRAM SIGNAL-SERVER
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/e2e-lib.sh"
program="$1"; server_bin="$2"
supp="$here/../tools/lsan-desktop.supp"

# The leak checker is on: what the desktop libraries keep until exit is suppressed, anything of
# ours left behind (a session, a thread's state) is reported and fails the viewer's exit code.
E2E_NO_GLX="V" ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=1" LSAN_OPTIONS="suppressions=$supp:print_suppressions=0" \
  e2e_pair "$program" "$server_bin"
e2e_connect
e2e_wait 120 "the viewer's first picture without GLX" e2e_log_has "$E2E_DATA_viewer" '第一帧已上屏'
e2e_log_has "$E2E_DATA_viewer" '软件绘制' || e2e_fail "the viewer did not draw in software on a display without GLX"
main_win="$(e2e_window "$E2E_DISPLAY_V" '^Molvex')"
[ -n "$main_win" ] || e2e_fail "no main window on the viewer's display"
e2e_log "session open; quitting the viewer"

# The main window takes the accelerator (viewer windows have none): bring it forward first.
DISPLAY="$E2E_DISPLAY_V" xdotool windowactivate --sync "$main_win" 2>/dev/null ||
  DISPLAY="$E2E_DISPLAY_V" xdotool windowfocus --sync "$main_win"
started=$(date +%s%N)
DISPLAY="$E2E_DISPLAY_V" xdotool key --clearmodifiers ctrl+q ctrl+q

# The program's own exit (its last log line) within 3 s.
left=""
for _ in $(seq 100); do
  if e2e_log_has "$E2E_DATA_viewer" '\[main\] 退出'; then left=$(date +%s%N); break; fi
  sleep 0.05
done
[ -n "$left" ] || { tail -20 "$E2E_DATA_viewer/logs/molvex.log" >&2; e2e_fail "the viewer did not quit within 5 s of Ctrl+Q"; }
quit_ms=$(( (left - started) / 1000000 ))
e2e_log "the viewer left its main loop ${quit_ms} ms after Ctrl+Q"
[ "$quit_ms" -le 3000 ] || e2e_fail "quitting took ${quit_ms} ms (more than 3 s)"

# The process itself ends (the leak check runs at exit and may take a while under ASan).
status=""
for _ in $(seq 600); do
  if ! kill -0 "$E2E_PID_viewer" 2>/dev/null; then wait "$E2E_PID_viewer"; status=$?; break; fi
  sleep 0.1
done
[ -n "$status" ] || e2e_fail "the viewer process did not end within 60 s of leaving its main loop"
if grep -q "LeakSanitizer" "$E2E_TMP/viewer.out"; then
  grep -A30 "LeakSanitizer" "$E2E_TMP/viewer.out" | head -60 >&2
  e2e_fail "the viewer left memory behind at exit"
fi
[ "$status" = 0 ] || { tail -30 "$E2E_TMP/viewer.out" >&2; e2e_fail "the viewer exited with $status"; }

# Its native session ended (the end line comes after its threads are joined) before the exit.
end_line=$(grep -n '原生控制端会话已结束' "$E2E_DATA_viewer/logs/molvex.log" | head -n 1 | cut -d: -f1)
exit_line=$(grep -n '\[main\] 退出' "$E2E_DATA_viewer/logs/molvex.log" | head -n 1 | cut -d: -f1)
[ -n "$end_line" ] || e2e_fail "the viewer's native session never logged its end"
[ "$end_line" -lt "$exit_line" ] || e2e_fail "the native session ended after the program's exit line"
[ "$(e2e_log_count "$E2E_DATA_viewer" '\[main\] 退出')" = 1 ] || e2e_fail "the viewer's exit ran more than once"

# The host heard the bye with the quit's reason, once.
e2e_wait 10 "the host's session end" e2e_log_has "$E2E_DATA_host" '被控会话结束 .* app-quit'
n=$(e2e_log_count "$E2E_DATA_host" '被控会话结束 ')
[ "$n" = 1 ] || e2e_fail "the host ended $n sessions (expected one)"
e2e_log "the host ended the session with app-quit; the viewer exited 0 in ${quit_ms} ms"
