#!/usr/bin/env bash
# From the code entered in the viewer to the first current picture on its screen, over several
# connects, read from outside the viewer. Two release-build instances on their own 1920x1080 Xvfb
# displays and a local signalling server on loopback; molvex_latency_bar draws the wall clock at
# 1000 Hz on the host's display over moving content, and molvex_latency_probe reads it back from
# MIT-SHM grabs of the viewer's display, searching the whole screen without pause until the picture
# shows. Every connect is driven as a person does it: a viewer started anew, the host's ID typed
# into its main page, the code typed into the viewer window's card, Enter (the clock is read just
# before it). The host keeps running from one connect to the next, as hosts do; the viewer quits
# after each. Printed per connect: the time from Enter to the first picture shown and that
# picture's age (when it appeared against the time its pixels were grabbed), the time to the first
# current picture (no older than FP_CURRENT_MS), the age of the pictures in the second after it, and
# the steps in between from both programs' logs; then medians and p90 over the connects, with the
# machine's load. Two contents, each a run of its own (new displays, host and server): "region", a
# 1024x512 rectangle moving in the middle of a still screen, and "whole", the whole screen moving;
# the last lines give both side by side.
#   bench/e2e/first_picture.sh [preset]      (default balanced)
# Environment: FP_CONNECTS (default 10 per content), FP_CONTENTS (default "region whole"),
# FP_REGION (default 1024x512), FP_CURRENT_MS (default one frame interval of the preset), FP_OUT
# (folder for the samples and logs), FP_FRESH_HOST=1 (a new host process for every connect too),
# MOLVEX_BIN_DIR (build tree, default build/release), and the e2e library's E2E_DISPLAY_NUMBER_H/V,
# E2E_PORT_MIN/MAX. Builds its programs in build/release when they are missing.
# The host writes its frame trace (MOLVEX_FRAME_TRACE) and each viewer its latency samples
# (MOLVEX_LATENCY_LOG), so the first picture shown and the first current one are followed from the
# host's grab to the viewer's screen step by step (frame_stages.js); FP_STAGES=0 leaves both off.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/bench_paths.sh"

preset="${1:-balanced}"
case "$preset" in
  smooth|balanced) fps=30 ;;
  hd) fps=60 ;;
  *) echo "unknown preset: $preset (smooth, balanced, hd)" >&2; exit 2 ;;
esac
connects="${FP_CONNECTS:-10}"
current_ms="${FP_CURRENT_MS:-$(( (1000 + fps - 1) / fps ))}"

if [ "${2:-}" != "--run" ]; then
  if [ ! -x "$program" ] || [ ! -x "$server_bin" ] || [ ! -x "$bar_bin" ] || [ ! -x "$probe_bin" ]; then
    MOLVEX_JOBS="${MOLVEX_JOBS:-3}" "$root/scripts/build" release molvex molvex-signal-server molvex_latency_bar \
      molvex_latency_probe || exit 1
  fi
  if [[ " ${FP_CONTENTS:-region whole} " == *" region "* ]] &&
    ! "$bar_bin" --usage x 2>&1 | grep -q -- '--region'; then
    echo "$bar_bin draws no region (--region WxH): rebuild it from a tree that has it, or set FP_CONTENTS=whole" >&2
    exit 1
  fi
  out="${FP_OUT:-$(mktemp -d /tmp/molvex-first.XXXXXX)}"
  mkdir -p "$out"
  status=0
  results=()
  for content in ${FP_CONTENTS:-region whole}; do
    case "$content" in
      region) what="a ${FP_REGION:-1024x512} region moving" ;;
      whole) what="the whole screen moving" ;;
      *) echo "unknown content: $content (region, whole)" >&2; exit 2 ;;
    esac
    echo "first picture, $preset, $what, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, $connects connects," \
      "current = at most $current_ms ms old, load $(cut -d' ' -f1-3 /proc/loadavg)"
    mkdir -p "$out/$content"
    # In a process of its own, so that everything it started ends with it.
    FP_DIR="$out/$content" FP_CONTENT="$content" bash "$0" "$preset" --run || status=1
    node "$here/first_picture_report.js" "$out/$content/connects.txt" "$out/$content/host.log" "$current_ms" \
      "$preset" "$content" "$out/$content/host-trace.jsonl" | tee "$out/$content/report.txt"
    results+=("$(grep '^RESULT ' "$out/$content/report.txt")")
    echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  done
  echo "== first picture, $preset, $(nproc) cores, load now $(cut -d' ' -f1-3 /proc/loadavg); samples and logs in $out"
  printf '%s\n' "${results[@]}"
  exit "$status"
fi

# ---- the connects ----
out="$FP_DIR"
source "$root/tests/e2e/e2e-lib.sh"
export MOLVEX_LOG="${MOLVEX_LOG:-info}"
code="FPCODE77"
scale=1; [ "$preset" = smooth ] && scale=1.5  # see glass_to_glass.sh
rm -f "$out/connects.txt"
host_trace=""; [ "${FP_STAGES:-1}" != 0 ] && host_trace="$out/host-trace.jsonl"
[ -n "$host_trace" ] && rm -f "$host_trace" "$out"/inside-*.jsonl

e2e_server "$server_bin"
e2e_display H
e2e_display V
region=(); [ "$FP_CONTENT" = region ] && region=(--region "${FP_REGION:-1024x512}")
DISPLAY="$E2E_DISPLAY_H" "$bar_bin" --scale "$scale" --fps 60 --bar-hz 1000 "${region[@]}" >"$out/bar.txt" 2>&1 &
E2E_PIDS+=($!)

count() { e2e_log_count "$E2E_DATA_host" "$1"; }
# The program itself under an instance's dbus-run-session.
program_of() { pgrep -P "$1" -x molvex | head -n 1; }
# stop_instance PID: the program quits as on a signal from the system; then its session bus ends.
stop_instance() {
  local p; p="$(program_of "$1")"
  [ -n "$p" ] && kill "$p" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
start_host() {
  # The host's encoder and sender log where the first picture's time goes at debug level.
  MOLVEX_FRAME_TRACE="$host_trace" MOLVEX_LOG="$MOLVEX_LOG,molvex_host::video=debug,molvex_host::rtp=debug" e2e_instance host "$E2E_DISPLAY_H" "$program" \
    "{\"allowRemote\":true,\"tempCode\":\"$code\",\"refreshAfterSession\":false,\"updateAutoCheck\":false}" --hidden
  e2e_wait 120 "the host registered" e2e_config_field "$E2E_DATA_host" deviceId
  E2E_HOST_ID="$(e2e_config_field "$E2E_DATA_host" deviceId)"
}
# What became of the samples: the first current one (a picture no older than current_ms), if any.
has_current() {
  awk -F'[:,}]' -v from="$1" -v limit="$current_ms" \
    '$4 >= from && $4 - $2 <= limit {found = 1; exit} END {exit !found}' "$2" 2>/dev/null
}

failed=0
for i in $(seq "$connects"); do
  if [ "$i" = 1 ] || [ "${FP_FRESH_HOST:-0}" = 1 ]; then
    if [ "$i" -gt 1 ]; then
      cat "$E2E_DATA_host/logs/molvex.log" >>"$out/host.log"
      stop_instance "$E2E_PID_host"
      rm -rf "$E2E_DATA_host"
    fi
    start_host
  fi
  name="v$i"
  inside=""; [ -n "$host_trace" ] && inside="$out/inside-$i.jsonl"
  # The native viewer logs the page's layout reports (when the page lets the picture show) at debug.
  MOLVEX_LATENCY_LOG="$inside" MOLVEX_LOG="$MOLVEX_LOG,molvex::native=debug" \
    e2e_instance "$name" "$E2E_DISPLAY_V" "$program" "{\"updateAutoCheck\":false,\"defaultQuality\":\"$preset\"}"
  data_var="E2E_DATA_$name"; pid_var="E2E_PID_$name"
  data="${!data_var}"; vpid="${!pid_var}"
  e2e_wait 120 "viewer $i registered" e2e_config_field "$data" deviceId
  e2e_wait 60 "the viewer's main window" e2e_window "$E2E_DISPLAY_V" 'Molvex'
  main_win="$(e2e_window "$E2E_DISPLAY_V" 'Molvex')"
  grouped="${E2E_HOST_ID:0:3} ${E2E_HOST_ID:3:3} ${E2E_HOST_ID:6:3}"
  # The host's ID into the main page's field until the host sees the request (the page may still be
  # loading).
  requests="$(count '收到连接请求')"; sessions_ended="$(count '被控会话结束')"
  asked=0
  for attempt in $(seq 12); do
    if [ -z "$(e2e_window "$E2E_DISPLAY_V" "$grouped")" ]; then
      e2e_type_host_id "$main_win" "$attempt"
    fi
    for _ in $(seq 40); do
      [ "$(count '收到连接请求')" -gt "$requests" ] && { asked=1; break; }
      sleep 0.2
    done
    [ "$asked" = 1 ] && break
  done
  [ "$asked" = 1 ] || e2e_fail "connect $i: typing the host's ID reached no host"
  card() { [ -n "$(e2e_window "$E2E_DISPLAY_V" "输入验证码")" ]; }
  e2e_wait 90 "connect $i: the code card" card
  samples="$out/samples-$i.jsonl"
  rm -f "$samples"
  # Searching the whole screen every 4 ms until the bar shows, then reading its row at 1000 Hz; the
  # first picture may be seconds old, and may move once as the window settles.
  DISPLAY="$E2E_DISPLAY_V" "$probe_bin" --out "$samples" --search-ms 4 --lost-ms 100 --oldest-ms 60000 \
    >"$out/probe-$i.txt" 2>&1 &
  probe_pid=$!
  E2E_PIDS+=("$probe_pid")
  sleep 0.5
  DISPLAY="$E2E_DISPLAY_V" xdotool type --delay 40 "$code"
  code_ms=$(date +%s%3N)
  DISPLAY="$E2E_DISPLAY_V" xdotool key Return
  sent_ms=$(date +%s%3N)
  ok=0
  for _ in $(seq 300); do
    has_current "$code_ms" "$samples" && { ok=1; break; }
    sleep 0.1
  done
  [ "$ok" = 1 ] || { failed=$((failed + 1)); e2e_log "connect $i: no current picture within 30 s"; }
  sleep 1.2  # the second after it, and the probe's last writes
  kill "$probe_pid" 2>/dev/null; wait "$probe_pid" 2>/dev/null
  [ "$ok" = 1 ] || e2e_shot "$E2E_DISPLAY_V" "$out/viewer-$i.png"
  stop_instance "$vpid"
  cp "$data/logs/molvex.log" "$out/viewer-$i.log" 2>/dev/null
  echo "$i $code_ms $sent_ms $samples $out/viewer-$i.log ${inside:--}" >>"$out/connects.txt"
  ended() { [ "$(count '被控会话结束')" -gt "$sessions_ended" ]; }
  e2e_wait 30 "connect $i: the host's session ended" ended
  sleep 1
done
cat "$E2E_DATA_host/logs/molvex.log" >>"$out/host.log"
[ "$failed" = 0 ]
