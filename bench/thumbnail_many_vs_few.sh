#!/usr/bin/env bash
# kelvaro-thumbnailer on an archive of ENTRIES entries (default 1,000,000:
# a 256 MB directory) against the same on an archive of 10 entries, both
# holding the same 256 x 256 picture as their third entry, both files in
# the page cache. The thumbnailer reads the directory only as far as the
# picture, so the goal is at most 1.5. Each run is a whole process, as a
# file manager starts it.
#
#   bench/thumbnail_many_vs_few.sh [ENTRIES] [RUNS]
#
# The programs are taken from KELVARO_BUILD (default: build beside this
# folder), which needs -DKELVARO_BUILD_BENCH=ON for the archive maker.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
entries=${1:-1000000}
runs=${2:-101}
build=${KELVARO_BUILD:-$here/../build}
maker=$build/bench/bench_make_thumbnail_archive
thumbnailer=$build/kelvaro-thumbnailer
[[ -x $maker && -x $thumbnailer ]] || {
    echo "build kelvaro-thumbnailer and bench_make_thumbnail_archive in $build first" >&2
    exit 2
}

make_work kelvaro-thumbbench

"$maker" "$work/MANY.MAS" "$entries"
"$maker" "$work/FEW.MAS" 10
cat "$work/MANY.MAS" "$work/FEW.MAS" >/dev/null # into the page cache

# The two alternate, so that whatever else the machine does falls on both alike.
t_many=0
t_few=0
for ((i = 0; i <= runs; i++)); do
    for which in many few; do
        archive=$work/MANY.MAS
        [[ $which == few ]] && archive=$work/FEW.MAS
        rm -f "$work/$which.png"
        t0=$(now)
        "$thumbnailer" -s 256 "$archive" "$work/$which.png"
        t=$(($(now) - t0))
        ((i == 0)) && continue # the warm-up
        if [[ $which == many ]]; then
            ((t_many == 0 || t < t_many)) && t_many=$t
        else
            ((t_few == 0 || t < t_few)) && t_few=$t
        fi
    done
done
cmp -s "$work/many.png" "$work/few.png" || { echo "the two thumbnails differ" >&2; exit 1; }

awk -v m="$t_many" -v f="$t_few" -v n="$entries" -v r="$runs" 'BEGIN {
    printf "kelvaro-thumbnailer -s 256, picture as the third entry, best of %d runs:\n", r
    printf "  %d entries: %.2f ms\n  10 entries: %.2f ms\n", n, m / 1e6, f / 1e6
    printf "  %d / 10 entries = %.3f  (goal at most 1.5: %s)\n", n, m / f, (m / f <= 1.5 ? "met" : "NOT met")
}'
