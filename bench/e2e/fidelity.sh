#!/usr/bin/env bash
# How close the viewer's screen comes to the host's once the host's screen stops changing, measured
# from the two screens. Two release-build instances on their own Xvfb displays of one size (1920x1080;
# 1280x720 for smooth, which sends at most 1280 wide) and a local signalling server on loopback; the
# viewer full screen, so the picture is shown 1:1. molvex_fidelity_probe draws the cases on the
# host's display and compares both displays, grabbed one right after the other, in 16x16 blocks of
# luma: a block is off when its mean |ΔY| exceeds 12. Left out: the top 48 rows (the host's session
# label, the viewer's toolbar handle) and the bottom-right 64x64 (the pointers). Cases:
#   appear    a window full of text appears after a quiet period
#   motion    the same right after 4 s of full-screen motion
#   typing    40 characters typed into it, then nothing
#   scroll    it scrolls a line a frame for 3 s, then stops
#   close     a window over it closes
# then, after the still screen's figures (below), the busy cases:
#   large     a text window of about half the screen appears in one change on a still screen
#   beside    the same beside a 640x360 animation at 60 pictures a second (left out of the
#             comparison with 16 pixels around it), which goes on through the 5 s
#   besidekey the same, and 200 ms after it the viewer falls behind and asks for a key frame (its
#             video thread starved for 300 ms: see fall_behind_now)
#   lossburst the same, and 200 ms after it every datagram is lost for 400 ms (both ways): the
#             viewer gives the frame up and asks for a key frame
#   page      a page of text covering the whole screen appears in one change after a still while
#   page2     another such page, 5 s after the first
# Per preset, case and run: off blocks and the worst block's mean |ΔY| 0.5, 1, 2 and 5 s after the
# last change, the time until no block was off again (">5" when one still was) and until no block's
# mean |ΔY| was above 20 again (legible); at the end, the luma PSNR of the text (the blocks whose
# luma spans more than 32 on the host's screen) and its worst pixel; the largest amount the host sent
# in any second of the 5 s, from the frame sizes its RTP sender logs at trace level and on the wire
# (the bytes the pair's own network namespace carried, sampled every 50 ms: media, feedback and
# headers); the key frames it encoded in them with their quantisers, and the share of the bytes that
# re-coded still blocks already at their target (from its encoder's trace: each frame's bytes shared
# out over its changed and re-coded blocks); then per preset the host's rate and CPU on the still
# screen after the first five cases (10 s). The machine's load goes with every run. The last lines
# are a markdown table of it all. Each preset runs in a network namespace of its own (the loss
# touches nothing else on the machine), so the bench needs root.
#   bench/e2e/fidelity.sh [preset...]      (default: hd balanced smooth)
# Environment: FID_RUNS (runs of every preset, default 3), FID_OUT (folder for the samples and logs),
# MOLVEX_BIN_DIR (build tree, default build/release; builds its programs there when missing).
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/bench_paths.sh"

if [ "${1:-}" != "--one" ]; then
  presets=("$@")
  [ ${#presets[@]} -gt 0 ] || presets=(hd balanced smooth)
  for p in "${presets[@]}"; do
    case "$p" in smooth|balanced|hd) ;; *) echo "unknown preset: $p (smooth, balanced, hd)" >&2; exit 2 ;; esac
  done
  if [ ! -x "$program" ] || [ ! -x "$server_bin" ] || [ ! -x "$fidelity_bin" ]; then
    MOLVEX_JOBS="${MOLVEX_JOBS:-3}" "$root/scripts/build" release molvex molvex-signal-server molvex_fidelity_probe || exit 1
  fi
  out="${FID_OUT:-$(mktemp -d /tmp/molvex-fidelity.XXXXXX)}"
  mkdir -p "$out"
  : >"$out/results.txt"
  echo "fidelity, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), ${FID_RUNS:-3} runs"
  status=0
  for run in $(seq "${FID_RUNS:-3}"); do
    for p in "${presets[@]}"; do
      unshare --net bash "$0" --one "$p" "$out" "$run" >"$out/$p-$run.txt" 2>"$out/$p-$run.err" || { status=1; tail -5 "$out/$p-$run.err"; }
      grep -v '^#' "$out/$p-$run.txt"
    done
  done
  echo
  echo "| preset | case | run | load | off (worst) 0.5 s | 1 s | 2 s | 5 s | none off after | legible after | text PSNR (worst px) | max kbit in 1 s: frames / wire | key frames (QP) | re-coded at target |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  awk '$1 == "case" {
      settled = $13 < 0 ? ">5 s" : sprintf("%.2f s", $13 / 1000)
      legible = $15 < 0 ? ">5 s" : sprintf("%.2f s", $15 / 1000)
      printf "| %s | %s | %s | %s | %s (%s) | %s (%s) | %s (%s) | %s (%s) | %s | %s | %s (%s) | %s / %s | %s (%s) | %s %% |\n",
        $2, $3, $4, $20, $5, $6, $7, $8, $9, $10, $11, $12, settled, legible, $16, $17, $18, $19, $21, $22, $23 }' "$out/results.txt"
  echo
  echo "| preset | run | load | still screen: kbit/s | host CPU % |"
  echo "|---|---|---|---|---|"
  awk '$1 == "still" { printf "| %s | %s | %s | %s | %s |\n", $2, $3, $6, $4, $5 }' "$out/results.txt"
  echo
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); samples and logs in $out"
  exit "$status"
fi

# ---- one preset, in a process (and network namespace) of its own so that everything it started ends with it ----
preset="$2"; out="$3"; run="$4"
ip link set lo up
source "$root/tests/e2e/e2e-lib.sh"
export MOLVEX_LOG="${MOLVEX_LOG:-info}"
screen_w=1920; screen_h=1080
[ "$preset" = smooth ] && { screen_w=1280; screen_h=720; }
export E2E_SCREEN="${screen_w}x${screen_h}"
load() { cut -d' ' -f1 /proc/loadavg; }

e2e_server "$server_bin"
e2e_display H
e2e_display V

# The scene, fed one command a line through a pipe; each answered with the instant it was drawn.
mkfifo "$E2E_TMP/scene.in"
DISPLAY="$E2E_DISPLAY_H" "$fidelity_bin" scene <"$E2E_TMP/scene.in" >"$E2E_TMP/scene.out" 2>&1 &
E2E_PIDS+=($!)
exec 5>"$E2E_TMP/scene.in"
scene() {
  local before; before="$(grep -c '^ok' "$E2E_TMP/scene.out")"
  echo "$*" >&5
  for _ in $(seq 600); do
    [ "$(grep -c '^ok' "$E2E_TMP/scene.out")" -gt "$before" ] && { grep '^ok' "$E2E_TMP/scene.out" | tail -n 1 | cut -d' ' -f2; return 0; }
    sleep 0.05
  done
  e2e_fail "the scene did not answer: $*"
}
scene hide >/dev/null

code="FIDCODE7"
# The host's RTP sender logs every frame's size at trace level: what it sends, from its log; its
# encoder every frame's kind and quantiser.
MOLVEX_LOG="$MOLVEX_LOG,molvex_host::rtp=trace,molvex_platform::encoder=trace" e2e_instance host "$E2E_DISPLAY_H" "$program" \
  "{\"allowRemote\":true,\"tempCode\":\"$code\",\"refreshAfterSession\":false,\"updateAutoCheck\":false}" --hidden
e2e_instance viewer "$E2E_DISPLAY_V" "$program" "{\"updateAutoCheck\":false,\"defaultQuality\":\"$preset\"}"
e2e_wait 120 "the host registered" e2e_config_field "$E2E_DATA_host" deviceId
E2E_HOST_ID="$(e2e_config_field "$E2E_DATA_host" deviceId)"
e2e_wait 120 "the viewer registered" e2e_config_field "$E2E_DATA_viewer" deviceId
e2e_open_viewer
e2e_enter_code "$code"
e2e_wait 120 "the host session" e2e_log_has "$E2E_DATA_host" '被控会话已建立'
e2e_wait 120 "the first presented frame" e2e_log_has "$E2E_DATA_viewer" '第一帧已上屏'
host_pid="$(pgrep -P "$E2E_PID_host" -x molvex | head -n 1)"
[ -n "$host_pid" ] || e2e_fail "the host program was not found"
viewer_pid="$(pgrep -P "$E2E_PID_viewer" -x molvex | head -n 1)"
[ -n "$viewer_pid" ] || e2e_fail "the viewer program was not found"

# Full screen (F11 in the viewer window), until the window covers the display.
grouped="${E2E_HOST_ID:0:3} ${E2E_HOST_ID:3:3} ${E2E_HOST_ID:6:3}"
full() {
  local win geometry
  win="$(e2e_window "$E2E_DISPLAY_V" "$grouped")"
  [ -n "$win" ] || return 1
  geometry="$(DISPLAY="$E2E_DISPLAY_V" xdotool getwindowgeometry "$win" 2>/dev/null | awk '/Geometry/ {print $2}')"
  [ "$geometry" = "${screen_w}x${screen_h}" ] && return 0
  DISPLAY="$E2E_DISPLAY_V" xdotool windowactivate --sync "$win" key F11 2>/dev/null
  sleep 1
  return 1
}
e2e_wait 60 "the viewer full screen" full
# Both pointers into the masked corner (the viewer's moves reach the host's too), then still.
DISPLAY="$E2E_DISPLAY_V" xdotool mousemove $((screen_w - 8)) $((screen_h - 8))
DISPLAY="$E2E_DISPLAY_H" xdotool mousemove $((screen_w - 8)) $((screen_h - 8))
sleep 3

# The frames the host sent, from its log: "ms-of-day bytes" a line (its clock is UTC, as the log's).
frames_sent() {
  grep -a '已发送帧' "$E2E_DATA_host/logs/molvex.log" | awk '{
    split(substr($1, 12, 12), t, ":")
    for (i = 1; i <= NF; i++) if ($i == "字节") print int((t[1] * 3600 + t[2] * 60 + t[3]) * 1000 + 0.5), $(i - 1) }'
}
# The bytes the namespace's loopback carried, "epoch-ms bytes" every 50 ms: all the pair's traffic.
( while :; do
    while read -r iface _ _ _ _ _ _ _ _ tx _; do [ "$iface" = "lo:" ] && break; done </proc/net/dev
    echo "$((${EPOCHREALTIME/./} / 1000)) $tx"
    sleep 0.05
  done >"$E2E_TMP/wire.txt" ) &
E2E_PIDS+=($!)
# The most the pair's namespace carried in any second of the 5 s from MS (epoch ms) on, in kbit.
wire_kbit() {
  awk -v from="$1" '$1 >= from && $1 <= from + 6000 {t[n] = $1; b[n++] = $2} END {
    best = 0; j = 0
    for (i = 0; i < n; i++) { while (j + 1 < n && t[j + 1] <= t[i] + 1000) j++; if (b[j] - b[i] > best) best = b[j] - b[i] }
    printf "%d", best * 8 / 1000 }' "$E2E_TMP/wire.txt"
}
# The most the host sent in any second of the 5 s from MS (epoch ms) on, in kbit.
peak_kbit() {
  frames_sent | awk -v from="$(($1 % 86400000))" '$1 >= from && $1 <= from + 5000 {t[n] = $1; b[n++] = $2} END {
    best = 0
    for (i = 0; i < n; i++) { sum = 0; for (j = i; j < n && t[j] < t[i] + 1000; j++) sum += b[j]; if (sum > best) best = sum }
    printf "%d", best * 8 / 1000 }'
}
# The key frames the host encoded in the 5 s from MS (epoch ms) on, from its encoder's trace.
keys_sent() {
  grep -a '\[encoder\] 帧 .* 关键帧 ' "$E2E_DATA_host/logs/molvex.log" | awk -v from="$(($1 % 86400000))" '{
    split(substr($1, 12, 12), t, ":"); at = int((t[1] * 3600 + t[2] * 60 + t[3]) * 1000 + 0.5)
    if (at >= from && at <= from + 5000) n++ } END { printf "%d", n }'
}
# The quantisers of those key frames, comma-separated ("-": none).
key_qps() {
  grep -a '\[encoder\] 帧 .* 关键帧 ' "$E2E_DATA_host/logs/molvex.log" | awk -v from="$(($1 % 86400000))" '{
    split(substr($1, 12, 12), t, ":"); at = int((t[1] * 3600 + t[2] * 60 + t[3]) * 1000 + 0.5)
    if (at < from || at > from + 5000) next
    for (i = 1; i <= NF; i++) if ($i == "量化") { qps = qps (qps == "" ? "" : ",") $(i + 1) }
  } END { printf "%s", qps == "" ? "-" : qps }'
}
# The share of the bytes the host encoded in the 5 s from MS (epoch ms) on that re-coded still blocks
# already at their target, in %: each frame's bytes shared out over its changed and re-coded blocks.
recoded_share() {
  grep -a '\[encoder\] 帧 ' "$E2E_DATA_host/logs/molvex.log" | awk -v from="$(($1 % 86400000))" '{
    split(substr($1, 12, 12), t, ":"); at = int((t[1] * 3600 + t[2] * 60 + t[3]) * 1000 + 0.5)
    if (at < from || at > from + 5000) next
    changed = refined = done = bytes = 0
    for (i = 1; i <= NF; i++) {
      if ($i == "变化块") changed = $(i + 1)
      if ($i == "细化块") refined = $(i + 1)
      if ($i == "已达标") done = $(i + 1)
      if ($i == "字节") bytes = $(i - 1)
    }
    all += bytes
    if (changed + refined > 0) wasted += bytes * done / (changed + refined)
  } END { printf "%.1f", (all > 0 ? 100 * wasted / all : 0) }'
}
# What the host sent from MS to MS2 (epoch ms), in kbit/s.
rate_kbit() {
  frames_sent | awk -v from="$(($1 % 86400000))" -v to="$(($2 % 86400000))" '$1 >= from && $1 < to {sum += $2}
    END {printf "%d", sum * 8 / (to - from)}'
}
masks=(--mask "0,0,$screen_w,48" --mask "$((screen_w - 64)),$((screen_h - 64)),64,64")
# The animation's place (the probe's: 640x360 at the top right, 16 from the edge, 64 from the top)
# with 16 pixels around it, left out while it runs.
animation_mask=(--mask "$((screen_w - 16 - 640 - 16)),48,672,392")
extra_masks=()
# Set to 1 for a case: 200 ms after the change the viewer falls behind and asks for a key frame.
fall_behind=0
# Set to 1 for a case: 200 ms after the change every datagram is lost for 400 ms, both ways (dropped
# on arrival, as a lossy link does: a drop on the way out would fail the sender's send call).
drop_burst=0
drop_now() {
  nft add table inet molvex_fid
  nft add chain inet molvex_fid in '{ type filter hook input priority 0; }'
  nft add rule inet molvex_fid in meta l4proto udp drop
  sleep 0.4
  nft delete table inet molvex_fid
}
# The viewer's video thread gets no CPU for 300 ms: moved to the last core, where a real-time busy
# loop runs meanwhile, then put back. The frames that arrive meanwhile wait in its queue; late when
# it goes on, it skips them and asks for a key frame, as a viewer that falls behind does. (Stopping
# the whole process does not: its packets then wait in the socket and count as arriving late.)
fall_behind_now() {
  local tid mask core
  tid="$(grep -lx molvex-video /proc/"$viewer_pid"/task/*/comm 2>/dev/null | head -n 1 | cut -d/ -f5)"
  [ -n "$tid" ] || return 0
  mask="$(taskset -p "$tid" | awk '{print $NF}')"
  core=$(($(nproc) - 1))
  taskset -p -c "$core" "$tid" >/dev/null
  # timeout outside: on the loop's core, at its priority, it would never run to end it.
  timeout -s KILL 0.3 chrt -f 50 taskset -c "$core" sh -c 'while :; do :; done'
  taskset -p "$mask" "$tid" >/dev/null
}
# measure NAME SCENE-COMMAND: the comparison, started before the command and told its instant.
measure() {
  local name="$1" since line
  shift
  rm -f "$E2E_TMP/compare.in"; mkfifo "$E2E_TMP/compare.in"
  "$fidelity_bin" compare --host "$E2E_DISPLAY_H" --viewer "$E2E_DISPLAY_V" --since - "${masks[@]}" \
    ${extra_masks[@]+"${extra_masks[@]}"} <"$E2E_TMP/compare.in" >"$E2E_TMP/compare.out" &
  local compare_pid=$!
  exec 6>"$E2E_TMP/compare.in"
  sleep 0.5  # its displays open
  since="$(scene "$@")"
  if [ "$fall_behind" = 1 ]; then
    (sleep 0.2; fall_behind_now) &
  fi
  if [ "$drop_burst" = 1 ]; then
    (sleep 0.2; drop_now) &
  fi
  echo "$since" >&6
  exec 6>&-
  wait "$compare_pid" || e2e_fail "the comparison failed"
  line="$(cat "$E2E_TMP/compare.out")"
  sleep 0.3
  sleep 1  # the wire's last samples
  echo "case $preset $name $run $line $(peak_kbit "$since") $(wire_kbit "$since") $(load) $(keys_sent "$since")" \
    "$(key_qps "$since") $(recoded_share "$since") $since" | tee -a "$out/results.txt"
  DISPLAY="$E2E_DISPLAY_V" import -window root "$out/$preset-$run-$name-viewer.png" 2>/dev/null
  DISPLAY="$E2E_DISPLAY_H" import -window root "$out/$preset-$run-$name-host.png" 2>/dev/null
}

sleep 3  # a quiet period
measure appear show
scene motion 4 >/dev/null
measure motion showafter
sleep 1
measure typing type 40
measure scroll scroll 3
scene cover >/dev/null
sleep 4
measure close close

# The still screen, refined: what the host sends and spends on it.
sleep 2
t0=$(date +%s%3N); c0=$(awk '{print $14 + $15}' "/proc/$host_pid/stat")
sleep 10
t1=$(date +%s%3N); c1=$(awk '{print $14 + $15}' "/proc/$host_pid/stat")
hz=$(getconf CLK_TCK)
sleep 0.5  # the log's last lines
echo "still $preset $run $(rate_kbit "$t0" "$t1") $(( (c1 - c0) * 100000 / hz / (t1 - t0) )) $(load)" |
  tee -a "$out/results.txt"

# The busy cases.
scene hide >/dev/null
sleep 3
measure large side
scene noside >/dev/null
scene animate >/dev/null
extra_masks=("${animation_mask[@]}")
sleep 3  # the rate settles on the animation
measure beside side
scene noside >/dev/null
sleep 3
fall_behind=1
measure besidekey side
fall_behind=0
scene noside >/dev/null
sleep 3
drop_burst=1
measure lossburst side
drop_burst=0
scene still >/dev/null
extra_masks=()
# A whole page after a still while, then another.
scene hide >/dev/null
sleep 3
measure page page
measure page2 page
cp "$E2E_DATA_host/logs/molvex.log" "$out/$preset-$run-host.log"
cp "$E2E_DATA_viewer/logs/molvex.log" "$out/$preset-$run-viewer.log"
exec 5>&-
