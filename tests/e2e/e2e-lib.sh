#!/usr/bin/env bash
# Building blocks for driving two real Molvex instances on one machine: a local signalling server on
# loopback, one Xvfb display with openbox per instance, each instance with its own data directory and
# session bus. Everything started here is stopped by e2e_cleanup (installed as the EXIT trap).
set -u

E2E_PIDS=()
E2E_TMP="$(mktemp -d /tmp/molvex-e2e.XXXXXX)"

e2e_log() { printf '[e2e %s] %s\n' "$(date +%H:%M:%S.%3N)" "$*" >&2; }
e2e_fail() { e2e_log "FAIL: $*"; exit 1; }

e2e_cleanup() {
  local pid
  for pid in "${E2E_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${E2E_PIDS[@]}"; do
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ -z "${E2E_KEEP:-}" ]; then rm -rf "$E2E_TMP"; else e2e_log "kept $E2E_TMP"; fi
}
trap e2e_cleanup EXIT

# e2e_wait SECONDS DESCRIPTION CMD...: polls CMD every 100 ms until it succeeds or time runs out.
e2e_wait() {
  local seconds="$1" what="$2"; shift 2
  local tries=$((seconds * 10))
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  e2e_fail "timed out after ${seconds}s waiting for: $what"
}

# e2e_display NAME: starts Xvfb (own display number) and openbox; sets E2E_DISPLAY_<NAME>.
e2e_display() {
  local name="$1" numfile="$E2E_TMP/display-$1"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 +extension GLX +render -nolisten tcp -noreset \
    3>"$numfile" >/dev/null 2>&1 &
  E2E_PIDS+=($!)
  e2e_wait 20 "Xvfb $name" test -s "$numfile"
  local display=":$(head -n 1 "$numfile")"
  DISPLAY="$display" openbox --sm-disable >/dev/null 2>&1 &
  E2E_PIDS+=($!)
  printf -v "E2E_DISPLAY_${name}" '%s' "$display"
  e2e_log "display $name is $display"
}

# e2e_server BIN: starts the local signalling server on a free loopback port; sets E2E_SERVER_URL.
e2e_server() {
  local bin="$1" port
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 20000))
    "$bin" --listen "127.0.0.1:$port" >"$E2E_TMP/server.log" 2>&1 &
    local pid=$!
    # A taken port ends the server at once; a loaded machine may take seconds to start it.
    for _ in $(seq 200); do
      kill -0 "$pid" 2>/dev/null || break
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        E2E_PIDS+=("$pid")
        E2E_SERVER_URL="ws://127.0.0.1:$port"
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
e2e_instance() {
  local name="$1" display="$2" bin="$3" config="${4:-}"; shift 4 || shift $#
  local data="$E2E_TMP/data-$name"
  mkdir -p "$data"
  [ -n "$config" ] && printf '%s\n' "$config" >"$data/config.json"
  DISPLAY="$display" NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE="${E2E_DISABLE_COMPOSITING:-1}" MOLVEX_USER_DATA="$data" \
    MOLVEX_SERVER="$E2E_SERVER_URL" MOLVEX_LOG="${MOLVEX_LOG:-debug}" MOLVEX_UPDATE_URL="http://127.0.0.1:9/update.json" \
    dbus-run-session -- "$bin" "$@" >"$E2E_TMP/$name.out" 2>&1 &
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

# e2e_pattern DISPLAY FILE: four coloured quadrants (red, green / blue, yellow) as the display's root
# window, written to FILE too. The colours are the ones the tests look for in screenshots.
E2E_RED="224,48,32"; E2E_GREEN="32,160,64"; E2E_BLUE="32,80,224"; E2E_YELLOW="240,208,32"
e2e_pattern() {
  convert -size 960x540 xc:"rgb($E2E_RED)" xc:"rgb($E2E_GREEN)" +append \
    \( -size 960x540 xc:"rgb($E2E_BLUE)" xc:"rgb($E2E_YELLOW)" +append \) -append "$2"
  DISPLAY="$1" display -window root "$2"
}

# e2e_connect CODE: the viewer instance (display V) reaches the host instance (display H, started
# with CODE as its temporary code): the host's ID typed into the viewer's main window, then CODE
# into the code card of the viewer window. Returns once the host logs the session; sets
# E2E_HOST_ID and E2E_MAIN_WIN (the viewer's main window).
e2e_connect() {
  local code="$1"
  e2e_wait 120 "the host registered" e2e_config_field "$E2E_DATA_host" deviceId
  E2E_HOST_ID="$(e2e_config_field "$E2E_DATA_host" deviceId)"
  e2e_wait 120 "the viewer registered" e2e_config_field "$E2E_DATA_viewer" deviceId
  e2e_wait 60 "the viewer's main window" e2e_window "$E2E_DISPLAY_V" 'Molvex'
  E2E_MAIN_WIN="$(e2e_window "$E2E_DISPLAY_V" 'Molvex')"
  local grouped="${E2E_HOST_ID:0:3} ${E2E_HOST_ID:3:3} ${E2E_HOST_ID:6:3}" opened=0
  for attempt in 1 2 3 4 5 6; do
    # The partner-ID field of the main page (the main window opens at 1000x720); never clicked
    # once a viewer window exists, which could stand over it.
    if [ -z "$(e2e_window "$E2E_DISPLAY_V" "$grouped")" ]; then
      DISPLAY="$E2E_DISPLAY_V" xdotool mousemove --window "$E2E_MAIN_WIN" 459 477 click 1
      sleep 0.3
      DISPLAY="$E2E_DISPLAY_V" xdotool key ctrl+a BackSpace
      DISPLAY="$E2E_DISPLAY_V" xdotool type --delay 40 "$E2E_HOST_ID"
      DISPLAY="$E2E_DISPLAY_V" xdotool key Return
    fi
    for _ in $(seq 150); do
      if e2e_log_has "$E2E_DATA_host" '收到连接请求'; then opened=1; break; fi
      sleep 0.2
    done
    [ "$opened" = 1 ] && break
    e2e_log "no connection request at the host yet (attempt $attempt)"
  done
  [ "$opened" = 1 ] || e2e_fail "typing the host's ID reached no host"
  for _ in $(seq 450); do
    [ -n "$(e2e_window "$E2E_DISPLAY_V" "输入验证码")" ] && break
    sleep 0.2
  done
  sleep 0.5
  DISPLAY="$E2E_DISPLAY_V" xdotool type --delay 40 "$code"
  DISPLAY="$E2E_DISPLAY_V" xdotool key Return
  e2e_wait 120 "the host session" e2e_log_has "$E2E_DATA_host" '被控会话已建立'
}

# e2e_log_count DATA PATTERN: how many lines of the instance's log match.
e2e_log_count() { grep -Ec -- "$2" "$1/logs/molvex.log" 2>/dev/null || true; }
