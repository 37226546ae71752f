#!/usr/bin/env bash
# The viewer window as the program builds it: the decoded picture drawn by OpenGL beneath the
# transparent page must fill exactly the box the page reports through native_layout (fitted to the
# picture's shape, to the pixel at dpr 1), be drawn again in the new box after a resize, show
# through the page's transparent parts and stay under its opaque parts (the toolbar or its handle
# at the top centre); nothing comes up over the toolbar opened from its handle. The host's screen
# is four known coloured quadrants.
#   viewer_window_test.sh PROGRAM SIGNAL-SERVER
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/e2e-lib.sh"
program="$1"; server_bin="$2"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
shots="${E2E_SHOT_DIR:-/tmp}"
mkdir -p "$shots"

e2e_pair "$program" "$server_bin"
e2e_connect
e2e_wait 120 "the viewer's first picture" e2e_log_has "$E2E_DATA_viewer" '第一帧已上屏'
# The host's pattern (e2e_pair draws it).
E2E_RED="224,48,32"; E2E_GREEN="32,160,64"; E2E_YELLOW="240,208,32"

vlog="$E2E_DATA_viewer/logs/molvex.log"
grouped="${E2E_HOST_ID:0:3} ${E2E_HOST_ID:3:3} ${E2E_HOST_ID:6:3}"
win="$(e2e_window "$E2E_DISPLAY_V" "$grouped")"
[ -n "$win" ] || e2e_fail "no viewer window"
# The stream's size as the viewer decoded it ("画面尺寸 W×H").
read -r pic_w pic_h <<<"$(grep -o '画面尺寸 [0-9]*×[0-9]*' "$vlog" | tail -n 1 | sed 's/画面尺寸 //; s/×/ /')"
[ -n "${pic_w:-}" ] || e2e_fail "the viewer logged no picture size"
e2e_log "picture ${pic_w}x${pic_h}"

# The last visible box the page reported: "x y w h vw vh dpr".
last_layout() {
  grep '页面布局 .* visible=true' "$vlog" | tail -n 1 |
    sed -E 's/.* x=([^ ]+) y=([^ ]+) w=([^ ]+) h=([^ ]+) vw=([^ ]+) vh=([^ ]+) dpr=([^ ]+) .*/\1 \2 \3 \4 \5 \6 \7/'
}
# The extent of one colour in a shot: "left top right bottom".
extent() {
  convert "$1" -fuzz 6% -fill black +opaque "rgb($2)" -trim -format '%X %Y %w %h' info: 2>/dev/null |
    awk '{ x=$1+0; y=$2+0; print x, y, x+$3-1, y+$4-1 }'
}
pixel() {  # pixel SHOT X Y -> "r,g,b"
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:
}
near() {  # near "r,g,b" "r,g,b": every channel within 24
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, p, ","); split(b, q, ",");
    for (i = 1; i <= 3; i++) { d = p[i] - q[i]; if (d < -24 || d > 24) exit 1 } }'
}

# check_picture NAME: the picture fills the fitted box, to within a pixel, in a shot of the window.
check_picture() {
  local name="$1" shot="$shots/molvex-e2e-window-$1.png"
  local x y w h vw vh dpr
  read -r x y w h vw vh dpr <<<"$(last_layout)"
  [ "$dpr" = 1 ] || e2e_fail "device-pixel ratio $dpr (this check is for 1)"
  # The window's own pixels (its client area: what the page's coordinates count from).
  DISPLAY="$E2E_DISPLAY_V" import -window "$win" "$shot" 2>/dev/null || return 1
  local cw ch
  read -r cw ch <<<"$(identify -format '%w %h' "$shot")"
  [ "$cw" = "${vw%.*}" ] && [ "$ch" = "${vh%.*}" ] || { e2e_log "window ${cw}x${ch}, page viewport ${vw}x${vh}"; return 1; }
  # The fitted picture inside the box, in window pixels: left top right bottom.
  local want
  want=$(awk -v x="$x" -v y="$y" -v w="$w" -v h="$h" -v pw="$pic_w" -v ph="$pic_h" 'BEGIN {
    s = w / pw; if (h / ph < s) s = h / ph; fw = pw * s; fh = ph * s;
    l = x + (w - fw) / 2; t = y + (h - fh) / 2;
    printf "%d %d %d %d\n", l + 0.5, t + 0.5, l + fw - 0.5, t + fh - 0.5 }')
  local rl rt rr rb yl yt yr yb wl wt wr wb
  read -r rl rt rr rb <<<"$(extent "$shot" "$E2E_RED")"
  read -r yl yt yr yb <<<"$(extent "$shot" "$E2E_YELLOW")"
  read -r wl wt wr wb <<<"$want"
  e2e_log "$name: box $x,$y ${w}x${h} in ${cw}x${ch}; picture expected $want, red from $rl,$rt, yellow to $yr,$yb"
  local d
  for d in "$((rl - wl))" "$((rt - wt))" "$((yr - wr))" "$((yb - wb))"; do
    [ "${d#-}" -le 1 ] || return 1
  done
  CHECKED_SHOT="$shot"; CHECKED_W="$cw"; CHECKED_WANT="$want"
}
# check_until NAME: the picture settles (a frame drawn after the last layout) within 30 s.
check_until() {
  for _ in $(seq 30); do
    check_picture "$1" && return 0
    sleep 1
  done
  check_picture "$1" || e2e_fail "$1: the picture is not where the page's box puts it (see $shots/molvex-e2e-window-$1.png)"
}

check_until initial

# A resize: the page reports the new box and the picture is drawn again inside it. 1400x600 is wider
# than the picture, so the picture touches the top edge, under the toolbar (or its handle).
layouts=$(grep -c '页面布局 .* visible=true' "$vlog")
DISPLAY="$E2E_DISPLAY_V" xdotool windowsize "$win" 1400 600
e2e_wait 30 "a layout for the new size" bash -c "[ \$(grep -c '页面布局 .* w=1400 h=600 .*visible=true' '$vlog') -gt 0 ]"
[ "$(grep -c '页面布局 .* visible=true' "$vlog")" -gt "$layouts" ] || e2e_fail "no new layout after the resize"
check_until resized

# Transparent page over the picture: the middle of the red quadrant is red. Opaque page over it: the
# toolbar (or, once collapsed, its handle) at the top centre is not the picture.
read -r wl wt wr wb <<<"$CHECKED_WANT"
mid_x=$(( (wl + wr) / 2 ))
red_px=$(pixel "$CHECKED_SHOT" $(( wl + (wr - wl) / 4 )) $(( wt + (wb - wt) / 4 )))
e2e_log "red quadrant centre $red_px"
near "$red_px" "$E2E_RED" || e2e_fail "the page hides the picture where it is transparent ($red_px)"
# The toolbar slides away a few seconds after it was last used and its handle takes its place: a
# shot in between may catch neither, so look again for a while.
covered=0
for _ in $(seq 20); do
  shot="$shots/molvex-e2e-window-toolbar.png"
  DISPLAY="$E2E_DISPLAY_V" import -window "$win" "$shot" 2>/dev/null || continue
  top_px=$(pixel "$shot" "$mid_x" 10)
  if ! near "$top_px" "$E2E_RED" && ! near "$top_px" "$E2E_GREEN"; then covered=1; break; fi
  sleep 0.5
done
e2e_log "top centre $top_px"
[ "$covered" = 1 ] || e2e_fail "the page's toolbar (or its handle) never showed over the picture ($top_px at the top centre)"
e2e_log "the picture fills the page's box before and after a resize; the page's opaque parts cover it"

# Opening the collapsed bar from its handle brings up no window over the bar. The handle's tooltip
# used to come up once the bar had taken the handle's place, over the buttons under the pointer, and
# go down as a black box; on a busy machine a late move at rest then found the button sliding under
# the pointer and brought up its tooltip (the page holds the bar's tooltips until the pointer moves).
read -r ax ay aw <<<"$(DISPLAY="$E2E_DISPLAY_V" xwininfo -id "$win" |
  awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 } /Width:/ { w = $2 } END { print x, y, w }')"
popups() { DISPLAY="$E2E_DISPLAY_V" xwininfo -root -children | awk '/\("molvex" "Molvex"\)/ { print $1 }' | sort; }
# Beside the handle, where the open bar would be, the picture shows: in two rows of the bar, as a
# shot may catch the picture's top rows, where the host's clock ticks, freshly drawn over the bar.
# 2 when there is no shot.
collapsed() {
  DISPLAY="$E2E_DISPLAY_V" import -window "$win" "$shots/molvex-e2e-window-collapsed.png" 2>/dev/null || return 2
  local px y
  for y in 20 36; do
    px=$(pixel "$shots/molvex-e2e-window-collapsed.png" $(( aw / 2 - 120 )) "$y")
    near "$px" "$E2E_RED" || near "$px" "$E2E_GREEN" || return 1
  done
}
DISPLAY="$E2E_DISPLAY_V" xdotool mousemove $(( ax + aw / 2 )) $(( ay + 300 ))
e2e_wait 30 "the toolbar collapsed" collapsed
before="$(popups)"
DISPLAY="$E2E_DISPLAY_V" xdotool mousemove $(( ax + aw / 2 )) $(( ay + 5 ))
# Only a window that shows counts: the toolkit may make (and keep unmapped) windows of its own
# at any time.
until=$(( SECONDS + 5 ))
while [ "$SECONDS" -lt "$until" ]; do
  for id in $(comm -13 <(printf '%s\n' "$before") <(popups)); do
    info="$(DISPLAY="$E2E_DISPLAY_V" xwininfo -id "$id" 2>/dev/null)" || continue
    grep -q 'Map State: IsViewable' <<<"$info" &&
      e2e_fail "a window came up over the toolbar opened from its handle: $id $(grep -E 'Absolute|Width|Height' <<<"$info" | tr -s ' \n' ' ')"
  done
  sleep 0.1
done
opened=0
for _ in 1 2 3; do
  collapsed; [ $? = 1 ] && { opened=1; break; }
  sleep 0.5
done
[ "$opened" = 1 ] || e2e_fail "resting on the handle did not open the toolbar"
e2e_log "the toolbar opens from its handle with nothing over it"
