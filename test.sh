#!/usr/bin/env bash
# Installs what the build and the tests need, builds, and runs every test
# through CTest.
#
#   ./test.sh          the full run: Release (with benchmarks built),
#                      AddressSanitizer + UndefinedBehaviorSanitizer,
#                      ThreadSanitizer, and a short run of every fuzz target
#   ./test.sh --quick  the Release build and its tests only
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh
need_packages "${TEST_PACKAGES[@]}"

quick=0
[ "${1:-}" = "--quick" ] && quick=1
jobs=$(nproc)

# suite DIR CTEST-ARGS -- CMAKE-ARGS...: configure, build and test one tree.
suite() {
    local dir=$1 ctest_args=$2
    shift 3
    echo "=== $dir"
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    # shellcheck disable=SC2086
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" $ctest_args
}

suite build "" -- -DCMAKE_BUILD_TYPE=Release -DPT_BENCH=ON
[ $quick -eq 1 ] && exit 0

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
suite build-asan "" -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPT_SANITIZE=address,undefined

suite build-fuzz "-L fuzz" -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPT_FUZZ=ON -DPT_TESTS=OFF \
    -DCMAKE_CXX_COMPILER=clang++-19

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
suite build-tsan "-L tsan" -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPT_SANITIZE=thread
