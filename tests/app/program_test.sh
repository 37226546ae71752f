#!/usr/bin/env bash
# The real program under Xvfb + openbox: the main window with Chinese text and its icon, --hidden, the
# single-instance hand-over, one process per data directory, Ctrl+C keeping config.json whole,
# start-up errors in a message box, the exit status of a start without a display, closing the
# main window without a tray, and SIGTERM at several points of start-up.
# Usage: program_test.sh <molvex binary> <signal server binary>   (run inside with-xvfb-wm)
set -u
bin="$1"; server="$2"
work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.out; do echo "== $f"; tail -20 "$f"; done >&2; exit 1; }
# The update check must never look up the real update host from a test.
export MOLVEX_LOG_STDERR=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 MOLVEX_UPDATE_URL="http://127.0.0.1:9/update.json"
port=$(( 20000 + RANDOM % 20000 ))
"$server" --listen "127.0.0.1:$port" >"$work/server.out" 2>&1 & pids+=($!)
export MOLVEX_SERVER="ws://127.0.0.1:$port"

wait_for() {  # wait_for <seconds> <command...>
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
visible_main() { xdotool search --onlyvisible --name "^Molvex远程 Corvin$"; }

# 1. Default data directory (a scratch HOME): the window appears and registers.
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$HOME"
# Its update module is silenced: the line about MOLVEX_UPDATE_URL must belong to it.
MOLVEX_LOG="info,molvex::update=off" "$bin" >"$work/a.out" 2>&1 & a=$!; pids+=($a)
wait_for 120 visible_main || fail "no main window"
wait_for 120 grep -q "已注册" "$work/a.out" || fail "not registered"
grep -q "MOLVEX_UPDATE_URL 指定" "$work/a.out" && fail "the update address line ignores the update module's level"
[ -n "${MOLVEX_SHOT_DIR:-}" ] && import -window root "$MOLVEX_SHOT_DIR/main-window.png"
# The window carries the program's own icon, drawn at the sizes panels and switchers pick from.
win="$(visible_main | head -1)"
icons="$(xprop -len 1000000 -id "$win" _NET_WM_ICON | grep -o "Icon ([0-9]* x [0-9]*)" | tr '\n' ' ')"
[ "$icons" = "Icon (16 x 16) Icon (32 x 32) Icon (48 x 48) Icon (64 x 64) Icon (128 x 128) Icon (256 x 256) " ] ||
  fail "window icon sizes: $icons"

# 2. A second start with the default directory hands over and exits 0; the first shows its window.
xdotool search --onlyvisible --name "^Molvex远程 Corvin$" windowunmap --sync
timeout 90 "$bin" >"$work/b.out" 2>&1; rc=$?
[ "$rc" = 0 ] || fail "second start exited $rc"
wait_for 60 visible_main || fail "the first instance did not show its window"
grep -q "启动" "$work/b.out" && fail "the second start built a core"

# 3. Ctrl+C takes the quit path: exit 0, config.json intact.
kill -INT "$a"
wait_for 30 bash -c "! kill -0 $a" || fail "no exit after SIGINT"
wait "$a"; rc=$?
[ "$rc" = 0 ] || fail "exit status $rc after SIGINT"
cfg="$XDG_DATA_HOME/dev.zemtrovo.molvex.cv/config.json"
python3 -c "import json,sys; json.load(open(sys.argv[1]))" "$cfg" || fail "config.json damaged"

# 4. --hidden with a custom directory shows no window; a second process on that directory refuses.
export MOLVEX_USER_DATA="$work/custom"
"$bin" --hidden >"$work/c.out" 2>&1 & c=$!; pids+=($c)
wait_for 120 grep -q "已注册" "$work/c.out" || fail "hidden instance did not register"
grep -q "MOLVEX_UPDATE_URL 指定" "$work/c.out" || fail "no line for the overridden update address"
visible_main && fail "--hidden showed a window"
#    A start that cannot go on says why in a message box as well as on standard error.
error_box() { xdotool search --onlyvisible --name "^Molvex远程 Corvin 无法启动$"; }
expect_start_error() {  # expect_start_error <out file> <text> <screenshot name>
  timeout 90 "$bin" >"$1" 2>&1 & local e=$!
  wait_for 60 error_box || fail "no message box for: $2"
  [ -n "${MOLVEX_SHOT_DIR:-}" ] && import -window root "$MOLVEX_SHOT_DIR/$3.png"
  xdotool windowactivate --sync "$(error_box | head -n 1)" key Return
  wait "$e"; local rc=$?
  [ "$rc" = 1 ] || fail "start with a start-up error exited $rc"
  grep -q "$2" "$1" || fail "no line on standard error for: $2"
}
expect_start_error "$work/d.out" "已被另一个正在运行的 Molvex 使用" start-error-busy
kill -TERM "$c"; wait "$c"; rc=$?
[ "$rc" = 0 ] || fail "exit status $rc after SIGTERM"

# 5. Without a display to open the shell cannot start: status 101 and a message.
MOLVEX_USER_DATA="$work/nodisplay" DISPLAY=:9876 WAYLAND_DISPLAY= timeout 90 "$bin" >"$work/e.out" 2>&1; rc=$?
[ "$rc" = 101 ] || fail "start without a display exited $rc"
grep -q "无法打开图形显示" "$work/e.out" || fail "no message for the missing display"

# 6. A data directory that cannot be made is named with its cause.
echo x >"$work/blocker"
MOLVEX_USER_DATA="$work/blocker/data" expect_start_error "$work/e.out" \
  "无法创建数据目录 $work/blocker/data：路径中有一段是文件而不是文件夹" start-error-folder

# 7. Without a tray icon (none under a bare window manager), closing the main window quits, once it
#    has said so: a hidden program could never be brought back.
export MOLVEX_USER_DATA="$work/notray"
"$bin" >"$work/f.out" 2>&1 & f=$!; pids+=($f)
wait_for 120 visible_main || fail "no main window without a tray"
wait_for 120 grep -q "已注册" "$work/f.out" || fail "not registered without a tray"
xdotool windowactivate --sync "$(visible_main | head -n 1)" key alt+F4
wait_for 60 bash -c "! kill -0 $f" || fail "closing the main window without a tray left the program running"
wait "$f"; rc=$?
[ "$rc" = 0 ] || fail "exit status $rc after closing the main window"
grep -q "没有可见的托盘图标" "$work/f.out" || fail "no notice that closing quits"
# 8. TERM at different points of start-up, with no signalling server to reach (every connection
#    attempt fails and another follows): the quit path ends the program cleanly. 143 only for a TERM
#    that may have come before the handler exists (no line yet that is written after it).
term_at() {  # term_at <name> <line to wait for, or empty> <extra delay>
  local out="$work/term-$1.out"
  MOLVEX_USER_DATA="$work/term-$1" MOLVEX_SERVER="ws://127.0.0.1:9" "$bin" --hidden >"$out" 2>&1 & local t=$!
  pids+=($t)
  if [ -n "$2" ]; then wait_for 120 grep -q "$2" "$out" || fail "term $1: no line $2"; fi
  sleep "$3"
  kill -TERM "$t"
  wait_for 60 bash -c "! kill -0 $t" || fail "term $1: no exit after SIGTERM"
  wait "$t"; local rc=$?
  if [ "$rc" = 143 ] && ! grep -q "连接失败" "$out"; then return 0; fi
  [ "$rc" = 0 ] || fail "term $1: exit status $rc after SIGTERM"
}
term_at early "" 0.3
term_at started "启动：" 0.2
term_at retry "连接失败" 0.9  # in the next attempt, while the proxy setting is read
echo "program test passed"
