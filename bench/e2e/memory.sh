#!/usr/bin/env bash
# Memory of a host and a viewer, at rest and during a stream: two release-build instances of the
# program on their own 1920x1080 Xvfb displays and a local signalling server on loopback, as in
# glass_to_glass.sh. Measured once both registered and sat idle (at rest), then while the host
# streams moving content (molvex_latency_bar at 60 Hz) to the viewer at one preset (default hd).
# Printed as a table in MB: RSS, PSS (each shared page divided among the processes mapping it) and
# USS (the process's own pages) from /proc/PID/smaps_rollup, for each program and for the processes
# it started (WebKit's web and network processes, grouped by name), each the highest of the samples
# taken over the measured seconds; with the machine's load.
#   bench/e2e/memory.sh [preset]      (default hd)
# Environment: MEM_SECONDS (measured seconds in each state, default 10, a sample a second),
# MEM_REST (seconds idle before the rest samples, default 8), MEM_WARMUP (seconds streaming before
# the stream samples, default 5), MEM_MAPS=N (also the N largest private mappings of each program,
# by file or kind, at rest and streaming), MEM_OUT (folder for the logs), MOLVEX_BIN_DIR (build
# tree, default build/release). Builds its programs in build/release when missing.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/bench_paths.sh"

preset="${1:-hd}"
case "$preset" in smooth|balanced|hd) ;; *) echo "unknown preset: $preset (smooth, balanced, hd)" >&2; exit 2 ;; esac

if [ "${2:-}" != "--run" ]; then
  if [ ! -x "$program" ] || [ ! -x "$server_bin" ] || [ ! -x "$bar_bin" ]; then
    MOLVEX_JOBS="${MOLVEX_JOBS:-3}" "$root/scripts/build" release molvex molvex-signal-server molvex_latency_bar || exit 1
  fi
  out="${MEM_OUT:-$(mktemp -d /tmp/molvex-mem.XXXXXX)}"
  mkdir -p "$out"
  echo "memory, $preset, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
  # In a process of its own, so that everything it started ends with it.
  MEM_DIR="$out" bash "$0" "$preset" --run
  status=$?
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); logs in $out"
  exit "$status"
fi

# ---- the run ----
out="$MEM_DIR"
source "$root/tests/e2e/e2e-lib.sh"
export MOLVEX_LOG="${MOLVEX_LOG:-info}"
seconds="${MEM_SECONDS:-10}"; rest_s="${MEM_REST:-8}"; warmup_s="${MEM_WARMUP:-5}"; maps="${MEM_MAPS:-0}"
code="MEMCODE7"

descendants() { local p; for p in $(pgrep -P "$1"); do echo "$p"; descendants "$p"; done; }
# The program itself under an instance's dbus-run-session.
program_of() { pgrep -P "$1" -x molvex | head -n 1; }

# sample STATE SIDE PID: one line per process group, "STATE SIDE GROUP COUNT RSS PSS USS" (kB): the
# program as "program", the processes it started grouped by their name, and all of them as "total".
sample() {
  local state="$1" side="$2" pid="$3" p
  for p in "$pid" $(descendants "$pid"); do
    local name="program"
    [ "$p" = "$pid" ] || name="$(cat "/proc/$p/comm" 2>/dev/null)"
    [ -n "$name" ] || continue
    awk -v n="$name" '$1 == "Rss:" {r = $2} $1 == "Pss:" {s = $2} $1 ~ /^Private_(Clean|Dirty):$/ {u += $2}
      END {if (r != "") print n, r, s, u + 0}' "/proc/$p/smaps_rollup" 2>/dev/null
  done | awk -v st="$state" -v sd="$side" '{c[$1]++; r[$1] += $2; s[$1] += $3; u[$1] += $4}
    {tc++; tr += $2; ts += $3; tu += $4}
    END {for (n in c) print st, sd, n, c[n], r[n], s[n], u[n]; if (tc) print st, sd, "total", tc, tr, ts, tu}'
}
# samples STATE: a sample of both sides every second for the measured seconds.
samples() {
  local i
  for i in $(seq "$seconds"); do
    sample "$1" host "$host_pid"
    sample "$1" viewer "$viewer_pid"
    sleep 1
  done >>"$out/samples.txt"
}
# mappings STATE SIDE PID: the largest private mappings of the program, summed by file or kind; the
# whole smaps of the program and of each process it started kept beside the logs.
mappings() {
  cat "/proc/$3/smaps" >"$out/$2-$1.smaps" 2>/dev/null
  local p
  for p in $(descendants "$3"); do cat "/proc/$p/smaps" >"$out/$2-$1-$(cat "/proc/$p/comm" 2>/dev/null)-$p.smaps" 2>/dev/null; done
  awk -v st="$1" -v sd="$2" '
    /^[0-9a-f]+-[0-9a-f]+ / {name = (NF >= 6) ? $6 : "[anonymous]"; sub(/.*\//, "", name); next}
    $1 ~ /^Private_(Clean|Dirty):$/ {u[name] += $2}
    $1 == "Rss:" {r[name] += $2}
    END {for (n in u) if (u[n] > 0) printf "%s %s %d %d %s\n", st, sd, u[n], r[n], n}' "/proc/$3/smaps" 2>/dev/null |
    sort -k3,3nr | head -n "$maps" >>"$out/maps.txt"
}

e2e_server "$server_bin"
e2e_display H
e2e_display V
DISPLAY="$E2E_DISPLAY_H" "$bar_bin" --fps 60 >"$out/bar.txt" 2>&1 &
E2E_PIDS+=($!)
e2e_instance host "$E2E_DISPLAY_H" "$program" \
  "{\"allowRemote\":true,\"tempCode\":\"$code\",\"refreshAfterSession\":false,\"updateAutoCheck\":false}" --hidden
e2e_instance viewer "$E2E_DISPLAY_V" "$program" "{\"updateAutoCheck\":false,\"defaultQuality\":\"$preset\"}"
e2e_wait 120 "the host registered" e2e_config_field "$E2E_DATA_host" deviceId
E2E_HOST_ID="$(e2e_config_field "$E2E_DATA_host" deviceId)"
e2e_wait 120 "the viewer registered" e2e_config_field "$E2E_DATA_viewer" deviceId
e2e_wait 60 "the viewer's main window" e2e_window "$E2E_DISPLAY_V" 'Molvex'
host_pid="$(program_of "$E2E_PID_host")"; viewer_pid="$(program_of "$E2E_PID_viewer")"
[ -n "$host_pid" ] && [ -n "$viewer_pid" ] || e2e_fail "the program processes were not found"
rm -f "$out/samples.txt" "$out/maps.txt"

sleep "$rest_s"
samples rest
if [ "$maps" -gt 0 ]; then mappings rest host "$host_pid"; mappings rest viewer "$viewer_pid"; fi

e2e_open_viewer
e2e_enter_code "$code"
e2e_wait 120 "the first presented frame" e2e_log_has "$E2E_DATA_viewer" '第一帧已上屏'
sleep "$warmup_s"
samples "$preset"
if [ "$maps" -gt 0 ]; then mappings "$preset" host "$host_pid"; mappings "$preset" viewer "$viewer_pid"; fi
e2e_log_has "$E2E_DATA_viewer" '第一帧已上屏' || e2e_fail "the session ended while measuring"
cp "$E2E_DATA_host/logs/molvex.log" "$out/host.log"
cp "$E2E_DATA_viewer/logs/molvex.log" "$out/viewer.log"

# The table: per side and group, the highest RSS, PSS and USS of the samples in each state (MB).
{
awk -v second="$preset" '
  {k = $2 SUBSEP $3; seen[k] = 1; st = ($1 == "rest") ? 0 : 1
   if ($4 > c[k, st]) c[k, st] = $4
   if ($5 > r[k, st]) r[k, st] = $5; if ($6 > s[k, st]) s[k, st] = $6; if ($7 > u[k, st]) u[k, st] = $7
   if (!(k in order)) order[k] = ++n}
  END {
    printf "%-28s %22s   %22s\n", "MB (highest of samples)", "at rest: RSS  PSS  USS", second ": RSS  PSS  USS"
    for (i = 1; i <= n; i++) for (k in order) if (order[k] == i) {
      split(k, part, SUBSEP)
      # How many processes of the group in each state, when more than one.
      label = part[1] " " part[2]
      if (c[k, 0] != c[k, 1]) label = label " x" (c[k, 0] + 0) "/" (c[k, 1] + 0); else if (c[k, 0] > 1) label = label " x" c[k, 0]
      printf "%-28s %8.1f %6.1f %6.1f   %8.1f %6.1f %6.1f\n", label,
        r[k, 0] / 1024, s[k, 0] / 1024, u[k, 0] / 1024, r[k, 1] / 1024, s[k, 1] / 1024, u[k, 1] / 1024
    }
  }' <(awk '{print ($2 == "host" ? 0 : 1) ($3 == "program" ? 0 : $3 == "total" ? 2 : 1), $0}' "$out/samples.txt" | sort -s -k1,1 -k4,4 |
       cut -d' ' -f2-)
if [ "$maps" -gt 0 ]; then
  echo "largest private mappings (USS, RSS in MB):"
  awk '{printf "  %-7s %-6s %7.1f %7.1f  %s\n", $1, $2, $3 / 1024, $4 / 1024, $5}' "$out/maps.txt"
fi
} | tee "$out/table.txt"
