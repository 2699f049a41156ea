#!/usr/bin/env bash
# Export All of an archive into a new folder against cp of the same archive,
# both from a warm page cache, in one run. Prints the best time of each over
# ROUNDS rounds and their ratio (the goal is at most 1.5).
#
# A second reference, "bare copy", writes the same payloads into as many new
# files with nothing but open, pread, write and close: what creating that
# many files costs on this file system, whoever does it.
#
#   bench/export_all_vs_cp.sh [MEBIBYTES] [ENTRIES] [ROUNDS]
#
# Two more references take the files Export All wrote: `cp -r` of that
# folder and `tar -x` of a tar of it, beside kelvaro-cli export-all itself
# (goals: at most 0.8 x cp -r and 0.6 x tar -x).
#
# Defaults: 1024 MiB in 10,000 entries, 3 rounds; MEBIBYTES may also come
# from EXPORT_BENCH_MB. Every 50th entry is an image entry (written as a
# bitmap file). The program is taken from KELVARO_BUILD (default:
# build-xfer, then build, beside this folder). Needs about three times the
# archive's size in free space under TMPDIR.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
mib=${1:-${EXPORT_BENCH_MB:-1024}}
entries=${2:-10000}
rounds=${3:-3}
find_build bench/bench_export_all build-xfer build
bin=$build/bench/bench_export_all
[[ -x $bin ]] || { echo "build bench_export_all first (-DKELVARO_BUILD_BENCH=ON)" >&2; exit 2; }

cli=$build/kelvaro-cli
[[ -x $cli ]] || { echo "no $cli" >&2; exit 2; }
make_work kelvaro-export-bench
archive=$work/CARS.MAS

"$bin" --make "$archive" $((mib * 1024 * 1024)) "$entries"
echo "archive: $(stat -c %s "$archive") bytes, $entries entries"
sync
cat "$archive" > /dev/null

# Runs one side after the previous writes are on disk and removed; prints nanoseconds.
# With mkout=1 the output folder is made empty first (tar -x and export-all
# write into one).
timed() {
  rm -rf "$work/out"
  [[ -n ${mkout:-} ]] && mkdir "$work/out"
  sync
  local t0
  t0=$(now)
  "$@" > /dev/null
  echo $(( $(now) - t0 ))
}

# The same files as a tree and as a tar, for the references that copy files.
mkdir "$work/tree"
"$cli" export-all "$archive" "$work/tree" >/dev/null
tree=$work/tree/CARS
tar -cf "$work/tree.tar" -C "$tree" .

best_cp='' best_export='' best_bare='' best_cpr='' best_tar='' best_cli=''
keep_best() { # VAR NS
  local v=${!1}
  [[ -z $v || $2 -lt $v ]] && printf -v "$1" %s "$2"
  return 0
}
for ((r = 1; r <= rounds; r++)); do
  t_cp=$(timed cp "$archive" "$work/out")
  t_export=$(timed "$bin" "$archive" "$work/out")
  [[ $r == "$rounds" ]] && files=$(find "$work/out" -type f | wc -l)
  t_bare=$(timed "$bin" --bare "$archive" "$work/out")
  t_cpr=$(timed cp -r "$tree" "$work/out")
  t_tar=$(mkout=1 timed tar -xf "$work/tree.tar" -C "$work/out")
  t_cli=$(mkout=1 timed "$cli" export-all "$archive" "$work/out")
  echo "round $r: cp $(secs "$t_cp") s, export all $(secs "$t_export") s, bare copy $(secs "$t_bare") s, cp -r $(secs "$t_cpr") s, tar -x $(secs "$t_tar") s, kelvaro-cli export-all $(secs "$t_cli") s"
  keep_best best_cpr "$t_cpr"
  keep_best best_tar "$t_tar"
  keep_best best_cli "$t_cli"
  [[ -z $best_cp || $t_cp -lt $best_cp ]] && best_cp=$t_cp
  [[ -z $best_export || $t_export -lt $best_export ]] && best_export=$t_export
  [[ -z $best_bare || $t_bare -lt $best_bare ]] && best_bare=$t_bare
done

echo "files written       $files"
echo "cp                  $(secs "$best_cp") s (best of $rounds)"
echo "export all          $(secs "$best_export") s (best of $rounds)"
echo "bare copy           $(secs "$best_bare") s (best of $rounds)"
echo "ratio               $(ratio "$best_export" "$best_cp")  (export all / cp, goal <= 1.5)"
echo "bare copy / cp      $(ratio "$best_bare" "$best_cp")  (the least a file-per-entry export costs here)"
echo "cp -r               $(secs "$best_cpr") s (best of $rounds)"
echo "tar -x              $(secs "$best_tar") s (best of $rounds)"
echo "kelvaro-cli export-all $(secs "$best_cli") s (best of $rounds)"
r_cpr=$(ratio "$best_cli" "$best_cpr")
r_tar=$(ratio "$best_cli" "$best_tar")
echo "export-all / cp -r  $r_cpr  (goal <= 0.8: $(verdict "$r_cpr" 0.8))"
echo "export-all / tar -x $r_tar  (goal <= 0.6: $(verdict "$r_tar" 0.6))"
