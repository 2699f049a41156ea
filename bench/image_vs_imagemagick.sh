#!/usr/bin/env bash
# Save BMP of a 4096 x 4096 image entry (48 MiB of pixels) as a whole
# process, beside cp of the same pixel bytes and beside ImageMagick turning
# the same raw pixels into a BMP file. Prints the two ratios against the
# goals: ours at most 3 x cp and at most 0.15 x ImageMagick.
#
#   bench/image_vs_imagemagick.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR holds bench/bench_save_bmp (cmake -DKELVARO_BUILD_BENCH=ON);
# KELVARO_SAVE_BMP="kelvaro-cli save-bmp" or similar runs another command as
# "COMMAND ARCHIVE OUT.bmp". IMAGEMAGICK_CONVERT names ImageMagick's convert.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
build=${1:-$here/../build-img}
runs=${2:-5}
side=4096
pixels=$((side * side * 3))

if [[ -n ${KELVARO_SAVE_BMP:-} ]]; then
    read -r -a ours <<<"$KELVARO_SAVE_BMP"
elif [[ -x $build/bench/bench_save_bmp ]]; then
    ours=("$build/bench/bench_save_bmp")
else
    echo "no $build/bench/bench_save_bmp: build with -DKELVARO_BUILD_BENCH=ON first" >&2
    exit 2
fi

im=$(imagemagick_convert)

make_work kelvaro-imgbench "${TMPDIR:-/tmp}"
fresh=("$work/out.bmp" "$work/im.bmp" "$work/out.bgr")

# The raw pixels, and an archive with one image entry holding them.
head -c "$pixels" /dev/urandom >"$work/pixels.bgr"
payload=$((pixels + 16))
{
    image_archive_head "$payload"
    le32 "$side"
    le32 "$side"
    le32 0
    le32 0
    cat "$work/pixels.bgr"
} >"$work/test.mas"

t_ours=$(best_of "${ours[@]}" "$work/test.mas" "$work/out.bmp")
cp "$work/out.bmp" "$work/ours.bmp"
size=$(stat -c %s "$work/ours.bmp")
if ((size != 54 + pixels)); then
    echo "our BMP file has $size bytes, expected $((54 + pixels))" >&2
    exit 1
fi
t_cp=$(best_of cp "$work/pixels.bgr" "$work/out.bgr")
t_im=$(best_of "$im" -size "${side}x${side}" -depth 8 "bgr:$work/pixels.bgr" "$work/im.bmp")
# Both files end in the same bottom-up rows (4096 x 3 bytes need no padding).
if ! cmp -s <(tail -c "$pixels" "$work/ours.bmp") <(tail -c "$pixels" "$work/im.bmp"); then
    echo "our BMP pixels differ from ImageMagick's" >&2
    exit 1
fi

r_cp=$(ratio "$t_ours" "$t_cp")
r_im=$(ratio "$t_ours" "$t_im")
echo "Save BMP of a ${side} x ${side} image entry ($((pixels / 1048576)) MiB of pixels), best of $runs runs:"
echo "  ours ($(basename "${ours[0]}")): $(ms "$t_ours")"
echo "  cp of the same bytes:          $(ms "$t_cp")"
echo "  ImageMagick ($im): $(ms "$t_im")"
echo "  ours / cp          = $r_cp  (goal at most 3: $(verdict "$r_cp" 3))"
echo "  ours / ImageMagick = $r_im  (goal at most 0.15: $(verdict "$r_im" 0.15))"
