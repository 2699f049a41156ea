#!/usr/bin/env bash
# Import All of the Export All benchmark's archive (10,000 entries, 1 GiB,
# every 50th a picture) from the folder Export All made of it, in memory
# (/dev/shm), against plain tools on the same files, all in one run:
#
#   nothing changed:   import-all reads every file and every payload to know
#                      that; against cat of the same files and the archive
#                      to /dev/null (goal at most 1.5 x);
#   every entry changed (one byte in the middle of each file, a pixel of
#                      each picture): each entry's bytes are written twice,
#                      through the journal; against cp -r of the same files
#                      (goal at most 2.5 x).
#
#   bench/import_all_vs_cat.sh [MEBIBYTES] [ENTRIES] [ROUNDS]
#
# Defaults: 1024 MiB in 10,000 entries, best of 3. The programs are taken
# from KELVARO_BUILD (default: build beside this folder), built with
# -DKELVARO_BUILD_BENCH=ON. Needs about four times the archive's size in
# /dev/shm (or WORK_DIR).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
mib=${1:-1024}
entries=${2:-10000}
runs=${3:-3}
find_build bench/bench_export_all build
cli=$build/kelvaro-cli
maker=$build/bench/bench_export_all
[[ -x $cli && -x $maker ]] || { echo "build kelvaro-cli and bench_export_all first (-DKELVARO_BUILD_BENCH=ON)" >&2; exit 2; }

make_work kelvaro-import-bench
archive=$work/CARS.MAS
"$maker" --make "$archive" $((mib * 1024 * 1024)) "$entries" >/dev/null
cp "$archive" "$work/original.MAS"
mkdir "$work/out"
"$cli" export-all --quiet "$archive" "$work/out"
files=("$work"/out/CARS/*)
echo "archive: $(stat -c %s "$archive") bytes, ${#files[@]} files exported"

# Nothing changed.
t_cat=$(best_of cat "${files[@]}" "$archive")
t_same=$(best_of "$cli" import-all --quiet "$archive" "$work/out")
cmp -s "$archive" "$work/original.MAS" || { echo "the archive changed" >&2; exit 1; }
echo "nothing changed:  $("$cli" import-all "$archive" "$work/out" 2>&1)"

# Every entry changed.
python3 - "${files[@]}" <<'EOF'
import struct, sys
for path in sys.argv[1:]:
    with open(path, 'r+b') as f:
        data = f.read(26)
        if path.endswith('.BMP'):
            width, height = struct.unpack_from('<ii', data, 18)
            at = 54 + (abs(height) // 2) * ((width * 3 + 3) // 4 * 4)
        else:
            f.seek(0, 2)
            at = f.tell() // 2
        f.seek(at)
        byte = f.read(1)
        f.seek(at)
        f.write(bytes([byte[0] ^ 0x5A]))
EOF

best_cp=0
best_changed=0
for ((i = 0; i <= runs; i++)); do
    # Each run starts from the archive as it was; the first is a warm-up.
    cp "$work/original.MAS" "$archive"
    t0=$(now)
    "$cli" import-all --quiet "$archive" "$work/out"
    t1=$(now)
    rm -rf "$work/copy"
    t2=$(now)
    cp -r "$work/out/CARS" "$work/copy"
    t3=$(now)
    if ((i > 0)); then
        ((best_changed == 0 || t1 - t0 < best_changed)) && best_changed=$((t1 - t0))
        ((best_cp == 0 || t3 - t2 < best_cp)) && best_cp=$((t3 - t2))
    fi
done
cp "$work/original.MAS" "$archive"
echo "every entry:      $("$cli" import-all --dry-run "$archive" "$work/out" 2>&1 >/dev/null)"

echo "nothing changed:  import-all $(ms "$t_same"), cat $(ms "$t_cat"):" \
    "$(ratio "$t_same" "$t_cat") x cat (goal <= 1.5, $(verdict "$(ratio "$t_same" "$t_cat")" 1.5))"
echo "every entry:      import-all $(ms "$best_changed"), cp -r $(ms "$best_cp"):" \
    "$(ratio "$best_changed" "$best_cp") x cp -r (goal <= 2.5, $(verdict "$(ratio "$best_changed" "$best_cp")" 2.5))"
