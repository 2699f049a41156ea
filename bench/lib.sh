# shellcheck shell=bash
# Helpers the benchmark scripts source: a scratch folder, timing, number
# formats, little-endian bytes, an archive of one image entry and
# ImageMagick's convert.

# Makes a scratch folder named PREFIX-XXXXXX in WORK_DIR, else BASE
# (default /dev/shm), else TMPDIR or /tmp, removed when the script ends;
# sets work.
make_work() { # PREFIX [BASE]
    local base=${WORK_DIR:-${2:-/dev/shm}}
    [[ -d $base && -w $base ]] || base=${TMPDIR:-/tmp}
    work=$(mktemp -d "$base/$1-XXXXXX")
    trap 'rm -rf "$work"' EXIT
}

# Sets build to KELVARO_BUILD, else to the first of the folders DIR (beside
# bench/) that holds PROGRAM, else to build.
find_build() { # PROGRAM DIR...
    local program=$1 root b
    shift
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    build=${KELVARO_BUILD:-}
    [[ -n $build ]] && return
    for b in "$@"; do
        if [[ -x $root/$b/$program ]]; then
            build=$root/$b
            return
        fi
    done
    build=$root/build
}

now() { date +%s%N; }

# Best of $runs (set by the script) wall-clock times of a command in
# nanoseconds, after one warm-up run. The files named in the array `fresh`
# are removed before each timed run, so that every run writes its output anew.
fresh=()
best_of() {
    local best=0 t0 t1 i n=${runs:?}
    "$@" >/dev/null 2>&1
    for ((i = 0; i < n; i++)); do
        rm -f "${fresh[@]}"
        t0=$(now)
        "$@" >/dev/null
        t1=$(now)
        if ((best == 0 || t1 - t0 < best)); then
            best=$((t1 - t0))
        fi
    done
    echo "$best"
}

secs() { awk -v n="$1" 'BEGIN { printf "%.3f", n / 1e9 }'; }
ms() { awk -v n="$1" 'BEGIN { printf "%.1f ms", n / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g ? "met" : "NOT met") }'; }

le32() {
    # shellcheck disable=SC2059 # the format is the four escapes made just before
    printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)))"
}
le16() {
    # shellcheck disable=SC2059
    printf "$(printf '\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)))"
}

# The header and directory of an archive whose one entry, PIC.BMP, holds
# BYTES bytes; the entry's bytes are to follow.
image_archive_head() { # BYTES
    printf 'MASARCHIVE0'           # leading field, 11 bytes
    le32 256                       # DirectorySize: one record
    printf '\x00'
    le32 0
    printf 'PIC.BMP'
    head -c $((240 - 7)) /dev/zero # rest of the name field
    le32 0                         # Offset
    le32 "$1"                      # UnpackedSize
    le32 "$1"                      # StoredSize
    le32 0                         # Extra
}

# Prints ImageMagick's convert: IMAGEMAGICK_CONVERT, else Debian's own rather
# than a wrapper that may stand before it on PATH. Ends the script when there
# is none.
imagemagick_convert() {
    local c
    if [[ -n ${IMAGEMAGICK_CONVERT:-} ]]; then
        echo "$IMAGEMAGICK_CONVERT"
        return
    fi
    for c in /usr/bin/convert-im6.q16 /usr/bin/convert "$(command -v convert || true)"; do
        if [[ -n $c && -x $c ]]; then
            echo "$c"
            return
        fi
    done
    echo "ImageMagick's convert is not installed (apt-get install imagemagick)" >&2
    exit 2
}
