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
entries=${1:-1000000}
runs=${2:-5}
build=${KELVARO_BUILD:-$here/../build}
maker=$build/bench/bench_archive_open_directory
cli=$build/kelvaro-cli
[[ -x $maker && -x $cli ]] || { echo "build kelvaro-cli and bench_archive_open_directory in $build first" >&2; exit 2; }

base=${WORK_DIR:-/dev/shm}
[[ -d $base && -w $base ]] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/kelvaro-listbench-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$maker" --make "$work/BIG.MAS" "$entries" >/dev/null

now() { date +%s%N; }
best_of() {
    local best=0 t0 t1 i
    "$@" >/dev/null
    for ((i = 0; i < runs; i++)); do
        t0=$(now)
        "$@" >/dev/null
        t1=$(now)
        if ((best == 0 || t1 - t0 < best)); then
            best=$((t1 - t0))
        fi
    done
    echo "$best"
}

t_list=$(best_of "$cli" list "$work/BIG.MAS")
t_cat=$(best_of cat "$work/BIG.MAS")
lines=$("$cli" list "$work/BIG.MAS" | wc -l)
((lines == entries + 1)) || { echo "list printed $lines lines for $entries entries" >&2; exit 1; }

awk -v l="$t_list" -v c="$t_cat" -v n="$entries" -v r="$runs" 'BEGIN {
    printf "kelvaro-cli list of %d entries, best of %d runs:\n", n, r
    printf "  list: %.1f ms\n  cat:  %.1f ms\n", l / 1e6, c / 1e6
    printf "  list / cat = %.3f  (goal at most 3: %s)\n", l / c, (l / c <= 3 ? "met" : "NOT met")
}'
