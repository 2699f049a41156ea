#!/usr/bin/env bash
# kelvaro-cli list of an archive of one entry (a 4 x 4 picture) against cat
# of the same file, both into /dev/null, the file in the page cache. With so
# little to read, the ratio is the program's start-up: loading its libraries
# and its own set-up. The goal is at most 2.
#
#   bench/cli_startup_vs_cat.sh [RUNS]
#
# kelvaro-cli is taken from KELVARO_BUILD (default: build beside this folder).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
runs=${1:-201}
build=${KELVARO_BUILD:-$here/../build}
cli=$build/kelvaro-cli
[[ -x $cli ]] || { echo "build kelvaro-cli in $build first" >&2; exit 2; }

make_work kelvaro-startbench
archive=$work/ONE.MAS
payload=$((16 + 4 * 4 * 3))
{
    image_archive_head "$payload"
    le32 4
    le32 4
    head -c 8 /dev/zero
    head -c $((4 * 4 * 3)) /dev/urandom
} >"$archive"
lines=$("$cli" list "$archive" | wc -l)
((lines == 2)) || { echo "list printed $lines lines for one entry" >&2; exit 1; }

# Each run is a whole process. The clock is read from the shell itself
# (EPOCHREALTIME, no process of its own), and the two alternate, so that
# whatever else the machine does falls on both alike.
t_list=0
t_cat=0
for ((i = 0; i <= runs; i++)); do
    t0=${EPOCHREALTIME/./}
    "$cli" list "$archive" >/dev/null
    t1=${EPOCHREALTIME/./}
    cat "$archive" >/dev/null
    t2=${EPOCHREALTIME/./}
    ((i == 0)) && continue # the warm-up
    l=$((t1 - t0))
    c=$((t2 - t1))
    ((t_list == 0 || l < t_list)) && t_list=$l
    ((t_cat == 0 || c < t_cat)) && t_cat=$c
done

awk -v l="$t_list" -v c="$t_cat" -v r="$runs" 'BEGIN {
    printf "kelvaro-cli list of a one-entry archive, best of %d runs:\n", r
    printf "  list: %.2f ms\n  cat:  %.2f ms\n", l / 1e3, c / 1e3
    printf "  list / cat = %.3f  (goal at most 2: %s)\n", l / c, (l / c <= 2 ? "met" : "NOT met")
}'
