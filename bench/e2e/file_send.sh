#!/usr/bin/env bash
# Throughput of a file sent from the viewer window's toolbar ("发送文件") into the host's Downloads
# folder, through the real path: two release-build instances on their own Xvfb displays, a local
# signalling server on loopback, the viewer driven through its windows (partner ID, code, the file
# chooser). Printed: the file's size, the seconds from the host's "file-start" to the saved file
# (fsync included) and MB/s, the seconds from the chooser's Return to the host's "saved" line, and the
# machine's load before and after.
#   bench/e2e/file_send.sh
# Environment: FILE_MIB (default 64), FILE_RUNS (files sent one after the other, default 2),
# FILE_OUT (folder for the logs; kept), MOLVEX_BIN_DIR (build tree, default build/release).
# Builds its programs in build/release first when they are missing (scripts/build release TARGET...).
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
tree="${MOLVEX_BIN_DIR:-$root/build/release}"
program="$tree/app/molvex"
server_bin="$tree/tools/molvex-signal-server"
if [ ! -x "$program" ] || [ ! -x "$server_bin" ]; then
  MOLVEX_JOBS="${MOLVEX_JOBS:-3}" "$root/scripts/build" release molvex molvex-signal-server || exit 1
fi
mib="${FILE_MIB:-64}"; runs="${FILE_RUNS:-2}"

source "$root/tests/e2e/e2e-lib.sh"
export MOLVEX_LOG="${MOLVEX_LOG:-info}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
E2E_NO_AT_BRIDGE=0
echo "file send, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, $mib MiB x $runs, $tree," \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"

e2e_pair "$program" "$server_bin"
e2e_connect
V="$E2E_DISPLAY_V"
host_log="$E2E_DATA_host/logs/molvex.log"

# Milliseconds since the epoch of a log line's leading timestamp.
line_ms() { date -d "${1:0:24}" +%s%3N; }

status=0
for run in $(seq "$runs"); do
  name="bench-$run.bin"
  head -c $((mib * 1024 * 1024)) /dev/urandom >"$E2E_TMP/$name"
  want="$(sha256sum <"$E2E_TMP/$name" | cut -d' ' -f1)"
  e2e_send_file "$V" "$E2E_TMP/$name"
  started=$E2E_FILE_RETURN_MS
  saved() { grep -q "文件已保存 .*$name" "$host_log"; }
  e2e_wait 600 "the host saved $name" saved
  received() { [ "$(sha256sum <"$E2E_HOME_host/Downloads/$name" 2>/dev/null | cut -d' ' -f1)" = "$want" ]; }
  e2e_wait 30 "$name intact in the host's Downloads" received
  first="$(grep -m1 "开始接收文件 $name" "$host_log")"
  last="$(grep -m1 "文件已保存 .*$name" "$host_log")"
  t0=$(line_ms "$first"); t1=$(line_ms "$last")
  node -e 'const [b, ms, total] = process.argv.slice(1).map(Number);
    console.log(`run ${process.argv[4]}: ${(b / 1048576).toFixed(0)} MiB in ${(ms / 1000).toFixed(2)} s from file-start ` +
      `to saved = ${(b / 1e6 / (ms / 1000)).toFixed(1)} MB/s; ${(total / 1000).toFixed(2)} s from pressing Return in the chooser`);' \
    $((mib * 1024 * 1024)) $((t1 - t0)) $((t1 - started)) "$run" || status=1
  rm -f "$E2E_TMP/$name" "$E2E_HOME_host/Downloads/$name"
done
if [ -n "${FILE_OUT:-}" ]; then
  mkdir -p "$FILE_OUT" && cp "$host_log" "$FILE_OUT/host.log" && cp "$E2E_DATA_viewer/logs/molvex.log" "$FILE_OUT/viewer.log"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
