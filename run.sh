#!/usr/bin/env bash
# Builds the program (Release, into build/) and runs it in a window on the
# X display. Without a display it renders the image with pathtracer-render
# instead, to pathtracer.png unless the arguments say --output FILE.
# Usage: ./run.sh [--samples N] [--threads N]
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh
need_packages "${BUILD_PACKAGES[@]}"

# The "program" preset: Release into build/, without the tests and benchmarks,
# whose libraries only ./test.sh installs.
cmake --preset program >/dev/null
cmake --build --preset program

# The file pathtracer-render writes: the last --output among the arguments,
# read as it reads them (the argument after an option is its value, --help
# and --version end the reading), else pathtracer.png.
output_named() {
    local output=pathtracer.png
    while [ $# -gt 0 ]; do
        case $1 in
        --help | -h | --version) break ;;
        --output) output=${2-} ;;
        esac
        case $1 in --*) [ $# -ge 2 ] && shift ;; esac
        shift
    done
    echo "$output"
}

if [ -z "${DISPLAY:-}" ]; then
    output=$(output_named "$@")
    if [ "$output" = - ]; then
        echo "no DISPLAY: rendering to standard output without a window" >&2
    else
        echo "no DISPLAY: rendering to $output without a window" >&2
    fi
    exec build/pathtracer-render --output pathtracer.png "$@"
fi
exec build/pathtracer "$@"
