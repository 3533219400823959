#!/usr/bin/env bash
# Builds the program (Release, into build/) and runs it.
# Usage: ./run.sh [--samples N] [--threads N]
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh
need_packages "${BUILD_PACKAGES[@]}"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPT_TESTS=OFF >/dev/null
cmake --build build --target pathtracer

exec build/pathtracer "$@"
