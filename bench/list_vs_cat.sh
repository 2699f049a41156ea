#!/usr/bin/env bash
# kelvaro-cli list of an archive of ENTRIES entries (default 1,000,000: a
# 256 MB directory) against cat of the same file, both into /dev/null, the
# file in the page cache. Prints the ratio against the goal of at most 3.
#
#   bench/list_vs_cat.sh [ENTRIES] [RUNS]
#
# The programs are taken from KELVARO_BUILD (default: build beside this
# folder), which needs -DKELVARO_BUILD_BENCH=ON for the archive maker.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
entries=${1:-1000000}
runs=${2:-5}
build=${KELVARO_BUILD:-$here/../build}
maker=$build/bench/bench_archive_open_directory
cli=$build/kelvaro-cli
[[ -x $maker && -x $cli ]] || { echo "build kelvaro-cli and bench_archive_open_directory in $build first" >&2; exit 2; }

make_work kelvaro-listbench

"$maker" --make "$work/BIG.MAS" "$entries" >/dev/null

t_list=$(best_of "$cli" list "$work/BIG.MAS")
t_cat=$(best_of cat "$work/BIG.MAS")
lines=$("$cli" list "$work/BIG.MAS" | wc -l)
((lines == entries + 1)) || { echo "list printed $lines lines for $entries entries" >&2; exit 1; }

awk -v l="$t_list" -v c="$t_cat" -v n="$entries" -v r="$runs" 'BEGIN {
    printf "kelvaro-cli list of %d entries, best of %d runs:\n", n, r
    printf "  list: %.1f ms\n  cat:  %.1f ms\n", l / 1e6, c / 1e6
    printf "  list / cat = %.3f  (goal at most 3: %s)\n", l / c, (l / c <= 3 ? "met" : "NOT met")
}'
