#!/usr/bin/env bash
# SIGTERM at random moments of start-up, run after run, two programs at a time: one whose signalling
# server answers (TERM before or after registering), one whose server cannot be reached (TERM during
# a connection attempt). Every run must end by the quit path with status 0, or with 143 when the
# signal may have come before the program could take it; a crash (a sanitizer's report, 139) or a
# hang fails.
# Usage: term_loop_test.sh <molvex binary> <signal server binary> [pairs, default 3]
#        (run inside with-xvfb-wm)
set -u
bin="$1"; server="$2"; pairs="${3:-3}"
work="$(mktemp -d)"
pids=()
# The runs go on in subshells: each leaves its program's pid in a file for the clean-up.
cleanup() {
  for p in "${pids[@]}" $(cat "$work"/*.pid 2>/dev/null); do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
export MOLVEX_LOG_STDERR=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 MOLVEX_UPDATE_URL="http://127.0.0.1:9/update.json"
port=$(( 20000 + RANDOM % 20000 ))
"$server" --listen "127.0.0.1:$port" >"$work/server.out" 2>&1 & pids+=($!)

# One run: start, wait for a line, TERM after a random delay, then at most 60 s for the exit. The
# line is, by lot, the start banner (then 0-8 s: on a slow start most signals come before the
# program takes them) or the update check's address, logged just before the program takes the
# signals (then 0-3 s: the quit path, before or during registration). Prints nothing when the run
# ended well, else what went wrong.
one_run() {  # one_run <name> <server address>
  local out="$work/$1.out" line="启动：" tenths=$(( RANDOM % 81 ))
  if (( RANDOM % 2 )); then line="MOLVEX_UPDATE_URL 指定"; tenths=$(( RANDOM % 31 )); fi
  local delay="$(( tenths / 10 )).$(( tenths % 10 ))"
  MOLVEX_USER_DATA="$work/$1" MOLVEX_SERVER="$2" "$bin" --hidden >"$out" 2>&1 & local t=$!
  echo "$t" >"$work/$1.pid"
  for _ in $(seq 1200); do grep -q "$line" "$out" && break; kill -0 "$t" 2>/dev/null || break; sleep 0.05; done
  sleep "$delay"
  kill -TERM "$t" 2>/dev/null
  for _ in $(seq 600); do kill -0 "$t" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$t" 2>/dev/null; then
    kill -KILL "$t"; wait "$t"; rm -f "$work/$1.pid"
    echo "$1: no exit within 60 s of SIGTERM (sent $delay s after \"$line\")"
    return
  fi
  wait "$t"; local rc=$?
  rm -f "$work/$1.pid"
  # Lines written only once the handler exists: the connection's outcome.
  if [ "$rc" = 143 ] && ! grep -q -e "连接失败" -e "已注册" "$out"; then return; fi
  [ "$rc" = 0 ] && return
  echo "$1: exit status $rc after SIGTERM $delay s after \"$line\""
  grep -v "^20[0-9][0-9]-" "$out" | head -40
}

failed=0
for i in $(seq "$pairs"); do
  one_run "up-$i" "ws://127.0.0.1:$port" >"$work/up-$i.result" & a=$!
  one_run "down-$i" "ws://127.0.0.1:9" >"$work/down-$i.result" & b=$!
  wait "$a" "$b"
  for r in "$work/up-$i.result" "$work/down-$i.result"; do
    if [ -s "$r" ]; then cat "$r" >&2; failed=1; fi
  done
done
[ "$failed" = 0 ] || { echo "FAIL: a run did not end cleanly" >&2; exit 1; }
echo "term loop test passed ($(( pairs * 2 )) runs)"
