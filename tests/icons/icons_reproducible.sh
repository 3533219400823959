#!/usr/bin/env bash
# pathtracer-icons makes the same bytes on every run: two runs with one
# sample agree file for file, and a run with the build's samples makes
# exactly what the build made (its PNGs, the _NET_WM_ICON source, the
# pictures of docs/).
# Usage: icons_reproducible.sh PATHTRACER-ICONS BUILT-DIR SAMPLES
set -u
tool=$1
built=$2
samples=$3
fail=0
failed() { echo "FAIL: $*"; fail=1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for run in a b; do
    "$tool" --samples 1 "$scratch/$run" || failed "run $run with one sample: status $?"
done
[ -s "$scratch/a/16x16/pathtracer.png" ] || failed "no 16x16/pathtracer.png written"
diff -r "$scratch/a" "$scratch/b" || failed "two runs with one sample differ"

"$tool" --samples "$samples" "$scratch/c" || failed "run with $samples samples: status $?"
diff -r "$built" "$scratch/c" || failed "a run with $samples samples differs from the build's"
exit $fail
