#!/usr/bin/env bash
# Opening an archive of ENTRIES entries (default 1,000,000: a 256 MB
# directory) against a plain read of the same bytes from the page cache.
#
#   bench/open_directory_vs_read.sh [ENTRIES] [ROUNDS]
#
# ENTRIES may also come from OPEN_BENCH_ENTRIES; the programs are taken from
# KELVARO_BUILD (default: build-xfer, then build, beside this folder).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
entries=${1:-${OPEN_BENCH_ENTRIES:-1000000}}
rounds=${2:-5}
find_build bench/bench_archive_open_directory build-xfer build
bin=$build/bench/bench_archive_open_directory
[[ -x $bin ]] || { echo "build bench_archive_open_directory first (-DKELVARO_BUILD_BENCH=ON)" >&2; exit 2; }

make_work kelvaro-open-bench "${TMPDIR:-/tmp}"

"$bin" --make "$work/BIG.MAS" "$entries"
"$bin" "$work/BIG.MAS" "$rounds"
