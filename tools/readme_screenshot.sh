#!/usr/bin/env bash
# Makes README's picture of the window: maximised, showing a large picture,
# under a virtual X server with the openbox window manager.
#
#   tools/readme_screenshot.sh [BUILD_DIR [OUT.png]]
#
# Defaults: build, docs/window-maximised.png. Needs Xvfb, openbox, xdotool,
# xprop and ImageMagick (apt-get install xvfb openbox xdotool x11-utils imagemagick). The archive
# is made here; the program keeps its settings in a folder of this run.
# SCREENSHOT_DISPLAY picks the display number (default 95), QT_SCALE_FACTOR
# is passed on.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=${2:-$root/docs/window-maximised.png}
display=":${SCREENSHOT_DISPLAY:-95}"
for tool in Xvfb openbox xdotool xprop xwininfo import convert; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install xvfb openbox xdotool x11-utils imagemagick)" >&2; exit 2; }
done
[[ -x $build/kelvaro ]] || { echo "no $build/kelvaro: build first" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvaro-shot.XXXXXX")
pids=()
cleanup() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

le32() {
    # shellcheck disable=SC2059 # the format is the four escapes made just before
    printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)))"
}

# The entries: a large picture first (so it shows as the archive opens), a
# few small ones, and names long enough to be cut off in the list.
w=1400 h=900
convert -size ${w}x${h} gradient:'#2b4f8e-#f3b37a' \
    \( -size ${w}x$((h / 3)) gradient:'#2e3b2f-#101810' \) -gravity south -composite \
    -fill '#f7e8a0' -draw "circle $((w * 7 / 10)),$((h / 3)) $((w * 7 / 10 + 60)),$((h / 3))" \
    -fill '#1b1b1b' -draw "rectangle 0,$((h * 2 / 3 + 40)) $w,$((h * 2 / 3 + 140))" \
    -fill '#e8e8e8' -draw "rectangle 0,$((h * 2 / 3 + 86)) $w,$((h * 2 / 3 + 94))" \
    -depth 8 "bgr:$work/big.bgr"
convert -size 64x64 plasma:fractal -seed 7 -depth 8 "bgr:$work/small.bgr" 2>/dev/null ||
    convert -size 64x64 gradient:red-blue -depth 8 "bgr:$work/small.bgr"
names=(TRACK_SUNSET_PANORAMA.BMP ROAD01.BMP CAR_RED.VRL CAR_BLUE.VRL
       TRACK_SUNSET_PANORAMA_NIGHT_VERSION_WITH_LIGHTS.VRL SOUND/ENGINE_IDLE_LOOP.RAW SKY.BMP)
payloads=("$work/e0" "$work/e1" "$work/e2" "$work/e3" "$work/e4" "$work/e5" "$work/e6")
{ le32 $w; le32 $h; le32 0; le32 0; cat "$work/big.bgr"; } > "$work/e0"
{ le32 64; le32 64; le32 0; le32 0; cat "$work/small.bgr"; } > "$work/e1"
head -c 12000 /dev/urandom > "$work/e2"
head -c 9000 /dev/urandom > "$work/e3"
head -c 30000 /dev/urandom > "$work/e4"
head -c 64000 /dev/urandom > "$work/e5"
{ le32 64; le32 64; le32 0; le32 0; cat "$work/small.bgr"; } > "$work/e6"

archive="$work/TRACKS.MAS"
{
    printf 'MASARCHIVE0'
    le32 $((256 * ${#names[@]}))
    printf '\x00'
    le32 0
    offset=0
    for i in "${!names[@]}"; do
        size=$(stat -c %s "${payloads[i]}")
        printf '%s' "${names[i]}"
        head -c $((240 - ${#names[i]})) /dev/zero
        le32 $offset; le32 "$size"; le32 "$size"; le32 0
        offset=$((offset + size))
    done
    cat "${payloads[@]}"
} > "$archive"

Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
openbox >/dev/null 2>&1 &
pids+=($!)
sleep 1

XDG_CONFIG_HOME="$work/config" "$build/kelvaro" "$archive" >/dev/null 2>&1 &
pids+=($!)
window=$(xdotool search --sync --onlyvisible --name '^Kelvaro Drennath 0.51' | head -1)
sleep 1

# Maximised as a user does it: a double click in the middle of the title
# bar, which is the frame's top above the window (xwininfo gives the window's
# own place on the screen).
x=$(xwininfo -id "$window" | sed -n 's/.*Absolute upper-left X: *//p')
y=$(xwininfo -id "$window" | sed -n 's/.*Absolute upper-left Y: *//p')
top=$(xprop -id "$window" _NET_FRAME_EXTENTS | sed -n 's/.*= *[0-9]*, *[0-9]*, *\([0-9]*\),.*/\1/p')
xdotool mousemove $((x + 150)) $((y - ${top:-20} / 2)) click --repeat 2 --delay 80 1
for _ in $(seq 30); do
    eval "$(xdotool getwindowgeometry --shell "$window")"
    ((WIDTH > 1000)) && break
    sleep 0.2
done
((WIDTH > 1000)) || { echo "the window did not maximise (it is ${WIDTH}x${HEIGHT})" >&2; exit 1; }
# The pointer out of the way, over the status line.
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT - 4))
sleep 1

mkdir -p "$(dirname "$out")"
import -window root "$out"
echo "wrote $out (${WIDTH}x${HEIGHT} window)"
