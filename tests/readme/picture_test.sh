#!/usr/bin/env bash
# The README's picture is what the command beside it writes: the guide shows
# the image with the command that made it, as a code span
# `pathtracer-render ARGS... --output docs/pathtracer.png`; this runs that
# command into a temporary folder and compares the bytes with the file.
# Usage: picture_test.sh README PROGRAM
set -u
readme=$(realpath -- "$1")
prog=$(realpath -- "$2")
picture=docs/pathtracer.png
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

grep -q "]($picture)" "$readme" || { echo "FAIL: the README does not show $picture"; exit 1; }
span=$(grep -o "\`pathtracer-render [^\`]*--output $picture\`" "$readme" | head -n 1)
[ -n "$span" ] || { echo "FAIL: no \`pathtracer-render ... --output $picture\` beside the picture"; exit 1; }
span=${span//\`/}
read -ra words <<<"$span"
args=()
for word in "${words[@]:1}"; do
    [ "$word" = "$picture" ] && word=$dir/picture.png
    args+=("$word")
done

echo "pathtracer-render ${args[*]}"
"$prog" "${args[@]}" || { echo "FAIL: the command failed"; exit 1; }
if ! cmp "$dir/picture.png" "$(dirname "$readme")/$picture"; then
    echo "FAIL: $picture is not what the command writes; renew it with: $span"
    exit 1
fi
