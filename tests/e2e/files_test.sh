#!/usr/bin/env bash
# Many files at once from the viewer window into the host's Downloads, as a person sends them: 300
# small files picked together in the file chooser (the folder, Ctrl+A), then several files dragged
# from another application and dropped on the window. Every one arrives intact, none is refused,
# and the viewer reads each itself: none is left to the page, which carries bytes far slower.
#   files_test.sh PROGRAM SIGNAL-SERVER
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/e2e-lib.sh"
program="$1"; server_bin="$2"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
E2E_NO_AT_BRIDGE=0

e2e_pair "$program" "$server_bin"
e2e_connect
V="$E2E_DISPLAY_V"
vlog="$E2E_DATA_viewer/logs/molvex.log"
downloads="$E2E_HOME_host/Downloads"

# How many files of FOLDER are in the host's Downloads with the same bytes.
intact() {
  local n=0 f
  for f in "$1"/*; do cmp -s "$f" "$downloads/${f##*/}" && n=$((n + 1)); done
  echo "$n"
}
all_intact() { [ "$(intact "$1")" -eq "$2" ]; }

chosen="$E2E_TMP/chosen"
mkdir -p "$chosen"
for i in $(seq 0 299); do head -c 1024 /dev/urandom >"$chosen/小文件-$i.bin"; done
sent_at=$SECONDS
e2e_send_files "$V" "$chosen"
# A loaded two-core machine under the sanitizers saves a few small files a second at worst.
e2e_wait 300 "300 chosen files intact in the host's Downloads" all_intact "$chosen" 300
e2e_log "300 files picked together reach the host's Downloads intact ($((SECONDS - sent_at)) s)"

dropped="$E2E_TMP/dropped"
mkdir -p "$dropped"
for i in $(seq 0 5); do head -c $((4 * 1024 * 1024)) /dev/urandom >"$dropped/拖入-$i.bin"; done
grouped="${E2E_HOST_ID:0:3} ${E2E_HOST_ID:3:3} ${E2E_HOST_ID:6:3}"
win="$(e2e_window "$V" "$grouped")"
[ -n "$win" ] || e2e_fail "no viewer window"
sent_at=$SECONDS
e2e_drop_files "$V" "$win" "$dropped"/*
e2e_wait 120 "6 dropped files intact in the host's Downloads" all_intact "$dropped" 6
e2e_log "6 files dropped on the window reach the host's Downloads intact ($((SECONDS - sent_at)) s)"

refused="$(e2e_log_count "$E2E_DATA_host" '拒绝|来不及写盘')"
[ "$refused" -eq 0 ] || e2e_fail "the host refused $refused files"
by_page="$(e2e_log_count "$E2E_DATA_viewer" '不是本窗口选中或拖入的文件')"
[ "$by_page" -eq 0 ] || e2e_fail "$by_page files were read by the page, not the viewer"
e2e_log "every file was read by the viewer itself"
