#!/usr/bin/env bash
# Start-up to the main window mapped, five runs with a fresh data directory each.
# Usage (inside tests/tools/with-xvfb-wm): startup_to_window.sh build/release/app/molvex
set -u
bin="$1"
for run in 1 2 3 4 5; do
  dir="$(mktemp -d)"
  start=$(date +%s%N)
  MOLVEX_USER_DATA="$dir" MOLVEX_SERVER="ws://127.0.0.1:9" WEBKIT_DISABLE_COMPOSITING_MODE=1 "$bin" >/dev/null 2>&1 &
  pid=$!
  xdotool search --sync --onlyvisible --name "^Molvex远程 Corvin$" >/dev/null
  mapped=$(date +%s%N)
  echo "run $run: main window mapped after $(( (mapped - start) / 1000000 )) ms"
  kill -TERM "$pid"; wait "$pid" 2>/dev/null
  rm -rf "$dir"
done
