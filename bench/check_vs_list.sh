#!/usr/bin/env bash
# kelvaro-cli check against kelvaro-cli list of the same archive of ENTRIES
# entries (default 1,000,000), both from a warm page cache, in one run.
# Prints the best time of each over ROUNDS rounds and their ratio: check
# reads the same directory, sorts it once for overlaps and equal names and
# reads every image header, so it should take about as long as list.
#
# Two archives: a sound one (check prints its summary and one warning), and
# one whose names carry folders, as many real archives' do, so that check
# prints a line for three entries in four (list prints one for every entry)
# and reads the directory a second time to tell them.
#
#   bench/check_vs_list.sh [ENTRIES] [ROUNDS]
#
# The programs are taken from KELVARO_BUILD (default: build-bench, then
# build, beside this folder).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
entries=${1:-1000000}
rounds=${2:-5}
find_build bench/bench_make_archive build-bench build
make=$build/bench/bench_make_archive
cli=$build/kelvaro-cli
[[ -x $make && -x $cli ]] || { echo "build kelvaro-cli and bench_make_archive first (-DKELVARO_BUILD_BENCH=ON)" >&2; exit 2; }

make_work kelvaro-check-bench "${TMPDIR:-/tmp}"

# Prints nanoseconds; the output goes where a script's would, nowhere.
timed() {
  local t0
  t0=$(now)
  "$@" > /dev/null || [[ $? == 1 ]]
  echo $(( $(now) - t0 ))
}

# One archive: its description, then the options of the generator.
measure() {
  local what=$1
  shift
  local archive=$work/BIG.MAS
  "$make" "$archive" "$entries" "$@"
  cat "$archive" > /dev/null
  echo "$what: $(stat -c %s "$archive") bytes, $entries entries; check says: $("$cli" check "$archive" | tail -n 1)"

  local best_list='' best_check='' t_list t_check r
  for ((r = 1; r <= rounds; r++)); do
    t_list=$(timed "$cli" list "$archive")
    t_check=$(timed "$cli" check "$archive")
    echo "  round $r: list $(secs "$t_list") s, check $(secs "$t_check") s"
    [[ -z $best_list || $t_list -lt $best_list ]] && best_list=$t_list
    [[ -z $best_check || $t_check -lt $best_check ]] && best_check=$t_check
  done
  echo "  list              $(secs "$best_list") s (best of $rounds)"
  echo "  check             $(secs "$best_check") s (best of $rounds)"
  echo "  ratio             $(ratio "$best_check" "$best_list")  (check / list)"
  rm -f "$archive"
}

measure "sound archive"
measure "names with folders" --folders
