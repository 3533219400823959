#!/usr/bin/env bash
# Runs the program without a display: bad options give the exact error line
# and status 1; --help, -h and --version answer on standard output with status
# 0 and nothing on standard error. The arguments are read left to right, so
# whichever of a bad value and a request comes first decides. A bad
# PATHTRACER_KERNEL is reported before the display is looked for.
# Usage: cli_exit.sh PROGRAM
set -u
prog=$1
fail=0
check() {  # expected-line expected-status args...
    local want=$1 status=$2
    shift 2
    local err rc
    err=$(env -u DISPLAY "$prog" "$@" 2>&1 >/dev/null)
    rc=$?
    if [ "$err" != "$want" ] || [ "$rc" != "$status" ]; then
        echo "FAIL: $prog $*: got status $rc and '$err', want $status and '$want'"
        fail=1
    fi
}
check "error: InvalidCharacter" 1 --samples x
check "error: Overflow" 1 --threads 18446744073709551616
check "error: InvalidCharacter" 1 --samples --threads 4
check "error: Overflow" 1 --samples -3
check "error: InvalidCharacter" 1 --samples x --help
check "error: Overflow" 1 --threads -1 --version
check "error: InvalidCharacter" 1 --samples --help
check "error: InvalidCharacter" 1 --threads -h

# PATHTRACER_KERNEL is settled before the display is looked for (there is
# none here): a name that is no kernel's is the error. Bad options come
# first, and --help and --version answer whatever it says.
all_kernels="portable, sse2, avx2, avx512, avx512-ymm, avx2-wide, avx512-wide"
PATHTRACER_KERNEL=avx check "error: UnknownKernel: PATHTRACER_KERNEL=avx: the kernels are $all_kernels" 1
PATHTRACER_KERNEL=AVX512 check \
    "error: UnknownKernel: PATHTRACER_KERNEL=AVX512: the kernels are $all_kernels" 1 --threads 2
PATHTRACER_KERNEL= check "error: UnknownKernel: PATHTRACER_KERNEL=: the kernels are $all_kernels" 1
PATHTRACER_KERNEL=avx check "error: InvalidCharacter" 1 --samples x

# answers PATTERN ARGS...: status 0, an empty standard error and a standard
# output whose first line matches PATTERN (an extended regular expression).
answers() {
    local pattern=$1
    shift
    local out err rc
    out=$(env -u DISPLAY "$prog" "$@" 2>"$errfile")
    rc=$?
    err=$(cat "$errfile")
    if [ "$rc" != 0 ] || [ -n "$err" ] || ! [[ "$(head -n 1 <<<"$out")" =~ $pattern ]]; then
        echo "FAIL: $prog $*: got status $rc, stderr '$err', stdout '$out'; want 0, nothing, /$pattern/"
        fail=1
    fi
}
errfile=$(mktemp)
trap 'rm -f "$errfile"' EXIT
usage='^usage: pathtracer \[--samples N\] \[--threads N\]$'
version='^pathtracer [0-9]+\.[0-9]+\.[0-9]+$'
answers "$usage" --help
answers "$usage" -h
answers "$version" --version
answers "$usage" ignored words --help --samples x
answers "$usage" --samples 5 --threads 2 -h --threads -1
answers "$version" --version --help
answers "$usage" --help --version
PATHTRACER_KERNEL=avx answers "$usage" --help
PATHTRACER_KERNEL=avx answers "$version" --version

# The whole version answer is one line.
[ "$(env -u DISPLAY "$prog" --version | wc -l)" = 1 ] || { echo "FAIL: --version is not one line"; fail=1; }
# A full standard output is an error, not a silent success.
err=$(env -u DISPLAY "$prog" --help 2>&1 >/dev/full)
rc=$?
[ "$rc" = 1 ] && [ "$err" = "error: NoSpaceLeft" ] ||
    { echo "FAIL: --help into a full device: status $rc and '$err'"; fail=1; }
exit $fail
