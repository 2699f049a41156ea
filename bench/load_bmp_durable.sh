#!/usr/bin/env bash
# Load BMP of an 8192 x 8192 24-bit picture into an image entry on disk, as
# a durable write: kelvaro-cli puts the entry's old bytes in the rollback
# journal, flushes it and its folder, writes and flushes the new bytes, then
# removes the journal. Beside it, in the same run:
#   - dd conv=fsync,notrunc of a payload-sized file over an existing one: a
#     durable write of the new bytes alone, the reference (goal: load-bmp at
#     most 3 x it);
#   - the journal's own floor done with dd alone: the old bytes to a new
#     file, flushed; the folder flushed; the new bytes in place, flushed; the
#     journal removed; the folder flushed.
#
#   bench/load_bmp_durable.sh [BUILD_DIR] [RUNS]
#
# The files (about 800 MiB) go to WORK_DIR, default /var/tmp: a disk, since
# flushing memory proves nothing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
build=${1:-$here/../build}
runs=${2:-3}
cli=$build/kelvaro-cli
[[ -x $cli ]] || { echo "no $cli: build the project first" >&2; exit 2; }
side=8192
pixels=$((side * side * 3))
payload=$((pixels + 16))

make_work kelvaro-durable "${WORK_DIR:-/var/tmp}"
{
    printf 'BM'
    le32 $((54 + pixels))
    le32 0
    le32 54
    le32 40
    le32 "$side"
    le32 "$side"
    le16 1
    le16 24
    le32 0
    le32 "$pixels"
    le32 2835
    le32 2835
    le32 0
    le32 0
    head -c "$pixels" /dev/urandom
} >"$work/in.bmp"
{
    image_archive_head "$payload"
    head -c "$payload" /dev/zero
} >"$work/test.mas"
head -c "$payload" /dev/urandom >"$work/new.raw"
head -c "$payload" /dev/zero >"$work/target.raw"
offset=$((20 + 256))

floor() {
    dd if="$work/test.mas" of="$work/floor-journal" bs=4M iflag=skip_bytes,count_bytes skip=$offset \
        count=$payload conv=fsync status=none
    sync "$work"
    dd if="$work/new.raw" of="$work/test.mas" bs=4M oflag=seek_bytes seek=$offset conv=fsync,notrunc status=none
    rm -f "$work/floor-journal"
    sync "$work"
}

t_ours=$(best_of "$cli" load-bmp "$work/test.mas" PIC.BMP "$work/in.bmp")
t_dd=$(best_of dd if="$work/new.raw" of="$work/target.raw" bs=4M conv=fsync,notrunc status=none)
t_floor=$(best_of floor)
[[ ! -e $work/test.mas-journal ]] || { echo "load-bmp left its journal behind" >&2; exit 1; }
r_ours=$(ratio "$t_ours" "$t_dd")
echo "Durable Load BMP of a ${side} x ${side} 24-bit BMP into an entry on $(df --output=source "$work" | tail -n 1), best of $runs runs:"
echo "  kelvaro-cli load-bmp:              $(ms "$t_ours")"
echo "  dd conv=fsync,notrunc of the bytes: $(ms "$t_dd")"
echo "  the journal's floor with dd:       $(ms "$t_floor")"
echo "  load-bmp / dd    = $r_ours  (goal at most 3: $(verdict "$r_ours" 3))"
echo "  dd floor / dd    = $(ratio "$t_floor" "$t_dd")"
echo "  load-bmp / floor = $(ratio "$t_ours" "$t_floor")"
