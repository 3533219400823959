#!/usr/bin/env bash
# Builds the program (Release, into build/) and runs it in a window on the
# X display. Without a display it renders the image to pathtracer.png instead.
# Usage: ./run.sh [--samples N] [--threads N]
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh
need_packages "${BUILD_PACKAGES[@]}"

# The "program" preset: Release into build/, without the tests and benchmarks,
# whose libraries only ./test.sh installs.
cmake --preset program >/dev/null
cmake --build --preset program

if [ -z "${DISPLAY:-}" ]; then
    echo "no DISPLAY: rendering to pathtracer.png without a window" >&2
    exec build/pathtracer-render --output pathtracer.png "$@"
fi
exec build/pathtracer "$@"
