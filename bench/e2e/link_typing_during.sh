#!/usr/bin/env bash
# The typing of link_typing.sh, run by glass_to_glass.sh while its figures are taken (G2G_DURING):
# the echo square on the host's display, the file sent from the viewer's toolbar (mode "file"),
# and the keys typed into the viewer's window, timed until their echo shows on its screen.
# Environment: G2G_DISPLAY_HOST, G2G_DISPLAY_VIEWER, G2G_DATA_HOST, G2G_HOST_ID (glass_to_glass.sh);
# TYPING_MODE (idle, file), TYPING_FILE_MIB, TYPING_OUT (this cell's folder), TYPING_TOOLS (where
# molvex_key_echo and molvex_key_probe are), E2E_HOME_host (the host's home: the file lands in its
# Downloads). Writes TYPING_OUT/keys.jsonl (the probe's), echo.jsonl (the square's) and typing.json.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../../tests/e2e/e2e-lib.sh"
out="$TYPING_OUT"
host_log="$G2G_DATA_HOST/logs/molvex.log"
square=(--x 60 --y 860 --size 160)
ms() { date +%s%3N; }

DISPLAY="$G2G_DISPLAY_HOST" "$TYPING_TOOLS/molvex_key_echo" "${square[@]}" --log "$out/echo.jsonl" >"$out/echo.txt" 2>&1 &
echo_pid=$!
E2E_PIDS+=("$echo_pid")
sleep 2  # the square reaches the viewer's screen

viewer_win="$(e2e_window "$G2G_DISPLAY_VIEWER" "${G2G_HOST_ID:0:3} ${G2G_HOST_ID:3:3} ${G2G_HOST_ID:6:3}")"
focus_viewer() { DISPLAY="$G2G_DISPLAY_VIEWER" timeout 10 xdotool windowactivate --sync "$viewer_win" 2>/dev/null; sleep 0.5; }
name="" want="" started_ms="" saved_ms=""
if [ "$TYPING_MODE" = file ]; then
  name="typing-$(date +%s).bin"
  mkdir -p "$out/send"
  head -c $((TYPING_FILE_MIB * 1024 * 1024)) /dev/urandom >"$out/send/$name"
  want="$(sha256sum <"$out/send/$name" | cut -d' ' -f1)"
  e2e_send_file "$G2G_DISPLAY_VIEWER" "$out/send/$name"
  started() { grep -q "开始接收文件 $name" "$host_log"; }
  e2e_wait 120 "the host's first byte of $name" started
fi
focus_viewer

saved() { grep -q "文件已保存 .*$name" "$host_log"; }
if [ "$TYPING_MODE" = file ]; then
  # Keys until the file is saved (at most 15 minutes).
  DISPLAY="$G2G_DISPLAY_VIEWER" "$TYPING_TOOLS/molvex_key_probe" "${square[@]}" --keys 100000 --out "$out/keys.jsonl" \
    >"$out/probe.txt" 2>&1 &
  probe_pid=$!
  E2E_PIDS+=("$probe_pid")
  e2e_wait 900 "the host saved $name" saved
  kill "$probe_pid" 2>/dev/null
  wait "$probe_pid" 2>/dev/null
else
  DISPLAY="$G2G_DISPLAY_VIEWER" "$TYPING_TOOLS/molvex_key_probe" "${square[@]}" --keys 40 --out "$out/keys.jsonl" \
    >"$out/probe.txt" 2>&1
fi
kill "$echo_pid" 2>/dev/null
wait "$echo_pid" 2>/dev/null

intact=null bytes=0
if [ "$TYPING_MODE" = file ]; then
  line_ms() { date -d "${1:0:24}" +%s%3N; }
  started_ms="$(line_ms "$(grep -m1 "开始接收文件 $name" "$host_log")")"
  saved_ms="$(line_ms "$(grep -m1 "文件已保存 .*$name" "$host_log")")"
  bytes=$((TYPING_FILE_MIB * 1024 * 1024))
  got="$(sha256sum <"$E2E_HOME_host/Downloads/$name" 2>/dev/null | cut -d' ' -f1)"
  intact=$([ "$got" = "$want" ] && echo true || echo false)
  rm -f "$out/send/$name" "$E2E_HOME_host/Downloads/$name"
fi
printf '{"mode":"%s","bytes":%s,"startedMs":%s,"savedMs":%s,"intact":%s}\n' "$TYPING_MODE" "$bytes" \
  "${started_ms:-null}" "${saved_ms:-null}" "$intact" >"$out/typing.json"
cat "$out/probe.txt"
