#!/usr/bin/env bash
# What the machine check's harness costs: the processor time of the whole
# check (the parent and every child, from getrusage) over the processor time
# of the renders it runs (each child's, from the first worker's start to the
# last tile), and the check's wall time on every CPU over the time of the
# busiest CPU's runs, and over the wall time of the same check on one CPU
# alone. RUNS checks of each kind, alternated; median and range.
#
#   bench/machine_check_harness.sh [BUILD_DIR] [PRESET] [RUNS]
set -euo pipefail
prog=${1:-build}/pathtracer-render
preset=${2:-quick}
runs=${3:-9}
first=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | cut -d, -f1 | cut -d- -f1)

# figures: "wall busiest renders-cpu check-cpu" from the check's summary.
figures() {
    "$@" --verify "$preset" | sed -n \
        's/^  \([0-9.]*\) s; the busiest CPU \([0-9.]*\) s; processor time: renders \([0-9.]*\) s, the whole check \([0-9.]*\) s$/\1 \2 \3 \4/p'
}
# stats: median and range of the numbers on standard input.
stats() { sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %.3f, range %.3f - %.3f (%d runs)\n", m, v[1], v[NR], NR }'; }

cpu_ratio=() share_ratio=() alone_ratio=()
for ((i = 0; i < runs; i++)); do
    read -r wall busiest renders check < <(figures "$prog")
    read -r alone _ _ _ < <(figures taskset -c "$first" "$prog")
    cpu_ratio+=("$(awk -v a="$check" -v b="$renders" 'BEGIN { print a / b }')")
    share_ratio+=("$(awk -v a="$wall" -v b="$busiest" 'BEGIN { print a / b }')")
    alone_ratio+=("$(awk -v a="$wall" -v b="$alone" 'BEGIN { print a / b }')")
done
echo "--verify $preset on $(nproc) CPUs:"
echo -n "  processor time of the check / of its renders:     "
printf "%s\n" "${cpu_ratio[@]}" | stats
echo -n "  wall time on all CPUs / the busiest CPU's share:  "
printf "%s\n" "${share_ratio[@]}" | stats
echo -n "  wall time on all CPUs / the check on CPU $first alone: "
printf "%s\n" "${alone_ratio[@]}" | stats
