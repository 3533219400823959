#!/usr/bin/env bash
# The code checks of ./test.sh:
# - every tracked C++ file is in .clang-format's layout (clang-format 14);
# - clang-tidy, with the checks of .clang-tidy, finds nothing in the
#   program's sources (app/, render/, src/, tools/, tracer/), read through the
#   compile commands of a configured build. The tests and benchmarks are left out:
#   GoogleTest's ASSERT_* leave the test on failure, which the analyses do
#   not follow, so they report every use of an optional after ASSERT_TRUE.
# clang-tidy is version 19, the LLVM of the fuzz build: version 14 knows no
# -std=c++23 and cannot compile libstdc++'s std::expected.
# Usage: scripts/check_code.sh [BUILD-DIR]   (default build, the release preset's)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
status=0

echo "=== layout: clang-format $(clang-format --version | grep -oE '[0-9]+(\.[0-9]+)+' | head -n 1)"
if git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror; then
    echo "every tracked C++ file is in the layout"
else
    echo "FAIL: not in .clang-format's layout (apply: git ls-files '*.cpp' '*.hpp' | xargs clang-format -i)"
    status=1
fi

echo "=== clang-tidy 19 over app/ render/ src/ tools/ tracer/"
[ -f "$build/compile_commands.json" ] || { echo "FAIL: no $build/compile_commands.json"; exit 1; }
if run-clang-tidy-19 -p "$build" -clang-tidy-binary "$(command -v clang-tidy-19)" -j "$(nproc)" \
    -quiet "^$PWD/(app|render|src|tools|tracer)/" >"$build/clang-tidy.log" 2>&1; then
    echo "no findings"
else
    grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Running clang-tidy|^\[[0-9]+/[0-9]+\]' \
        "$build/clang-tidy.log" || true
    echo "FAIL: clang-tidy findings (whole log: $build/clang-tidy.log)"
    status=1
fi
exit $status
