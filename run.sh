#!/usr/bin/env bash
# Builds the program (Release, into build/) and runs it in a window on the
# X display. Without a display it renders the image to pathtracer.png instead.
# Usage: ./run.sh [--samples N] [--threads N]
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh
need_packages "${BUILD_PACKAGES[@]}"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target pathtracer pathtracer-render

if [ -z "${DISPLAY:-}" ]; then
    echo "no DISPLAY: rendering to pathtracer.png without a window" >&2
    exec build/pathtracer-render --output pathtracer.png "$@"
fi
exec build/pathtracer "$@"
