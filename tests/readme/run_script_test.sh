#!/usr/bin/env bash
# ./run.sh without a display names the file it has pathtracer-render write:
# the last --output among the arguments, else pathtracer.png. Runs a copy of
# run.sh with cmake and the built programs replaced by stand-ins that record
# what they are asked, so nothing is built.
# Usage: run_script_test.sh SOURCE-DIR
set -u
source_dir=$(cd -- "$1" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
failed() { echo "FAIL: $*"; fail=1; }

mkdir -p "$dir/tree/scripts" "$dir/tree/build" "$dir/bin"
cp "$source_dir/run.sh" "$dir/tree/"
cp "$source_dir/scripts/packages.sh" "$dir/tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$dir/bin/cmake"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >"%s/args"\n' "$dir" >"$dir/tree/build/pathtracer-render"
chmod +x "$dir/bin/cmake" "$dir/tree/build/pathtracer-render"

# expect WANT-LINE WANT-ARGS ARGS...: the one line on standard error, and
# the arguments pathtracer-render was given.
expect() {
    local want=$1 want_args=$2 err
    shift 2
    rm -f "$dir/args"
    err=$(env -u DISPLAY PATH="$dir/bin:$PATH" "$dir/tree/run.sh" "$@" 2>&1 >/dev/null) ||
        failed "run.sh $*: status $?"
    [ "$err" = "$want" ] || failed "run.sh $*: said '$err', want '$want'"
    [ "$(cat "$dir/args" 2>/dev/null)" = "$want_args" ] ||
        failed "run.sh $*: pathtracer-render got '$(cat "$dir/args" 2>/dev/null)', want '$want_args'"
}

expect "no DISPLAY: rendering to pathtracer.png without a window" \
    "--output pathtracer.png --samples 4" --samples 4
expect "no DISPLAY: rendering to foo.png without a window" \
    "--output pathtracer.png --output foo.png" --output foo.png
expect "no DISPLAY: rendering to b.ppm without a window" \
    "--output pathtracer.png --output a.png --threads 2 --output b.ppm" \
    --output a.png --threads 2 --output b.ppm
# The argument after an option is its value, never an option of its own.
expect "no DISPLAY: rendering to pathtracer.png without a window" \
    "--output pathtracer.png --samples --output" --samples --output
expect "no DISPLAY: rendering to standard output without a window" \
    "--output pathtracer.png --output -" --output -
exit $fail
