#!/bin/sh
# Runs a program of the Windows build under Wine: in the build's own prefix
# (PREFIX, made on first use without asking anything), quiet, with the
# MinGW runtime's DLLs on its path. Test discovery and CTest start every
# program through it, so no other prefix is ever touched.
#   run-under-wine.sh PREFIX PROGRAM [ARGUMENTS...]
set -eu
prefix="$1"
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$(dirname "$prefix")"
  # Programs started side by side make the prefix once.
  flock "$prefix.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] || { wineboot --init >/dev/null 2>&1 </dev/null; wineserver -w; }'
fi
gcc_dlls="$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")"
# Wine's drive Z: is the root folder.
to_windows() { printf 'Z:%s' "$1" | tr / '\\'; }
WINEPATH="$(to_windows "$gcc_dlls");$(to_windows /usr/x86_64-w64-mingw32/lib)"
export WINEPATH
exec wine "$@"
