#!/bin/sh
# kelvaro-cli must load no Qt library, directly or through another one. The
# window program, which does load Qt, shows that the check sees Qt at all.
set -u
cli="$1"
window="$2"
libs=$(ldd "$cli") || { echo "ldd failed on $cli"; exit 1; }
if printf '%s\n' "$libs" | grep -i 'libqt'; then
    echo "$cli loads Qt"
    exit 1
fi
ldd "$window" | grep -qi 'libqt6core' || { echo "no Qt found in $window either: the check is blind"; exit 1; }
echo "$cli loads no Qt"
