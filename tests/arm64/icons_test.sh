#!/usr/bin/env bash
# The cross-built icon tool, run under the emulator as a cross build with an
# emulator runs it, writes the same files as the native one, byte for byte:
# the icons of every size, the window's icon source and the pictures (one
# sample per pixel: the emulator is slow).
# Usage: icons_test.sh EMULATOR CROSS-ICONS NATIVE-ICONS
set -u
emulator=$1 cross=$2 native=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
[ -x "$native" ] || { echo "FAIL: no native icon tool at $native"; exit 1; }
"$native" --samples 1 "$dir/native" || { echo "FAIL: native icon tool: status $?"; exit 1; }
"$emulator" "$cross" --samples 1 "$dir/cross" || { echo "FAIL: cross-built icon tool: status $?"; exit 1; }
[ -s "$dir/cross/256x256/pathtracer.png" ] || { echo "FAIL: no 256x256/pathtracer.png written"; exit 1; }
diff -r "$dir/native" "$dir/cross" || { echo "FAIL: the icons differ"; exit 1; }
echo "same bytes: $(cd "$dir/cross" && find . -type f | wc -l) files"
