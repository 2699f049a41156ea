#!/usr/bin/env bash
# Load BMP of 8192 x 8192 pictures (24-bit, then 8-bit with a palette) into
# an image entry with kelvaro-cli, as a whole process, beside cp of the same
# BMP file and beside ImageMagick turning the same file into raw BGR. Prints
# the ratios against the goals and the peak resident size of load-bmp and
# save-bmp in payloads (one payload: 8192 x 8192 x 3 + 16 bytes).
#
# The entry's old bytes go to the rollback journal before the new ones are
# written, so the payload's bytes are written twice: the 24-bit goal is at
# most 2.5 x cp of the BMP file. An 8-bit file is a third of the payload it
# becomes, so its yardstick is cp of a file of the payload's size, also at
# most 2.5 x. Both are held to at most 0.15 x ImageMagick.
#
#   bench/load_bmp_vs_cp.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR holds kelvaro-cli (default: build). The files go to WORK_DIR
# (default /dev/shm, else /tmp): about 1 GiB at once. IMAGEMAGICK_CONVERT
# names ImageMagick's convert.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
build=${1:-$here/../build}
runs=${2:-5}
cli=$build/kelvaro-cli
[[ -x $cli ]] || { echo "no $cli: build the project first" >&2; exit 2; }
side=8192
pixels=$((side * side * 3))
payload=$((pixels + 16))

im=$(imagemagick_convert)
[[ -x /usr/bin/time ]] || { echo "GNU time is not installed (apt-get install time)" >&2; exit 2; }

make_work kelvaro-loadbench
fresh=("$work/out.bmp" "$work/out.raw" "$work/payload.out")
head -c "$payload" /dev/urandom >"$work/payload.raw"

# A bottom-up BMP file: BITS per pixel, COLOURS palette entries, then rows
# of random bytes (8192 pixels need no padding at either depth).
make_bmp() { # FILE BITS COLOURS
    local rows=$((side * side * $2 / 8)) off=$((54 + $3 * 4))
    {
        printf 'BM'
        le32 $((off + rows))
        le32 0
        le32 "$off"
        le32 40
        le32 "$side"
        le32 "$side"
        le16 1
        le16 "$2"
        le32 0
        le32 "$rows"
        le32 2835
        le32 2835
        le32 "$3"
        le32 0
        head -c $(($3 * 4)) /dev/urandom
        head -c "$rows" /dev/urandom
    } >"$1"
}

# An archive with one image entry of the right size, its bytes all written.
{
    image_archive_head "$payload"
    head -c "$payload" /dev/zero
} >"$work/test.mas"

# Peak resident size of one run, in payloads.
peak_payloads() {
    local kib
    kib=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1)
    awk -v k="$kib" -v p="$payload" 'BEGIN { printf "%.2f payloads (%.0f MiB)", k * 1024 / p, k / 1024 }'
}

for bits in 24 8; do
    colours=0
    ((bits == 8)) && colours=256
    make_bmp "$work/in.bmp" "$bits" "$colours"
    t_ours=$(best_of "$cli" load-bmp "$work/test.mas" PIC.BMP "$work/in.bmp")
    # Our payload must hold what ImageMagick makes of the same file.
    "$im" "$work/in.bmp" "bgr:$work/im.raw"
    if ! cmp -s <(tail -c "$pixels" "$work/test.mas") "$work/im.raw"; then
        echo "the loaded pixels differ from ImageMagick's ($bits-bit)" >&2
        exit 1
    fi
    rm -f "$work/im.raw"
    t_cp=$(best_of cp "$work/in.bmp" "$work/out.bmp")
    t_im=$(best_of "$im" "$work/in.bmp" "bgr:$work/out.raw")
    t_cp_payload=$(best_of cp "$work/payload.raw" "$work/payload.out")
    r_cp=$(ratio "$t_ours" "$t_cp")
    r_im=$(ratio "$t_ours" "$t_im")
    r_payload=$(ratio "$t_ours" "$t_cp_payload")
    if ((bits == 24)); then
        cp_goal="goal at most 2.5: $(verdict "$r_cp" 2.5)"
        payload_goal="no goal"
    else
        cp_goal="no goal: the file is a third of the payload"
        payload_goal="goal at most 2.5: $(verdict "$r_payload" 2.5)"
    fi
    echo "Load BMP of a ${side} x ${side} ${bits}-bit BMP ($(($(stat -c %s "$work/in.bmp") / 1048576)) MiB) into an image entry, best of $runs runs:"
    echo "  kelvaro-cli load-bmp:   $(ms "$t_ours")"
    echo "  cp of the BMP file:     $(ms "$t_cp")"
    echo "  ImageMagick to raw BGR: $(ms "$t_im")"
    echo "  cp of a payload-sized file: $(ms "$t_cp_payload")"
    echo "  load-bmp / cp          = $r_cp  ($cp_goal)"
    echo "  load-bmp / ImageMagick = $r_im  (goal at most 0.15: $(verdict "$r_im" 0.15))"
    echo "  load-bmp / cp of a payload-sized file = $r_payload  ($payload_goal)"
    echo "  load-bmp peak memory: $(peak_payloads "$cli" load-bmp "$work/test.mas" PIC.BMP "$work/in.bmp")"
done
echo "save-bmp of the same entry, peak memory: $(peak_payloads "$cli" save-bmp "$work/test.mas" PIC.BMP "$work/out.bmp")"
