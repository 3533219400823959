#!/usr/bin/env bash
# Installs what the build and the tests need, builds, and runs every test
# through CTest.
#
#   ./test.sh          the full run: Release (with benchmarks built) and the
#                      code checks (layout, clang-tidy), the arm64 cross
#                      build run under qemu-user, a plain arm64 cross build
#                      without an emulator, AddressSanitizer +
#                      UndefinedBehaviorSanitizer, ThreadSanitizer, and a short
#                      run of every fuzz target
#   ./test.sh --quick  the Release build, its tests and the code checks only
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh
need_packages "${TEST_PACKAGES[@]}"

quick=0
[ "${1:-}" = "--quick" ] && quick=1
jobs=$(nproc)

# suite PRESET DIR CTEST-ARGS: configure with a preset of CMakePresets.json
# (which puts the tree in DIR), build and test it.
suite() {
    local preset=$1 dir=$2 ctest_args=$3
    echo "=== $dir"
    cmake --preset "$preset" >/dev/null
    cmake --build "$dir" -j "$jobs"
    # shellcheck disable=SC2086
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" $ctest_args
}

suite release build ""
scripts/check_code.sh build
[ $quick -eq 1 ] && exit 0

# arm64: the programs cross-built, and under qemu-user the core's and the X11
# client's tests, the programs against the native ones just built in build/
# and the arm64 package. A subset, with small images: emulation is slow.
echo "=== build-arm64"
cmake --preset arm64 >/dev/null
cmake --build --preset arm64 -j "$jobs"
for dir in tests/tracer tests/x11 tests/arm64; do
    ctest --test-dir "build-arm64/$dir" --output-on-failure -j "$jobs"
done

# A plain cross build, as a Debian cross-builder configures one: the target
# on the command line alone, no toolchain file, no emulator, no icon tool
# given, so the icon tool is built for this machine in a sub-build. Only the
# programs and their installed data; its icons must be the native build's
# bytes.
echo "=== build-arm64-plain"
cmake -S . -B build-arm64-plain -G Ninja -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
    -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ -DCMAKE_LIBRARY_ARCHITECTURE=aarch64-linux-gnu >/dev/null
cmake --build build-arm64-plain -j "$jobs" --target pathtracer pathtracer-render pathtracer-data
for program in pathtracer pathtracer-render; do
    file "build-arm64-plain/$program" | grep -q 'ARM aarch64' ||
        { echo "FAIL: the plain cross build's $program is not an arm64 program"; exit 1; }
done
diff -r build/tools/icons/out build-arm64-plain/tools/icons/out ||
    { echo "FAIL: the plain cross build's icons differ from the native ones"; exit 1; }

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The package test builds a .deb of the programs as shipped: Release only.
suite asan build-asan "-LE package"

suite fuzz build-fuzz "-L fuzz"

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
suite tsan build-tsan "-L tsan"
