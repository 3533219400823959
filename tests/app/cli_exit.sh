#!/usr/bin/env bash
# Runs the program with bad options and checks the exact error line and exit status.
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
exit $fail
