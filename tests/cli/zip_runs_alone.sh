#!/bin/sh
# The Windows zip on a machine with nothing installed: cpack makes it from
# the build, it is unpacked into an empty folder, and kelvaro-cli.exe runs
# from there in a new, empty Wine prefix, where neither the compiler's DLLs
# nor those of the build's own prefix can be found.
#   zip_runs_alone.sh BUILD_DIR
set -eu
build="$1"
work="$(mktemp -d)"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
unset WINEPATH
finish() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT

(cd "$build" && cpack -G ZIP -B "$work/package" >/dev/null)
zip="$work/package/kelvaro-cli-0.51-win64.zip"
[ -f "$zip" ] || { echo "cpack made no $zip"; exit 1; }
mkdir "$work/unpacked"
cmake -E chdir "$work/unpacked" cmake -E tar xf "$zip"
dir="$work/unpacked/kelvaro-cli-0.51-win64"
echo "The zip holds:"
(cd "$dir" && ls -1)
for f in kelvaro-cli.exe libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  [ -f "$dir/$f" ] || { echo "missing from the zip: $f"; exit 1; }
done

# A one-entry archive: eleven lead bytes, the directory's size, a marker and
# a stamp, one record (name, offset, sizes) and five bytes of payload.
le32() { printf "\\$(printf %03o $(($1 & 255)))\\$(printf %03o $(($1 >> 8 & 255)))\\$(printf %03o $(($1 >> 16 & 255)))\\$(printf %03o $(($1 >> 24 & 255)))"; }
archive="$work/ONE.MAS"
{
  head -c 11 /dev/zero
  le32 256
  printf 'Z'
  le32 0
  printf 'ROAD.VRL'
  head -c 232 /dev/zero
  le32 0; le32 5; le32 5; le32 0
  printf 'hello'
} >"$archive"

mkdir -p "$WINEPREFIX"
wineboot --init >/dev/null 2>&1 </dev/null
wineserver -w

version="$(wine "$dir/kelvaro-cli.exe" --version </dev/null)"
echo "--version: $version"
[ "$version" = "kelvaro-cli 0.51" ] || { echo "expected: kelvaro-cli 0.51"; exit 1; }

listing="$(wine "$dir/kelvaro-cli.exe" list "Z:$(printf %s "$archive" | tr / '\\')" </dev/null)"
echo "list: $listing"
expected="$(printf '#\tname\toffset\tunpacked\tstored\tposition\tkind\n1\tROAD.VRL\t0\t5\t5\t276\tdata')"
[ "$listing" = "$expected" ] || { echo "expected: $expected"; exit 1; }
echo "kelvaro-cli.exe runs from the zip alone"
