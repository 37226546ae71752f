#!/usr/bin/env bash
# Glass-to-glass latency of a real session, per quality preset: two release-build instances of the
# program on their own 1920x1080 Xvfb displays, a local signalling server on loopback, the viewer
# driven through its windows as a person would (partner ID, then the code). On the host display
# molvex_latency_bar draws the wall-clock milliseconds as a 64-cell bar at 60 Hz over moving
# content; the viewer's render thread reads the bar back from each presented picture and writes the
# samples to MOLVEX_LATENCY_LOG. Printed per preset: capture-to-present median, p95, p99 and max,
# per frame and over time (the age of the picture on screen at every millisecond, so a stall counts
# for as long as it lasts), the viewer's stage medians, frames presented per second, host and viewer
# CPU and memory, and the time from pressing Enter on the code to the first presented frame and to
# the first visible one (the first presented after the page let the picture show), each with the age
# of its picture, and the steps in between (from both programs' logs). Under Xvfb no compositor
# reports presentation: presented times are the viewer's estimates (est:true), as the report says.
#   bench/e2e/glass_to_glass.sh [preset...]      (default: smooth balanced hd)
# Environment: G2G_SECONDS (measured seconds per preset, default 20), G2G_WARMUP (seconds after the
# first frame before measuring, default 3), G2G_OUT (folder for the raw samples and logs),
# G2G_WEBKIT_COMPOSITING (default 1: the viewer with WebKit's compositing on, as users run it, which
# under a software rasteriser picks the software presenter; 0 turns it off and keeps the GL area),
# MOLVEX_PRESENTER (gl or software, to compare the two), MOLVEX_BIN_DIR (build tree, default
# build/release). Builds its programs in build/release when missing.
# G2G_PROBE=outside reads the bar from outside instead, from MIT-SHM grabs of the viewer's display
# (molvex_latency_probe); G2G_PEER=vnc measures TigerVNC's X0 server (X0tigervnc) and vncviewer
# (full screen) in place of the two instances, always from outside, as "vnc". G2G_BAR_HZ redraws
# the bar alone at that rate (default 60, with the content). G2G_CPUS_HOST, G2G_CPUS_VIEWER and G2G_CPUS_TOOLS pin
# each side (program, its web processes, its X server) and the bar and probe to cores (taskset
# lists). G2G_REGION=WxH keeps the moving content inside a rectangle of that size in the middle of
# the host's screen (the bar still at the top), instead of the whole screen; G2G_BAR_ONLY=1 moves
# nothing but the bar. G2G_FULLSCREEN=1 puts the viewer's window full screen (F11, as a person
# does) once the first picture shows, where a 1920x1080 picture is shown 1:1. G2G_DURING names a
# command run while the figures are taken (a profiler, link_typing.sh's typing), with G2G_HOST_PID and
# G2G_VIEWER_PID set to the two programs (VNC's server and viewer), G2G_DISPLAY_HOST and
# G2G_DISPLAY_VIEWER to the two displays, G2G_DATA_HOST to the host's data folder and G2G_HOST_ID to
# its device ID; the figures run until it ends. Memory is printed as RSS, PSS and USS (private) of each program and its web processes.
# With the outside probe, the host writes its frame trace (MOLVEX_FRAME_TRACE: grab, encode, packets
# sent per frame) and the report splits every frame seen into stages from the host's screen to the
# viewer's (frame_stages.js), the frames at or above the 99th percentile apart; G2G_TRACE=0 leaves
# the trace off.
# G2G_NETNS_HOST and G2G_NETNS_VIEWER put each side in a network namespace (ip netns) of the caller's,
# the host's reachable at G2G_HOST_ADDR: the signalling server and the host (or VNC's server) listen
# there, and the viewer reaches them across whatever joins the two (link.sh: a shaped link).
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/bench_paths.sh"

if [ "${1:-}" != "--one" ]; then
  presets=("$@")
  [ ${#presets[@]} -gt 0 ] || presets=(smooth balanced hd)
  for p in "${presets[@]}"; do
    case "$p" in smooth|balanced|hd) ;; *) echo "unknown preset: $p (smooth, balanced, hd)" >&2; exit 2 ;; esac
  done
  if [ ! -x "$program" ] || [ ! -x "$server_bin" ] || [ ! -x "$bar_bin" ] || [ ! -x "$probe_bin" ]; then
    MOLVEX_JOBS="${MOLVEX_JOBS:-3}" "$root/scripts/build" release molvex molvex-signal-server molvex_latency_bar \
      molvex_latency_probe || exit 1
  fi
  out="${G2G_OUT:-$(mktemp -d /tmp/molvex-g2g.XXXXXX)}"
  mkdir -p "$out"
  echo "glass to glass, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
  status=0
  for p in "${presets[@]}"; do
    bash "$0" --one "$p" "$out" || status=1
  done
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); samples and logs in $out"
  exit "$status"
fi

# ---- one preset, in a process of its own so that everything it started ends with it ----
preset="$2"; out="$3"
source "$root/tests/e2e/e2e-lib.sh"
export MOLVEX_LOG="${MOLVEX_LOG:-info}"
measure_s="${G2G_SECONDS:-20}"; warmup_s="${G2G_WARMUP:-3}"
peer="${G2G_PEER:-molvex}"
probe="${G2G_PROBE:-viewer}"; [ "$peer" = vnc ] && probe=outside
# smooth captures at most 1280 wide: the bar is drawn 1.5 times larger so that it lands, scaled
# down with the picture, where the probe reads it.
scale=1; [ "$preset" = smooth ] && scale=1.5
tag="$preset"; [ "$peer" = molvex ] || tag="$peer"
samples="$out/$tag-latency.jsonl"
rm -f "$samples"

# pin CPUS PID...: the processes and every thread and child they have now or start later on those
# cores (taskset lists such as 2-3). Nothing when CPUS is empty.
pin() { local cpus="$1" p; shift; [ -n "$cpus" ] || return 0
  for p in "$@"; do [ -n "$p" ] && taskset -a -pc "$cpus" "$p" >/dev/null 2>&1; done; }
descendants() { local p; for p in $(pgrep -P "$1"); do echo "$p"; descendants "$p"; done; }
pin_tree() { pin "$1" "$2" $(descendants "$2"); }
# pinned CPUS COMMAND...: runs COMMAND in this shell while the shell itself is on those cores, so a
# program it starts is on them from its first instruction. Pinned only afterwards, a program still
# starting its threads may leave one out, and a thread that counts its usable cores meanwhile (the
# encoder's slice threads) counts the machine's. Without CPUS, just COMMAND.
pinned() { local cpus="$1" was status; shift
  [ -n "$cpus" ] || { "$@"; return; }
  was="$(taskset -pc $$ | awk '{print $NF}')"
  taskset -pc "$cpus" $$ >/dev/null; "$@"; status=$?; taskset -pc "$was" $$ >/dev/null; return "$status"; }

ns_host="${G2G_NETNS_HOST:-}"; ns_viewer="${G2G_NETNS_VIEWER:-}"; host_addr="${G2G_HOST_ADDR:-127.0.0.1}"
export E2E_NETNS_host="$ns_host" E2E_NETNS_viewer="$ns_viewer"
[ -n "$ns_host" ] && export E2E_SERVER_NETNS="$ns_host" E2E_SERVER_ADDR="$host_addr"
[ "$peer" = molvex ] && e2e_server "$server_bin"
e2e_display H
e2e_display V
pin "${G2G_CPUS_HOST:-}" "$E2E_XPID_H"
pin "${G2G_CPUS_VIEWER:-}" "$E2E_XPID_V"
bar_hz="${G2G_BAR_HZ:-60}"
# The bar and the probe are the measuring instruments: they run before other work on their cores
# (nice -10 where allowed), or a busy machine stalls the bar itself and the stall counts as latency.
tool_nice=(); nice -n -10 true 2>/dev/null && [ "$(nice -n -10 nice)" -lt 0 ] && tool_nice=(nice -n -10)
DISPLAY="$E2E_DISPLAY_H" ${G2G_CPUS_TOOLS:+taskset -c "$G2G_CPUS_TOOLS"} "${tool_nice[@]}" "$bar_bin" --scale "$scale" --fps 60 \
  --bar-hz "$bar_hz" ${G2G_REGION:+--region "$G2G_REGION"} $([ "${G2G_BAR_ONLY:-0}" = 1 ] && echo --bar-only) \
  >"$out/$tag-bar.txt" 2>&1 &
bar_pid=$!
E2E_PIDS+=("$bar_pid")
probe_pid=
start_probe() {
  DISPLAY="$E2E_DISPLAY_V" ${G2G_CPUS_TOOLS:+taskset -c "$G2G_CPUS_TOOLS"} "${tool_nice[@]}" "$probe_bin" --out "$samples" \
    >"$out/$tag-probe.txt" 2>&1 &
  probe_pid=$!
  E2E_PIDS+=("$probe_pid")
}

# Memory of processes from /proc/PID/smaps_rollup: "RSS PSS USS" in kB, summed (USS: private pages).
mem_of() { local p; for p in "$@"; do cat "/proc/$p/smaps_rollup" 2>/dev/null; done |
  awk '$1 == "Rss:" {r += $2} $1 == "Pss:" {s += $2} $1 ~ /^Private_(Clean|Dirty):$/ {u += $2}
       END {print r + 0, s + 0, u + 0}'; }
code_ms=0; code_sent_ms=0; first_line=""; inside=""; host_id=""; host_rest_kb=""; host_rest_mem="0 0 0"
if [ "$peer" = vnc ]; then
  # TigerVNC's X0 server scraping the host's display and its viewer full screen on the other, 1:1,
  # both with their default settings, on loopback without authentication. The server itself, not
  # the x0vncserver script that would start it as its child.
  vnc_port="$(e2e_vnc_port)" || exit 2
  e2e_netns_prefix "$ns_host"
  "${E2E_NETNS_PREFIX[@]}" ${G2G_CPUS_HOST:+taskset -c "$G2G_CPUS_HOST"} X0tigervnc -display "$E2E_DISPLAY_H" \
    -rfbport "$vnc_port" -interface "$host_addr" -SecurityTypes None >"$out/$tag-host.log" 2>&1 &
  host_pid=$!
  E2E_PIDS+=("$host_pid")
  e2e_wait 30 "the VNC server" e2e_in_netns "$ns_host" bash -c "exec 3<>/dev/tcp/$host_addr/$vnc_port" 2>/dev/null
  host_rest_mem="$(mem_of "$host_pid")"; host_rest_kb="${host_rest_mem%% *}"
  start_probe
  e2e_netns_prefix "$ns_viewer"
  DISPLAY="$E2E_DISPLAY_V" "${E2E_NETNS_PREFIX[@]}" ${G2G_CPUS_VIEWER:+taskset -c "$G2G_CPUS_VIEWER"} vncviewer \
    -FullScreen -SecurityTypes None -AlertOnFatalError=0 "$host_addr::$vnc_port" >"$out/$tag-viewer.log" 2>&1 &
  viewer_pid=$!
  E2E_PIDS+=("$viewer_pid")
  code_ms=$(date +%s%3N); code_sent_ms=$code_ms
  e2e_wait 60 "the first picture read back" test -s "$samples"
else
  code="G2GCODE7"
  trace=""
  if [ "$probe" = outside ] && [ "${G2G_TRACE:-1}" != 0 ]; then trace="$out/$tag-trace.jsonl"; rm -f "$trace"; fi
  # The host's RTP sender logs its own share of the delay at debug level every 5 s.
  MOLVEX_FRAME_TRACE="$trace" MOLVEX_LOG="$MOLVEX_LOG,molvex_host::rtp=debug" pinned "${G2G_CPUS_HOST:-}" e2e_instance host "$E2E_DISPLAY_H" "$program" \
    "{\"allowRemote\":true,\"tempCode\":\"$code\",\"refreshAfterSession\":false,\"updateAutoCheck\":false}" --hidden
  pin_tree "${G2G_CPUS_HOST:-}" "$E2E_PID_host"
  # Read from outside, the viewer's own probe still records each picture's stage instants, so the
  # report can split the outside figure into stages.
  inside="$out/$tag-inside.jsonl"; rm -f "$inside"
  if [ "$probe" = viewer ]; then export MOLVEX_LATENCY_LOG="$samples"; else export MOLVEX_LATENCY_LOG="$inside"; fi
  # The viewer's GL view logs where a picture's time goes on the main thread every 5 s at debug level,
  # and the native viewer the page's layout reports (when the page lets the picture show).
  # WebKit's compositing stays on in the viewer unless G2G_WEBKIT_COMPOSITING is 0.
  E2E_DISABLE_COMPOSITING="$([ "${G2G_WEBKIT_COMPOSITING:-1}" = 1 ] && echo 0 || echo 1)" \
  MOLVEX_LOG="$MOLVEX_LOG,molvex::present=debug,molvex::native=debug" \
    pinned "${G2G_CPUS_VIEWER:-}" e2e_instance viewer "$E2E_DISPLAY_V" "$program" "{\"updateAutoCheck\":false,\"defaultQuality\":\"$preset\"}"
  unset MOLVEX_LATENCY_LOG
  pin_tree "${G2G_CPUS_VIEWER:-}" "$E2E_PID_viewer"

  e2e_wait 120 "the host registered" e2e_config_field "$E2E_DATA_host" deviceId
  host_id="$(e2e_config_field "$E2E_DATA_host" deviceId)"
  e2e_wait 120 "the viewer registered" e2e_config_field "$E2E_DATA_viewer" deviceId
  E2E_HOST_ID="$host_id"
  # The host at rest, before the session: what the session itself costs is the difference.
  rest_pid="$(pgrep -P "$E2E_PID_host" -x molvex | head -n 1)"
  host_rest_kb="$(awk '$1 == "VmRSS:" {print $2}' "/proc/$rest_pid/status" 2>/dev/null)"
  host_rest_mem="$(mem_of "$rest_pid")"
  e2e_open_viewer
  # As e2e_enter_code, but the clock is read just before the Enter key is sent: xdotool presses it
  # some time after it started, so the figures may come out long by up to the time xdotool took
  # (printed), never short. Read after xdotool returned, they were about 100 ms short: the host had
  # verified the code before that.
  for _ in $(seq 450); do
    [ -n "$(e2e_window "$E2E_DISPLAY_V" "输入验证码")" ] && break
    sleep 0.2
  done
  sleep 0.5
  DISPLAY="$E2E_DISPLAY_V" xdotool type --delay 40 "$code"
  code_ms=$(date +%s%3N)
  DISPLAY="$E2E_DISPLAY_V" xdotool key Return
  code_sent_ms=$(date +%s%3N)

  e2e_wait 120 "the first presented frame" e2e_log_has "$E2E_DATA_viewer" '第一帧已上屏'
  first_line="$(grep -m1 '第一帧已上屏' "$E2E_DATA_viewer/logs/molvex.log")"
  if [ "${G2G_FULLSCREEN:-0}" = 1 ]; then
    viewer_win="$(e2e_window "$E2E_DISPLAY_V" "${host_id:0:3} ${host_id:3:3} ${host_id:6:3}")"
    DISPLAY="$E2E_DISPLAY_V" timeout 10 xdotool windowactivate --sync "$viewer_win" key F11 2>/dev/null
    full() { DISPLAY="$E2E_DISPLAY_V" xdotool getwindowgeometry "$viewer_win" 2>/dev/null | grep -q 'Geometry: 1920x1080'; }
    e2e_wait 20 "the viewer's window full screen" full
  fi
  [ "$probe" = outside ] && start_probe
  # The program itself, not dbus-run-session; the web processes are counted apart.
  child_of() { pgrep -P "$1" -x molvex | head -n 1; }
  host_pid="$(child_of "$E2E_PID_host")"; viewer_pid="$(child_of "$E2E_PID_viewer")"
  [ -n "$host_pid" ] && [ -n "$viewer_pid" ] || e2e_fail "the program processes were not found"
  # Web processes started since.
  pin_tree "${G2G_CPUS_HOST:-}" "$E2E_PID_host"; pin_tree "${G2G_CPUS_VIEWER:-}" "$E2E_PID_viewer"
fi
sleep "$warmup_s"

hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
web_ticks() { local t=0 p; for p in $(descendants "$viewer_pid"); do t=$((t + $(ticks "$p"))); done; echo "$t"; }
web_rss() { local t=0 p; for p in $(descendants "$viewer_pid"); do t=$((t + $(kb "$p" VmRSS))); done; echo "$t"; }

web_ticks_of() { local t=0 p; for p in $(descendants "$1"); do t=$((t + $(ticks "$p"))); done; echo "$t"; }
# Besides the programs: the host's web processes (its pages: main window, bar) and the two X servers.
t0=$(date +%s%3N); h0=$(ticks "$host_pid"); v0=$(ticks "$viewer_pid"); w0=$(web_ticks)
hw0=$(web_ticks_of "$host_pid"); xh0=$(ticks "$E2E_XPID_H"); xv0=$(ticks "$E2E_XPID_V")
during_pid=
if [ -n "${G2G_DURING:-}" ]; then
  G2G_HOST_PID="$host_pid" G2G_VIEWER_PID="$viewer_pid" G2G_DISPLAY_HOST="$E2E_DISPLAY_H" \
    G2G_DISPLAY_VIEWER="$E2E_DISPLAY_V" G2G_DATA_HOST="${E2E_DATA_host:-}" G2G_HOST_ID="$host_id" bash -c "$G2G_DURING" &
  during_pid=$!
fi
sleep "$measure_s"
[ -n "$during_pid" ] && wait "$during_pid"
t1=$(date +%s%3N); h1=$(ticks "$host_pid"); v1=$(ticks "$viewer_pid"); w1=$(web_ticks)
hw1=$(web_ticks_of "$host_pid"); xh1=$(ticks "$E2E_XPID_H"); xv1=$(ticks "$E2E_XPID_V")
pct() { echo $(( ($2 - $1) * 100000 / hz / (t1 - t0) )); }
host_rss=$(kb "$host_pid" VmRSS); host_hwm=$(kb "$host_pid" VmHWM)
viewer_rss=$(kb "$viewer_pid" VmRSS); viewer_hwm=$(kb "$viewer_pid" VmHWM); webs_rss=$(web_rss)
# The host's resident memory by kind: anonymous, mapped files (libraries, fonts: shared with other
# processes), shared memory (the capture's X image); its own pages (private) and its proportional
# share (PSS). In kB, with the RSS at rest first.
host_mem="${host_rest_kb:-0} $(kb "$host_pid" RssAnon) $(kb "$host_pid" RssFile) $(kb "$host_pid" RssShmem) \
$(awk '$1 ~ /^Private_(Clean|Dirty):$/ {p += $2} $1 == "Pss:" {s += $2} END {print p + 0, s + 0}' "/proc/$host_pid/smaps_rollup" 2>/dev/null)"
# RSS, PSS and USS (kB) of each program and of its web processes, and of the host at rest.
mem_groups="$host_rest_mem $(mem_of "$host_pid") $(mem_of $(descendants "$host_pid")) \
$(mem_of "$viewer_pid") $(mem_of $(descendants "$viewer_pid"))"
sleep 1.5  # the viewer writes its samples once a second
geometry=""
if [ "$peer" = molvex ]; then
  viewer_win="$(e2e_window "$E2E_DISPLAY_V" "${host_id:0:3} ${host_id:3:3} ${host_id:6:3}")"
  geometry="$(DISPLAY="$E2E_DISPLAY_V" xdotool getwindowgeometry "$viewer_win" 2>/dev/null | awk '/Geometry/ {print $2}')"
  cp "$E2E_DATA_host/logs/molvex.log" "$out/$tag-host.log"
  cp "$E2E_DATA_viewer/logs/molvex.log" "$out/$tag-viewer.log"
fi
e2e_shot "$E2E_DISPLAY_V" "$out/$tag-viewer.png"
kill "$bar_pid" 2>/dev/null; wait "$bar_pid" 2>/dev/null
if [ -n "$probe_pid" ]; then kill "$probe_pid" 2>/dev/null; wait "$probe_pid" 2>/dev/null; fi

node "$here/g2g_report.js" "$samples" "$tag" "$t0" "$t1" "$code_ms" "$first_line" \
  "$(( (h1 - h0) * 100000 / hz / (t1 - t0) ))" "$host_rss" "$host_hwm" \
  "$(( (v1 - v0) * 100000 / hz / (t1 - t0) ))" "$viewer_rss" "$viewer_hwm" \
  "$(( (w1 - w0) * 100000 / hz / (t1 - t0) ))" "$webs_rss" "$out/$tag-host.log" "$out/$tag-bar.txt" \
  "${geometry:-?}" "$out/$tag-viewer.log" "$code_sent_ms" "$host_mem" \
  "$(pct "$hw0" "$hw1") $(pct "$xh0" "$xh1") $(pct "$xv0" "$xv1")" "$mem_groups" "$probe" "${inside:-}" "${trace:-}"
