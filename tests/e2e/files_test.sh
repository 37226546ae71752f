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

# How many files of FOLDER are in the host's Downloads with the same bytes (two processes, not one
# a file: the polls must not load the machine they wait on); how many are there at all; part files
# still being written.
intact() {
  (cd "$1" && sha256sum -- *) >"$E2E_TMP/sums" 2>/dev/null
  (cd "$downloads" && sha256sum -c -- "$E2E_TMP/sums" 2>/dev/null) | grep -c ': OK$'
}
present() {
  local n=0 f
  for f in "$1"/*; do [ -e "$downloads/${f##*/}" ] && n=$((n + 1)); done
  echo "$n"
}
parts() { local f n=0; for f in "$downloads"/.*.molvex-part; do [ -e "$f" ] && n=$((n + 1)); done; echo "$n"; }

# wait_saved SECONDS WHAT FOLDER COUNT: until every file of FOLDER is in the host's Downloads
# intact, telling the count every 20 s; on a timeout, how far it got and what each side was doing.
wait_saved() {
  local seconds="$1" what="$2" folder="$3" count="$4" until=$((SECONDS + $1)) next=$((SECONDS + 20)) n
  for _ in $(seq $((seconds * 4))); do
    n="$(present "$folder")"
    [ "$n" -eq "$count" ] && [ "$(intact "$folder")" -eq "$count" ] && return 0
    [ "$SECONDS" -lt "$until" ] || break
    if [ "$SECONDS" -ge "$next" ]; then
      e2e_log "$n of $count saved so far"
      next=$((SECONDS + 20))
    fi
    sleep 0.25
  done
  e2e_log "$(intact "$folder") of $count in the host's Downloads intact ($(present "$folder") there at all, $(parts) part files)"
  e2e_log "the host's last file lines:"
  grep -E '\[host\].*(文件|file-|待写盘|写盘)' "$E2E_DATA_host/logs/molvex.log" | tail -n 8 >&2
  e2e_log "the viewer's last file lines:"
  grep -E '文件|file' "$E2E_DATA_viewer/logs/molvex.log" | tail -n 8 >&2
  e2e_fail "timed out after ${seconds}s waiting for: $what"
}

chosen="$E2E_TMP/chosen"
mkdir -p "$chosen"
# One process writes them all (300 processes take tens of seconds on a loaded machine).
python3 -c 'import os, sys
for i in range(300):
    open(f"{sys.argv[1]}/小文件-{i}.bin", "wb").write(os.urandom(1024))' "$chosen"
sent_at=$SECONDS
e2e_send_files "$V" "$chosen"
e2e_wait 60 "the viewer taking the 300 chosen files" e2e_log_has "$E2E_DATA_viewer" "选中 300 个文件"
# A loaded two-core machine under the sanitizers saves a few small files a second at worst.
wait_saved 300 "300 chosen files intact in the host's Downloads" "$chosen" 300
e2e_log "300 files picked together reach the host's Downloads intact ($((SECONDS - sent_at)) s, $(e2e_since "$E2E_FILE_RETURN_MS") after Return)"

dropped="$E2E_TMP/dropped"
mkdir -p "$dropped"
python3 -c 'import os, sys
for i in range(6):
    open(f"{sys.argv[1]}/拖入-{i}.bin", "wb").write(os.urandom(4 << 20))' "$dropped"
grouped="${E2E_HOST_ID:0:3} ${E2E_HOST_ID:3:3} ${E2E_HOST_ID:6:3}"
win="$(e2e_window "$V" "$grouped")"
[ -n "$win" ] || e2e_fail "no viewer window"
e2e_drop_files "$V" "$win" "$dropped"/*
# From the drop's end: the drag itself has bounds of its own.
sent_at=$SECONDS
wait_saved 120 "6 dropped files intact in the host's Downloads" "$dropped" 6
e2e_log "6 files dropped on the window reach the host's Downloads intact ($((SECONDS - sent_at)) s)"

refused="$(e2e_log_count "$E2E_DATA_host" '拒绝|来不及写盘')"
[ "$refused" -eq 0 ] || e2e_fail "the host refused $refused files"
by_page="$(e2e_log_count "$E2E_DATA_viewer" '不是本窗口选中或拖入的文件')"
[ "$by_page" -eq 0 ] || e2e_fail "$by_page files were read by the page, not the viewer"
e2e_log "every file was read by the viewer itself"
