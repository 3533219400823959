#!/usr/bin/env bash
# The cross-built interactive program, run under the emulator against a
# native Xvfb with one worker, shows exactly the native headless image: the
# native end-to-end test of that, with the program it starts replaced by a
# script that runs the cross-built one.
# Usage: window_test.sh EMULATOR CROSS-PATHTRACER NATIVE-E2E-TESTS
set -u
emulator=$1 program=$2 e2e=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
[ -x "$e2e" ] || { echo "FAIL: no native end-to-end tests at $e2e"; exit 1; }
printf '#!/bin/sh\n: >"%s/started"\nexec "%s" "%s" "$@"\n' "$dir" "$emulator" "$program" \
    >"$dir/pathtracer"
chmod +x "$dir/pathtracer"
test=ProgramOnXvfb.PoolModeShowsExactlyTheHeadlessImageAtTheCreationSizeWithoutAResize
PT_E2E_PATHTRACER=$dir/pathtracer "$e2e" --gtest_filter="$test" >"$dir/log" 2>&1
status=$?
cat "$dir/log"
# A filter that matches nothing passes too: the one test must have run.
grep -q '^\[  PASSED  \] 1 test\.' "$dir/log" || { echo "FAIL: $test did not pass"; exit 1; }
[ -e "$dir/started" ] || { echo "FAIL: the test did not start the cross-built program"; exit 1; }
exit $status
