#!/usr/bin/env bash
# Timed headless renders: peak resident memory of a 600x400 render for several
# thread counts, and the speed-up of two workers over one.
#
#   bench/measure.sh [BUILD_DIR] [SAMPLES] [RUNS]
#
# BUILD_DIR holds pathtracer-render (default build). SAMPLES per pixel
# (default 32) keep a run short; memory does not depend on them. Each thread
# count is timed RUNS times (default 3), alternating, and the fastest run is
# kept, which filters out other load on the machine. Needs /usr/bin/time.
set -euo pipefail
prog=${1:-build}/pathtracer-render
samples=${2:-32}
runs=${3:-3}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# seconds THREADS: the render time from the program's summary line.
seconds() {
    "$prog" --samples "$samples" --threads "$1" --output "$out/t.ppm" 2>&1 |
        sed -n 's/.*: \([0-9.]*\) s, .*/\1/p'
}

echo "peak resident set size, 600x400, $samples samples:"
for t in 1 2 8; do
    kb=$(/usr/bin/time -f '%M' "$prog" --samples "$samples" --threads "$t" \
        --output "$out/m.png" 2>&1 >/dev/null | tail -1)
    echo "  --threads $t: $kb KiB"
done

best1='' best2=''
for _ in $(seq "$runs"); do
    s1=$(seconds 1)
    s2=$(seconds 2)
    best1=$(echo "${best1:-$s1} $s1" | awk '{print ($2 < $1) ? $2 : $1}')
    best2=$(echo "${best2:-$s2} $s2" | awk '{print ($2 < $1) ? $2 : $1}')
done
echo "fastest of $runs, 600x400, $samples samples: --threads 1 ${best1} s, --threads 2 ${best2} s"
echo "speed-up of --threads 2 over --threads 1: $(awk -v a="$best1" -v b="$best2" 'BEGIN{printf "%.2f", a / b}')"
