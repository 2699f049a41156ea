#!/usr/bin/env bash
# Installs what is missing, builds, then starts the program (run), runs every
# test (test), runs every test under AddressSanitizer and UBSan (sanitize), or
# runs the fuzzers under ASan and UBSan (fuzz, see tests/fuzz/README.md), or
# cross-builds for Windows with MinGW-w64 and runs those tests under Wine
# (windows).
set -euo pipefail
cd "$(dirname "$0")"

mode="${1:-}"
case "$mode" in
  run|test|sanitize|fuzz|windows) ;;
  *) echo "usage: $0 run|test|sanitize|fuzz|windows [TARGET [SECONDS]]" >&2; exit 2 ;;
esac

# The packaging tests validate the desktop entry, the MIME file, the AppStream
# metadata and the Debian package, render the man pages, and look at the
# thumbnails they make.
packages=(cmake make g++ qt6-base-dev libgtest-dev desktop-file-utils libxml2-utils dpkg-dev
          lintian appstream groff-base imagemagick)
# The Windows cross-build: MinGW-w64 with POSIX threads, Wine to run what it
# builds, GoogleTest's sources to build it with the same compiler.
if [ "$mode" = windows ]; then
  packages=(cmake make g++-mingw-w64-x86-64-posix wine wine64 googletest)
fi
if [ "$mode" = fuzz ]; then
  packages+=(clang libclang-rt-dev)
fi
# gcc's AddressSanitizer and UndefinedBehaviorSanitizer runtimes.
if [ "$mode" = sanitize ]; then
  packages+=(libasan8 libubsan1)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

if [ "$mode" = fuzz ]; then
  # The libFuzzer programs: clang, every library under ASan and UBSan.
  fuzz_dir="${KELVARO_FUZZ_BUILD_DIR:-build-fuzz}"
  targets=(directory rawimage bitmap thumbnail)
  [ $# -ge 2 ] && targets=("$2")
  seconds="${3:-600}"
  CC=clang CXX=clang++ cmake -S . -B "$fuzz_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELVARO_BUILD_FUZZ=ON -DKELVARO_BUILD_TESTS=OFF >/dev/null
  for t in "${targets[@]}"; do
    cmake --build "$fuzz_dir" -j"$(nproc)" --target "fuzz_$t"
  done
  for t in "${targets[@]}"; do
    work="$fuzz_dir/corpus/$t"
    mkdir -p "$work" "$fuzz_dir/findings"
    echo "== fuzz_$t for $seconds s (new inputs in $work, findings in $fuzz_dir/findings)"
    QT_QPA_PLATFORM=offscreen nice "$fuzz_dir/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 \
      -print_final_stats=1 -artifact_prefix="$fuzz_dir/findings/$t-" "$work" "tests/fuzz/corpus/$t"
  done
  exit 0
fi

if [ "$mode" = windows ]; then
  build_dir="${KELVARO_WINDOWS_BUILD_DIR:-build-windows}"
  cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  # Programs run under Wine in a prefix of the build's own, made without
  # asking anything (cmake/run-under-wine.sh), so nothing of the user's is touched.
  export WINEPREFIX="$PWD/$build_dir/wineprefix" WINEDEBUG=-all
  cmake/run-under-wine.sh "$WINEPREFIX" cmd /c exit >/dev/null 2>&1
  # One server for the whole run, so that programs started side by side
  # never race to start it (the one that made the prefix goes first), and
  # its services started here: a test's output is then held open by
  # nothing that outlives the test.
  wineserver -w
  wineserver -p
  cmake/run-under-wine.sh "$WINEPREFIX" cmd /c exit >/dev/null 2>&1 </dev/null
  cmake --build "$build_dir" -j"$(nproc)"
  cd "$build_dir"
  status=0
  ctest --output-on-failure -j"$(nproc)" || status=$?
  wineserver -k || true
  exit "$status"
fi

if [ "$mode" = sanitize ]; then
  # Its own folder, so the ordinary build is not rebuilt either way.
  build_dir="${KELVARO_SANITIZE_BUILD_DIR:-build-sanitize}"
  build_type=Debug
  sanitize=ON
  # Every report goes to a file there as well, so that one in a program a test
  # starts (kelvaro-cli) fails the run even where the test reads no output.
  reports="$PWD/$build_dir/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:log_path=$reports/report"
  # Only the font configuration library's own leaks are let through.
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan-suppressions.txt:print_suppressions=0"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
else
  build_dir="${KELVARO_BUILD_DIR:-build}"
  build_type=RelWithDebInfo
  sanitize=OFF
fi
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="$build_type" -DKELVARO_SANITIZE="$sanitize" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"

if [ "$mode" = run ]; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display is available, so the window cannot be shown."
    echo "Run it under a virtual display instead:  xvfb-run -a $build_dir/kelvaro"
    echo "(xvfb-run comes with Debian's xvfb package: apt-get install xvfb)"
    exit 1
  fi
  exec "$build_dir/kelvaro"
fi

cd "$build_dir"
status=0
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)" || status=$?
if [ "$mode" = sanitize ] && [ -n "$(ls -A "$reports")" ]; then
  for f in "$reports"/*; do
    echo "==== $f"
    cat "$f"
  done
  echo "The sanitizers reported the errors above." >&2
  status=1
fi
exit "$status"
