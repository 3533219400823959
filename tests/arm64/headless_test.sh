#!/usr/bin/env bash
# The cross-built renderer, run under the emulator, writes the same bytes as
# the native one: PPM and PNG, two sizes (small: the emulator is slow), one
# worker thread (with more, which worker takes which tile, and so the random
# stream of a tile, depends on timing).
# Usage: headless_test.sh EMULATOR CROSS-RENDER NATIVE-RENDER
set -u
emulator=$1 cross=$2 native=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
[ -x "$native" ] || { echo "FAIL: no native renderer at $native"; exit 1; }
fail=0
# width height samples threads format
cases=("41 29 5 1 ppm" "96 64 3 1 png")
for c in "${cases[@]}"; do
    read -r width height samples threads format <<<"$c"
    args=(--width "$width" --height "$height" --samples "$samples" --threads "$threads")
    if ! out=$("$native" "${args[@]}" --output "$dir/native.$format" 2>&1); then
        echo "FAIL: native renderer, $c: $out"; fail=1; continue
    fi
    if ! out=$("$emulator" "$cross" "${args[@]}" --output "$dir/cross.$format" 2>&1); then
        echo "FAIL: cross-built renderer, $c: $out"; fail=1; continue
    fi
    if cmp "$dir/native.$format" "$dir/cross.$format"; then
        echo "same bytes: $c ($(wc -c <"$dir/cross.$format") bytes)"
    else
        echo "FAIL: the images differ: $c"; fail=1
    fi
done
exit $fail
