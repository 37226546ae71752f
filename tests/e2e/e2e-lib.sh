#!/usr/bin/env bash
# Building blocks for driving two real Molvex instances on one machine: a local signalling server on
# loopback, one Xvfb display with openbox per instance, each instance with its own data directory and
# session bus. Everything started here is stopped by e2e_cleanup (installed as the EXIT trap).
# A caller may choose where things run (each unset: the default in brackets):
#   E2E_DISPLAY_NUMBER_<NAME>  the X display number of e2e_display NAME, e.g. E2E_DISPLAY_NUMBER_H=91
#                              [the first free one, picked by Xvfb]
#   E2E_PORT_MIN, E2E_PORT_MAX the signalling server's loopback port, drawn at random [20000, 39999]
#   E2E_VNC_PORT_MIN, E2E_VNC_PORT_MAX  a VNC server's port (e2e_vnc_port) [25900, 29899]
#   E2E_SERVER_NETNS, E2E_SERVER_ADDR  the network namespace (ip netns) and address the signalling
#                              server listens in [the machine's own, 127.0.0.1]
#   E2E_NETNS_<NAME>           the network namespace e2e_instance NAME runs in [the machine's own]
set -u

E2E_PIDS=()
E2E_HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
E2E_TMP="$(mktemp -d /tmp/molvex-e2e.XXXXXX)"

e2e_log() { printf '[e2e %s] %s\n' "$(date +%H:%M:%S.%3N)" "$*" >&2; }

# e2e_ms: milliseconds since the epoch; e2e_since MS: seconds since then, as "1.23 s".
e2e_ms() { date +%s%3N; }
e2e_since() { local d=$(($(e2e_ms) - $1)); printf '%d.%02d s' $((d / 1000)) $((d % 1000 / 10)); }

# e2e_range NAME VALUE DEFAULT LOW HIGH: VALUE (DEFAULT when empty) if it is a whole number in
# [LOW, HIGH]; otherwise a message naming the variable, and false.
e2e_range() {
  local v="${2:-$3}"
  if ! [[ "$v" =~ ^[0-9]{1,5}$ ]] || [ "$v" -lt "$4" ] || [ "$v" -gt "$5" ]; then
    printf '[e2e] %s must be a number from %s to %s, not "%s"\n' "$1" "$4" "$5" "$v" >&2
    return 1
  fi
  printf '%s' "$v"
}

# e2e_port_in MIN-VAR MAX-VAR DEFAULT-MIN DEFAULT-MAX: a random port in the caller's range (the two
# variables, each with its default) that nothing listens on at the moment.
e2e_port_in() {
  local low high port
  low="$(e2e_range "$1" "${!1:-}" "$3" 1024 65535)" || exit 2
  high="$(e2e_range "$2" "${!2:-}" "$4" "$low" 65535)" || exit 2
  for _ in $(seq 50); do
    port=$((low + (RANDOM * 32768 + RANDOM) % (high - low + 1)))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done
  printf '%s' "$port"
}

# e2e_vnc_port: a port for a VNC server on loopback.
e2e_vnc_port() { e2e_port_in E2E_VNC_PORT_MIN E2E_VNC_PORT_MAX 25900 29899; }
# e2e_doing NAME: what the instance's processes were doing, one line a process: each thread's name,
# state (R running, S sleeping, D waiting for the disk) and the kernel call it sleeps in, alike
# threads counted together. Tells a stall (a thread stuck in one place) from slowness (threads
# running).
e2e_doing() {
  local var="E2E_PID_$1" pid list=()
  [ -n "${!var:-}" ] || return 0
  # The instance's tree: dbus-run-session, the program and its web processes.
  list=($(ps -e -o pid=,ppid= | awk -v root="${!var}" '
    { parent[$1] = $2 }
    END { keep[root] = 1; print root
          for (round = 0; round < 4; round++) for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; print p } }'))
  local t st comm wchan threads
  for pid in "${list[@]}"; do
    [ -d "/proc/$pid" ] || continue
    threads="$(for t in /proc/$pid/task/*; do
      st="$(<"$t/stat")" 2>/dev/null || continue
      st="${st##*) }"; comm="$(<"$t/comm")"; wchan="$(<"$t/wchan")"
      printf '%s %s %s\n' "${comm// /_}" "${st%% *}" "${wchan:--}"
    done 2>/dev/null | sort | uniq -c | awk '{printf "%s%s%s:%s%s", (NR > 1 ? ", " : ""), ($1 > 1 ? $1 "x" : ""), $2, $3, ($4 == "0" || $4 == "-" ? "" : ":" $4)}')"
    [ -n "$threads" ] && e2e_log "$1: process $pid: $threads"
  done
}

e2e_fail() {
  e2e_log "FAIL: $*"
  e2e_doing host
  e2e_doing viewer
  # What each display showed at the failure, kept with E2E_KEEP=1.
  local name display
  for name in H V; do
    display="E2E_DISPLAY_$name"
    [ -n "${!display:-}" ] && DISPLAY="${!display}" timeout 10 import -window root "$E2E_TMP/fail-$name.png" 2>/dev/null
  done
  exit 1
}

e2e_cleanup() {
  local pid
  for pid in "${E2E_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${E2E_PIDS[@]}"; do
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  # What the instances' session buses started on their own (the accessibility bus launcher and its
  # bus, dconf, the keyring) outlives a killed dbus-run-session, reparented to init: each of them
  # still carries the instance's runtime folder in its environment.
  # One grep over every process's environment (one grep a process took a minute on a loaded
  # machine with a thousand processes).
  local left=() p
  for _ in 1 2 3; do
    left=()
    for p in $(grep -lsz "^XDG_RUNTIME_DIR=$E2E_TMP/" /proc/[0-9]*/environ); do
      p="${p#/proc/}"; left+=("${p%/environ}")
    done
    [ ${#left[@]} -gt 0 ] || break
    kill "${left[@]}" 2>/dev/null
    sleep 0.3
  done
  [ ${#left[@]} -eq 0 ] || kill -9 "${left[@]}" 2>/dev/null
  if [ -z "${E2E_KEEP:-}" ]; then rm -rf "$E2E_TMP"; else e2e_log "kept $E2E_TMP"; fi
}
trap e2e_cleanup EXIT

# e2e_wait SECONDS DESCRIPTION CMD...: polls CMD every 100 ms until it succeeds or time runs out
# (counted on the clock too: a slow CMD, such as a screenshot on a loaded machine, uses up the time).
e2e_wait() {
  local seconds="$1" what="$2"; shift 2
  local tries=$((seconds * 10)) until=$((SECONDS + seconds + 1))
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    [ "$SECONDS" -lt "$until" ] || break
    sleep 0.1
  done
  e2e_fail "timed out after ${seconds}s waiting for: $what"
}

# e2e_display NAME: starts Xvfb (on E2E_DISPLAY_NUMBER_<NAME> when set, else on a number it picks)
# and openbox; sets E2E_DISPLAY_<NAME>. A display named in E2E_NO_GLX (e.g. "V") has no GLX, as in
# many VMs and remote X sessions. E2E_SCREEN sets its size (default 1920x1080).
e2e_display() {
  local name="$1" numfile="$E2E_TMP/display-$1" glx="+extension" number_var="E2E_DISPLAY_NUMBER_$1" where=()
  [[ " ${E2E_NO_GLX:-} " == *" $name "* ]] && glx="-extension"
  if [ -n "${!number_var:-}" ]; then
    where=(":$(e2e_range "$number_var" "${!number_var}" 0 0 65535)") || exit 2
  fi
  # Xvfb keeps pixmaps in malloc'ed memory. GTK paints each frame of a window into a new pixmap
  # of the window's size; with glibc's default trimming, some runs of the server gave that memory
  # back after every paint and faulted it in again for the next: 30-50 ms a paint instead of 1-2,
  # at random from one start of the server to the next. Fixed thresholds keep the heap.
  MALLOC_MMAP_THRESHOLD_=67108864 MALLOC_TRIM_THRESHOLD_=268435456 \
  Xvfb "${where[@]}" -displayfd 3 -screen 0 "${E2E_SCREEN:-1920x1080}x24" "$glx" GLX +render -nolisten tcp -noreset \
    3>"$numfile" >/dev/null 2>&1 &
  E2E_PIDS+=($!)
  printf -v "E2E_XPID_${name}" '%s' "$!"
  # A chosen number that is taken ends Xvfb at once.
  _e2e_display_up() { test -s "$numfile" || ! kill -0 "$1" 2>/dev/null; }
  e2e_wait 20 "Xvfb $name" _e2e_display_up "$!"
  test -s "$numfile" || e2e_fail "Xvfb $name could not start on ${where[*]}"
  local display=":$(head -n 1 "$numfile")"
  DISPLAY="$display" openbox --sm-disable >/dev/null 2>&1 &
  E2E_PIDS+=($!)
  printf -v "E2E_DISPLAY_${name}" '%s' "$display"
  e2e_log "display $name is $display"
}

# e2e_in_netns NS CMD...: CMD inside that network namespace, or as it is when NS is empty. Started
# in the background, the process is the shell running it: e2e_netns_prefix NS gives the words to put
# in front of a command instead, so the background process is the command itself.
e2e_in_netns() { local ns="$1"; shift; if [ -n "$ns" ]; then ip netns exec "$ns" "$@"; else "$@"; fi; }
e2e_netns_prefix() { E2E_NETNS_PREFIX=(); [ -z "${1:-}" ] || E2E_NETNS_PREFIX=(ip netns exec "$1"); }

# e2e_server BIN: starts the local signalling server on a free loopback port (or on E2E_SERVER_ADDR
# inside E2E_SERVER_NETNS); sets E2E_SERVER_URL.
e2e_server() {
  local bin="$1" port ns="${E2E_SERVER_NETNS:-}" addr="${E2E_SERVER_ADDR:-127.0.0.1}"
  for _ in $(seq 20); do
    port="$(e2e_port_in E2E_PORT_MIN E2E_PORT_MAX 20000 39999)" || exit 2
    e2e_netns_prefix "$ns"
    "${E2E_NETNS_PREFIX[@]}" "$bin" --listen "$addr:$port" >"$E2E_TMP/server.log" 2>&1 &
    local pid=$!
    # A taken port ends the server at once; a loaded machine may take seconds to start it.
    for _ in $(seq 200); do
      kill -0 "$pid" 2>/dev/null || break
      if e2e_in_netns "$ns" bash -c "exec 3<>/dev/tcp/$addr/$port" 2>/dev/null; then
        E2E_PIDS+=("$pid")
        E2E_SERVER_URL="ws://$addr:$port"
        E2E_SERVER_PID="$pid"
        e2e_log "signalling server at $E2E_SERVER_URL"
        return 0
      fi
      sleep 0.1
    done
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  done
  e2e_fail "no free port for the signalling server"
}

# e2e_instance NAME DISPLAY BIN [config-json]: starts one program with its own data directory and
# session bus; the optional JSON is written as its config.json first. Sets E2E_DATA_<NAME>.
# NO_AT_BRIDGE is 1 unless E2E_NO_AT_BRIDGE says otherwise (0 lets the accessibility tree drive it).
# WebKit's compositing is on (its own default, as users run it) unless E2E_DISABLE_COMPOSITING is 1.
e2e_instance() {
  local name="$1" display="$2" bin="$3" config="${4:-}"; shift 4 || shift $#
  local data="$E2E_TMP/data-$name"
  mkdir -p "$data"
  [ -n "$config" ] && printf '%s\n' "$config" >"$data/config.json"
  # E2E_HOME_<NAME>, when set, is the instance's own home folder.
  local home_var="E2E_HOME_$name" netns_var="E2E_NETNS_$name"
  # Its own runtime folder: the accessibility bus's socket is named after the display number alone
  # (at-spi/bus_N), and another test on the machine may use the same number at the same time.
  local run="$E2E_TMP/run-$name"
  mkdir -p -m 700 "$run"
  e2e_netns_prefix "${!netns_var:-}"
  XDG_RUNTIME_DIR="$run" HOME="${!home_var:-$HOME}" DISPLAY="$display" NO_AT_BRIDGE="${E2E_NO_AT_BRIDGE:-1}" WEBKIT_DISABLE_COMPOSITING_MODE="${E2E_DISABLE_COMPOSITING:-0}" MOLVEX_USER_DATA="$data" \
    MOLVEX_SERVER="$E2E_SERVER_URL" MOLVEX_LOG="${MOLVEX_LOG:-debug}" MOLVEX_UPDATE_URL="http://127.0.0.1:9/update.json" \
    "${E2E_NETNS_PREFIX[@]}" dbus-run-session -- "$bin" "$@" >"$E2E_TMP/$name.out" 2>&1 &
  E2E_PIDS+=($!)
  printf -v "E2E_DATA_${name}" '%s' "$data"
  printf -v "E2E_PID_${name}" '%s' "$!"
  e2e_log "instance $name on $display, data $data"
}

# e2e_config_field DATA KEY: one top-level string or number of the instance's config.json.
e2e_config_field() {
  node -e 'const s=JSON.parse(require("fs").readFileSync(process.argv[1]+"/config.json","utf8"));
           const v=s[process.argv[2]]; if (v===null||v===undefined) process.exit(1); console.log(v);' \
    "$1" "$2"
}

# e2e_log_has DATA PATTERN: the instance's log has a line matching the extended regular expression.
e2e_log_has() { grep -Eq -- "$2" "$1/logs/molvex.log"; }

# e2e_window DISPLAY NAME-REGEX: the id of the first visible window whose title matches.
e2e_window() { DISPLAY="$1" xdotool search --onlyvisible --name "$2" 2>/dev/null | head -n 1; }

# e2e_shot DISPLAY FILE: a screenshot of the whole display.
e2e_shot() { DISPLAY="$1" import -window root "$2"; }

# ---- a connected pair: the host over a known picture, the viewer driven through its windows ----

E2E_CODE="E2ECODE7"

# e2e_pair PROGRAM SERVER-BIN: the signalling server, two displays, the host (hidden, over a
# four-colour pattern on its root window, its code fixed) and the viewer; waits until both registered.
# Sets E2E_HOST_ID. The host's HOME is its own folder, so received files land in $E2E_HOME_host/Downloads.
e2e_pair() {
  local program="$1" server_bin="$2"
  e2e_server "$server_bin"
  e2e_display H
  e2e_display V
  convert -size 960x540 xc:'rgb(224,48,32)' xc:'rgb(32,160,64)' +append \
    \( -size 960x540 xc:'rgb(32,80,224)' xc:'rgb(240,208,32)' +append \) -append "$E2E_TMP/pattern.png"
  DISPLAY="$E2E_DISPLAY_H" display -window root "$E2E_TMP/pattern.png"
  E2E_HOME_host="$E2E_TMP/home-host"
  mkdir -p "$E2E_HOME_host"
  e2e_instance host "$E2E_DISPLAY_H" "$program" \
    "{\"allowRemote\":true,\"tempCode\":\"$E2E_CODE\",\"refreshAfterSession\":false,\"updateAutoCheck\":false}" --hidden
  e2e_instance viewer "$E2E_DISPLAY_V" "$program" '{"updateAutoCheck":false}'
  e2e_wait 120 "the host registered" e2e_config_field "$E2E_DATA_host" deviceId
  E2E_HOST_ID="$(e2e_config_field "$E2E_DATA_host" deviceId)"
  e2e_log "host device $E2E_HOST_ID"
  e2e_wait 120 "the viewer registered" e2e_config_field "$E2E_DATA_viewer" deviceId
}

# e2e_connect_button_y WIN: the middle row of the main page's connect button (its light-blue fill
# while no ID is typed, a run of at least 30 rows in the window's column x 672), or nothing.
e2e_connect_button_y() {
  local shot="$E2E_TMP/main-window.png"
  DISPLAY="$E2E_DISPLAY_V" import -window "$1" "$shot" 2>/dev/null || return 0
  convert "$shot" -crop 1x720+672+0 +repage -depth 8 txt:- 2>/dev/null | awk '
    NR > 1 && match($0, /^[0-9]+,[0-9]+: \([0-9]+,[0-9]+,[0-9]+/) {
      split(substr($0, RSTART, RLENGTH), p, /[^0-9]+/)
      if (p[3] >= 130 && p[3] <= 170 && p[4] >= 170 && p[4] <= 205 && p[5] >= 235) {
        if (run == 0) start = p[2]
        if (++run > best) { best = run; from = start }
      } else run = 0
    }
    END { if (best >= 30) print from + int(best / 2) }'
}

# e2e_type_host_id MAIN_WIN ATTEMPT: clicks the viewer's partner-ID field and types the host's ID and
# Return. The field's place comes from the accessibility tree when the program exposes it, else
# level with the connect button beside it, found in a shot of the window (the main window opens at
# 1000x720; the card above the field is a row shorter when the viewer's own random code is narrow
# enough for the share button to stand beside it, which lifts the field from y 455-499 to about
# 414-458). Without either, attempts alternate between the two.
e2e_type_host_id() {
  local main_win="$1" attempt="$2" spot y=477
  DISPLAY="$E2E_DISPLAY_V" xdotool windowactivate --sync "$main_win" 2>/dev/null
  spot="$(e2e_where "$E2E_DISPLAY_V" '伙伴的设备 ID')"
  if [ -n "$spot" ]; then
    DISPLAY="$E2E_DISPLAY_V" xdotool mousemove $spot click 1
  else
    y="$(e2e_connect_button_y "$main_win")"
    [ -z "$y" ] && { y=477; [ $((attempt % 2)) = 0 ] && y=436; }
    DISPLAY="$E2E_DISPLAY_V" xdotool mousemove --window "$main_win" 459 "$y" click 1
  fi
  sleep 0.3
  DISPLAY="$E2E_DISPLAY_V" xdotool key ctrl+a BackSpace
  DISPLAY="$E2E_DISPLAY_V" xdotool type --delay 40 "$E2E_HOST_ID"
  DISPLAY="$E2E_DISPLAY_V" xdotool key Return
}

# e2e_open_viewer: types the host's ID into the viewer's main page until the host sees the request.
e2e_open_viewer() {
  e2e_wait 60 "the viewer's main window" e2e_window "$E2E_DISPLAY_V" 'Molvex'
  local main_win grouped opened=0 attempt
  main_win="$(e2e_window "$E2E_DISPLAY_V" 'Molvex')"
  grouped="${E2E_HOST_ID:0:3} ${E2E_HOST_ID:3:3} ${E2E_HOST_ID:6:3}"
  # The page may still be loading on a slow machine: type again until the viewer window opens.
  for attempt in 1 2 3 4 5 6; do
    # Once any viewer window exists, clicking at the main page's field could land in it instead.
    if [ -z "$(e2e_window "$E2E_DISPLAY_V" "$grouped")" ]; then
      e2e_type_host_id "$main_win" "$attempt"
    fi
    for _ in $(seq 150); do
      e2e_log_has "$E2E_DATA_host" '收到连接请求' && return 0
      sleep 0.2
    done
    e2e_log "no connection request at the host yet (attempt $attempt)"
    e2e_shot "$E2E_DISPLAY_V" "$E2E_TMP/open-attempt-$attempt.png"
  done
  e2e_fail "typing the host's ID reached no host"
}

# e2e_enter_code CODE: types the code into the viewer window's code card.
e2e_enter_code() {
  # The code card sets the window title; the code field takes the focus once the card is drawn.
  # At most 90 s on the clock: the host gives up on a request after 120 s.
  local until=$((SECONDS + 90))
  for _ in $(seq 450); do
    [ -n "$(e2e_window "$E2E_DISPLAY_V" "输入验证码")" ] && break
    [ "$SECONDS" -lt "$until" ] || break
    sleep 0.2
  done
  [ -n "$(e2e_window "$E2E_DISPLAY_V" "输入验证码")" ] || e2e_log "no code-card title seen; typing the code anyway"
  sleep 0.5
  DISPLAY="$E2E_DISPLAY_V" xdotool type --delay 40 "$1"
  DISPLAY="$E2E_DISPLAY_V" xdotool key Return
}

# e2e_box SHOT R,G,B -> "W H X Y" of the pixels near that colour.
e2e_box() {
  convert "$1" -fuzz 4% -fill black +opaque "rgb($2)" -trim -format '%w %h %X %Y' info: 2>/dev/null
}

# e2e_picture_shown: the viewer's display shows the host's pattern, each colour a large box, the four
# standing as on the host. Sets E2E_PIC="X Y W H" of the picture on the viewer's screen.
e2e_picture_shown() {
  local shot="$E2E_TMP/viewer.png" v
  local rw rh rx ry gw gh gx gy bw bh bx by yw yh yx yy
  e2e_shot "$E2E_DISPLAY_V" "$shot" || return 1
  read -r rw rh rx ry <<<"$(e2e_box "$shot" 224,48,32)" || return 1
  read -r gw gh gx gy <<<"$(e2e_box "$shot" 32,160,64)" || return 1
  read -r bw bh bx by <<<"$(e2e_box "$shot" 32,80,224)" || return 1
  read -r yw yh yx yy <<<"$(e2e_box "$shot" 240,208,32)" || return 1
  for v in "$rw" "$gw" "$bw" "$yw"; do [ "${v:-0}" -ge 200 ] || { e2e_log "box widths: $rw $gw $bw $yw"; return 1; }; done
  for v in "$rh" "$gh" "$bh" "$yh"; do [ "${v:-0}" -ge 120 ] || { e2e_log "box heights: $rh $gh $bh $yh"; return 1; }; done
  [ "$gx" -gt "$rx" ] && [ "$by" -gt "$ry" ] && [ "$yx" -gt "$bx" ] && [ "$yy" -gt "$gy" ] ||
    { e2e_log "boxes out of place: red $rx,$ry green $gx,$gy blue $bx,$by yellow $yx,$yy"; return 1; }
  E2E_PIC="$rx $ry $((gx + gw - rx)) $((by + bh - ry))"
}

# e2e_wait_picture SECONDS: until the viewer shows the host's pattern; fails with both logs if not.
e2e_wait_picture() {
  local _
  for _ in $(seq "$1"); do
    e2e_picture_shown 2>/dev/null && return 0
    sleep 1
  done
  cp "$E2E_TMP/viewer.png" "${E2E_SHOT_OUT:-/tmp/molvex-e2e-viewer.png}" 2>/dev/null
  e2e_picture_shown
  e2e_log "host log:"; tail -30 "$E2E_DATA_host/logs/molvex.log" >&2
  e2e_log "viewer log:"; tail -30 "$E2E_DATA_viewer/logs/molvex.log" >&2
  e2e_fail "the viewer window does not show the host's screen"
}

# e2e_connect: from the viewer's main page to the host's picture on the viewer's screen.
e2e_connect() {
  e2e_open_viewer
  e2e_enter_code "$E2E_CODE"
  e2e_wait 120 "the host session" e2e_log_has "$E2E_DATA_host" '被控会话已建立'
  e2e_wait_picture 90
  e2e_log "the viewer window shows the host's screen"
}

# e2e_bar_button: the host's bar rests as a small label at the top of its 1920x1080 screen and opens
# when the pointer comes near; its "断开" is the only button of that red. Moves the pointer there and
# sets E2E_BAR_BUTTON="X Y" to the button's place; fails while the bar has not opened.
e2e_bar_button() {
  DISPLAY="$E2E_DISPLAY_H" xdotool mousemove 1712 15
  sleep 1
  e2e_shot "$E2E_DISPLAY_H" "$E2E_TMP/host.png" || return 1
  local w h x y
  read -r w h x y <<<"$(convert "$E2E_TMP/host.png" -crop 1920x120+0+0 +repage -fuzz 4% -fill black \
    +opaque 'rgb(255,69,58)' -trim -format '%w %h %X %Y' info: 2>/dev/null)" || return 1
  [ "${w:-0}" -ge 20 ] && [ "${h:-0}" -ge 12 ] && [ "${h:-0}" -le 60 ] || return 1
  E2E_BAR_BUTTON="$((x + 16)) $((y + h / 2))"
}

# e2e_server_restart BIN: stops the signalling server and starts it again on the same port.
e2e_server_restart() {
  local bin="$1" port="${E2E_SERVER_URL##*:}"
  kill "$E2E_SERVER_PID" 2>/dev/null
  wait "$E2E_SERVER_PID" 2>/dev/null
  e2e_log "signalling server stopped"
  sleep 2
  local _
  for _ in $(seq 50); do
    "$bin" --listen "127.0.0.1:$port" >>"$E2E_TMP/server.log" 2>&1 &
    E2E_SERVER_PID=$!
    E2E_PIDS+=("$E2E_SERVER_PID")
    for _ in $(seq 100); do
      kill -0 "$E2E_SERVER_PID" 2>/dev/null || break
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        e2e_log "signalling server started again at $E2E_SERVER_URL"
        return 0
      fi
      sleep 0.1
    done
    sleep 0.2  # the port may still be held for a moment
  done
  e2e_fail "the signalling server did not start again on port $port"
}

# e2e_chooser_open DISPLAY: "发送文件" in the viewer window's toolbar, then the GTK file chooser's
# location field (Ctrl+L). E2E_CHOOSER is the chooser's window.
e2e_chooser_open() {
  local display="$1" before t0
  _e2e_visible() { DISPLAY="$display" xdotool search --onlyvisible --name '' 2>/dev/null | sort; }
  before="$(_e2e_visible)"
  t0=$(e2e_ms)
  e2e_press "$display" 发送文件 || e2e_fail "no file button in the viewer window's accessibility tree"
  e2e_log "pressed 发送文件 ($(e2e_since "$t0"))"
  # The chooser is the window that appears after the press (on a loaded machine that can take
  # seconds).
  _e2e_chooser() { comm -13 <(printf '%s\n' "$before") <(_e2e_visible) | tail -n 1; }
  _e2e_chooser_shown() { [ -n "$(_e2e_chooser)" ]; }
  e2e_wait 60 "the file chooser" _e2e_chooser_shown
  E2E_CHOOSER="$(_e2e_chooser)"
  e2e_log "the file chooser is shown ($(e2e_since "$t0") after the press began)"
  # The window found is not always the one the window manager makes active (which carries the
  # chooser's title), so "windowactivate --sync" waited its full 15 s for an activation it never
  # saw: the keys go where the title is.
  _e2e_chooser_focused() { [ "$(DISPLAY="$display" xdotool getactivewindow getwindowname 2>/dev/null)" = 选择文件 ]; }
  _e2e_chooser_focused || DISPLAY="$display" xdotool windowactivate "$E2E_CHOOSER" 2>/dev/null
  e2e_wait 30 "the file chooser to take the focus" _e2e_chooser_focused
  sleep 0.5
  DISPLAY="$display" xdotool key ctrl+l
  sleep 0.5
  e2e_log "the file chooser's location field is open ($(e2e_since "$t0") after the press began)"
}

# e2e_chooser_accept DISPLAY: Return in the chooser; returns when it has closed. E2E_FILE_RETURN_MS
# is the moment Return was pressed (ms since the epoch).
e2e_chooser_accept() {
  local display="$1"
  E2E_FILE_RETURN_MS=$(date +%s%3N)
  DISPLAY="$display" xdotool key Return
  _e2e_chooser_closed() { ! _e2e_visible | grep -qx "$E2E_CHOOSER"; }
  # Choosing hundreds of files takes the chooser and the page seconds on a loaded machine.
  e2e_wait 120 "the file chooser closed on Return" _e2e_chooser_closed
  e2e_log "the file chooser closed ($(e2e_since "$E2E_FILE_RETURN_MS") after Return)"
}

# e2e_send_file DISPLAY PATH: sends a file as a person does: "发送文件" in the viewer window's
# toolbar, the path typed into the GTK file chooser, Return.
e2e_send_file() {
  e2e_chooser_open "$1"
  DISPLAY="$1" xdotool type --delay 20 "$2"
  sleep 0.5
  e2e_chooser_accept "$1"
}

# e2e_send_files DISPLAY FOLDER: sends every file of a folder at once: the folder typed into the
# file chooser (which opens it), Ctrl+A in its list, Return. Needs the accessibility tree
# (E2E_NO_AT_BRIDGE=0): the chooser lists a folder a while after it opens (seconds, on a loaded
# machine), and Ctrl+A before the list is complete picks only what is listed, so each key waits
# until the list shows it took effect.
e2e_send_files() {
  local display="$1" folder="${2%/}" count t0
  count="$(find "$folder" -maxdepth 1 -type f | wc -l)"
  e2e_chooser_open "$display"
  t0=$(e2e_ms)
  DISPLAY="$display" xdotool type --delay 20 "$folder/"
  e2e_log "typed the folder ($(e2e_since "$t0"))"
  sleep 1
  # The chooser completes the names' common start: that goes, and Return opens the folder.
  DISPLAY="$display" xdotool key Delete Return
  # "ROWS SELECTED" of the chooser's list.
  _e2e_chooser_list() { DISPLAY="$display" timeout 30 /usr/bin/python3 "$E2E_HERE/atspi-press.py" molvex 选择文件 --rows 2>/dev/null; }
  _e2e_listed() { local r; r="$(_e2e_chooser_list)" && [ "${r%% *}" -ge "$count" ]; }
  _e2e_selected() { local r; r="$(_e2e_chooser_list)" && [ "${r##* }" -ge "$count" ]; }
  e2e_wait 120 "the file chooser listing the $count files of $folder" _e2e_listed
  e2e_log "the file chooser lists the folder ($(e2e_since "$t0") after typing began)"
  DISPLAY="$display" xdotool key ctrl+a
  e2e_wait 60 "the $count files selected in the file chooser" _e2e_selected
  e2e_chooser_accept "$display"
}

# e2e_drop_files DISPLAY WINDOW FILE...: drags the files from another application's window (a file
# manager's, as tests/e2e/drag-files.py offers them) and drops them in the middle of WINDOW.
e2e_drop_files() {
  local display="$1" target="$2" out="$E2E_TMP/drag-source.out" source_win x y w h
  shift 2
  DISPLAY="$display" /usr/bin/python3 "$E2E_HERE/drag-files.py" molvex-drag-source "$@" >"$out" 2>&1 &
  E2E_PIDS+=($!)
  e2e_wait 30 "the drag source's window" grep -q ready "$out"
  source_win="$(DISPLAY="$display" xdotool search --name molvex-drag-source | head -n 1)"
  # Beside the target, bottom right of the screen.
  DISPLAY="$display" xdotool windowmove "$source_win" 1700 900
  sleep 1
  eval "$(DISPLAY="$display" xdotool getwindowgeometry --shell "$target")"
  local to_x=$((X + WIDTH / 2)) to_y=$((Y + HEIGHT / 2))
  eval "$(DISPLAY="$display" xdotool getwindowgeometry --shell "$source_win")"
  local from_x=$((X + WIDTH / 2)) from_y=$((Y + HEIGHT / 2)) i
  DISPLAY="$display" xdotool mousemove "$from_x" "$from_y"
  sleep 0.3
  DISPLAY="$display" xdotool mousedown 1
  sleep 0.2
  # Small steps, as a hand moves: each crossing and each motion over the target is an XDND message.
  for i in $(seq 1 30); do
    DISPLAY="$display" xdotool mousemove $((from_x + (to_x - from_x) * i / 30)) $((from_y + (to_y - from_y) * i / 30))
    sleep 0.05
  done
  for i in $(seq 1 10); do
    DISPLAY="$display" xdotool mousemove $((to_x + i)) $((to_y + i))
    sleep 0.1
  done
  DISPLAY="$display" xdotool mouseup 1
  e2e_wait 30 "the drag's end" grep -q drag-end "$out"
}

# e2e_press DISPLAY CONTROL: presses a control of the program on that display through its
# accessibility tree (needs E2E_NO_AT_BRIDGE=0); false when it is not there within 30 s.
e2e_press() {
  DISPLAY="$1" timeout 60 /usr/bin/python3 "$E2E_HERE/atspi-press.py" molvex "$2" --wait 30
}

# e2e_where DISPLAY CONTROL: "X Y" of the control's centre on the screen, or nothing.
e2e_where() {
  [ "${E2E_NO_AT_BRIDGE:-1}" = 0 ] || return 0
  DISPLAY="$1" timeout 40 /usr/bin/python3 "$E2E_HERE/atspi-press.py" molvex "$2" --where --wait 10 2>/dev/null
}

# e2e_log_count DATA PATTERN: how many lines of the instance's log match.
e2e_log_count() { grep -Ec -- "$2" "$1/logs/molvex.log" 2>/dev/null || true; }

