#!/usr/bin/env bash
# The real program under Xvfb + openbox, driven as a person would: a second instance (the partner,
# hidden) registers with the local signalling server; in the first, typing the partner's nine-digit
# ID into 伙伴的设备 ID and pressing Enter opens the viewer window toward that device.
# Usage: tests/tools/with-xvfb-wm tests/app/windows/connect_e2e_test.sh <molvex> <molvex-signal-server>
set -u
bin="$1"; server="$2"
work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.out; do echo "== $f"; tail -20 "$f"; done >&2; exit 1; }
wait_for() {  # wait_for <seconds> <command...>
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
export MOLVEX_LOG_STDERR=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 HOME="$work/home"
# The update check stays on this machine: a closed loopback port.
export MOLVEX_UPDATE_URL="http://127.0.0.1:9/latest.json"
mkdir -p "$HOME"
port=$(( 20000 + RANDOM % 20000 ))
"$server" --listen "127.0.0.1:$port" >"$work/server.out" 2>&1 & pids+=($!)
export MOLVEX_SERVER="ws://127.0.0.1:$port"

MOLVEX_USER_DATA="$work/partner" "$bin" --hidden >"$work/partner.out" 2>&1 & pids+=($!)
MOLVEX_USER_DATA="$work/me" "$bin" >"$work/me.out" 2>&1 & pids+=($!)
wait_for 40 grep -q "已注册" "$work/partner.out" || fail "the partner did not register"
wait_for 40 grep -q "已注册" "$work/me.out" || fail "this instance did not register"
partner_id="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["deviceId"])' "$work/partner/config.json")"
[[ "$partner_id" =~ ^[0-9]{9}$ ]] || fail "no partner ID in config.json: $partner_id"
grouped="${partner_id:0:3} ${partner_id:3:3} ${partner_id:6:3}"

win="$(xdotool search --sync --onlyvisible --name '^Molvex远程 Corvin$' | head -1)"
[ -n "$win" ] || fail "no main window"
# The main window opens at 1000×720; the partner input sits below the card 本设备.
xdotool windowsize --sync "$win" 1000 720
eval "$(xdotool getwindowgeometry --shell "$win")"
sleep 1  # the page's first state (its layout) after the window settles
xdotool mousemove $(( X + 457 )) $(( Y + 456 )) click 1
xdotool type --delay 50 "$partner_id"
xdotool key Return
[ -n "${MOLVEX_SHOT_DIR:-}" ] && import -window root "$MOLVEX_SHOT_DIR/connect-typed.png"
wait_for 20 xdotool search --onlyvisible --name "^远程控制 $grouped\$" || {
  import -window root "$work/shot.png" 2>/dev/null
  fail "no viewer window toward $grouped"
}
wait_for 10 grep -q "$partner_id" "$work/partner.out" "$work/server.out" || true
[ -n "${MOLVEX_SHOT_DIR:-}" ] && import -window root "$MOLVEX_SHOT_DIR/connect-viewer.png"
echo "connect test passed: viewer window toward $grouped"
