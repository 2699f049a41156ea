#!/usr/bin/env bash
# A sparse archive of 4 GiB (a few KiB on disk) whose directory is 16,777,215
# records of zero bytes but the first and the last: kelvaro-cli export of
# the first entry, by number, and of the last, by name (a scan of the whole
# directory), beside list of the same archive. Prints each time, its ratio
# to list's (goal for a command on one entry: at most 1.5 x list) and the
# peak resident size of each.
#
#   bench/sparse_one_entry.sh [BUILD_DIR] [RUNS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
build=${1:-$here/../build}
runs=${2:-3}
cli=$build/kelvaro-cli
[[ -x $cli ]] || { echo "no $cli: build the project first" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "GNU time is not installed (apt-get install time)" >&2; exit 2; }

make_work kelvaro-sparse "${WORK_DIR:-/var/tmp}"
dirsize=$((0xFFFFFF00))
record() { # NAME
    printf '%s' "$1"
    head -c $((240 - ${#1})) /dev/zero
    le32 0
    le32 4
    le32 4
    le32 0
}
archive=$work/sparse.mas
{
    printf 'MMMMMMMMMMM'
    le32 "$dirsize"
    printf '\x00'
    le32 0
    record FIRST.VRL
} >"$archive"
record LAST.VRL | dd of="$archive" oflag=seek_bytes seek=$((20 + dirsize - 256)) conv=notrunc status=none
printf 'abcd' | dd of="$archive" oflag=seek_bytes seek=$((20 + dirsize)) conv=notrunc status=none
fresh=("$work/out")

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }

t_list=$(best_of "$cli" list "$archive")
t_first=$(best_of "$cli" export "$archive" @1 "$work/out")
t_last=$(best_of "$cli" export "$archive" LAST.VRL "$work/out")
[[ $(cat "$work/out") == abcd ]] || { echo "export gave the wrong bytes" >&2; exit 1; }
r_last=$(ratio "$t_last" "$t_list")
echo "A sparse 4 GiB archive ($(du -k "$archive" | cut -f1) KiB on disk), 16,777,215 records, best of $runs runs:"
echo "  list:                        $(ms "$t_list"), peak $(peak "$cli" list "$archive") KiB"
echo "  export @1:                   $(ms "$t_first"), peak $(rm -f "$work/out"; peak "$cli" export "$archive" @1 "$work/out") KiB"
echo "  export LAST.VRL (by name):   $(ms "$t_last"), peak $(rm -f "$work/out"; peak "$cli" export "$archive" LAST.VRL "$work/out") KiB"
echo "  export by name / list = $r_last  (goal at most 1.5: $(verdict "$r_last" 1.5))"

# check and diff read the whole directory and keep a few numbers per entry:
# goal at most 3 x list's time (diff of the archive with itself) and peak
# memory at most 1.5 GB.
t_check=$(runs=1 best_of "$cli" check "$archive")
t_diff=$(runs=1 best_of "$cli" diff "$archive" "$archive")
r_check=$(ratio "$t_check" "$t_list")
r_diff=$(ratio "$t_diff" "$t_list")
echo "  check:                       $(ms "$t_check"), peak $(peak "$cli" check "$archive") KiB"
echo "  diff of it with itself:      $(ms "$t_diff"), peak $(peak "$cli" diff "$archive" "$archive") KiB"
echo "  check / list = $r_check, diff / list = $r_diff  (goal at most 3: $(verdict "$r_diff" 3))"
