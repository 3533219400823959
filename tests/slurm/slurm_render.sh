#!/usr/bin/env bash
# The installed Slurm examples against a real cluster (the installed
# one-machine-cluster: munged, slurmctld and four slurmd on loopback): pathtracer-slurm renders 600x400
# in 4 and in 7 bands, as PNG and as PPM, and each image has the bytes of one
# pathtracer-render run, with nothing left in the shared folder. A band that
# cannot write its file, a partition the cluster lacks and an interruption
# end the command with a failure, the output as it was and nothing left
# behind (no bands' folder, no jobs); wrong parameters are refused before
# anything is submitted.
# Usage: slurm_render.sh CMAKE BUILD-DIR   (as root: slurmd runs the jobs)
set -u
cmake=$1 build=$2
if [ "$(id -u)" != 0 ]; then
    echo "skipped: the test cluster's daemons run as root"
    exit 77
fi
scratch=$(mktemp -d)
cluster=$scratch/cluster
prefix=$scratch/prefix
examples=$prefix/share/doc/pathtracer/examples/slurm
trap '[ ! -x "$examples/one-machine-cluster" ] || "$examples/one-machine-cluster" stop "$cluster"
    rm -rf "$scratch"' EXIT
fail=0
failed() { echo "FAIL: $*"; fail=1; }

"$cmake" --install "$build" --prefix "$prefix" >"$scratch/log" 2>&1 ||
    { echo "FAIL: cmake --install: $(cat "$scratch/log")"; exit 1; }
submit=$examples/pathtracer-slurm
export PATH=$prefix/bin:$PATH
setup=$("$examples/one-machine-cluster" start "$cluster" $$) || { echo "FAIL: the cluster did not start"; exit 1; }
eval "$setup"

# The command runs in run/ (where the bands' logs go); the bands' folders
# are made in shared/; the output is written into out/.
mkdir "$scratch/run" "$scratch/shared" "$scratch/out" "$scratch/logs"
cd "$scratch/run" || exit 1
w=600 h=400 samples=2
for format in png ppm; do
    pathtracer-render --width $w --height $h --samples $samples \
        --output "$scratch/whole.$format" 2>/dev/null || failed "the whole $format render failed"
done

# Every job this cluster has seen, finished ones included.
jobs_seen() {
    squeue -h -t all -o %i | sort
}
nothing_left() { # case
    [ -z "$(ls -A "$scratch/shared")" ] || failed "$1: left in the shared folder: $(ls -A "$scratch/shared")"
    [ -z "$(squeue -h -o %i)" ] || failed "$1: jobs left: $(squeue -h)"
}

# Renders: bands, format, pass-through sbatch options. Two CPUs a band
# spread the bands over the nodes; the last run sends the logs elsewhere.
runs=(
    "4 png --cpus-per-task=2"
    "4 ppm"
    "7 png --cpus-per-task=2"
    "7 ppm --output=$scratch/logs/%x-%A_%a.log"
)
for run in "${runs[@]}"; do
    read -r bands format options <<<"$run"
    out=$scratch/out/image.$format
    rm -f "$out"
    # shellcheck disable=SC2086 # the options are words
    "$submit" --width $w --height $h --samples $samples --bands "$bands" --partition main \
        --shared "$scratch/shared" --output "$out" -- $options >"$scratch/log" 2>&1 ||
        failed "$run: status $?: $(cat "$scratch/log")"
    cmp -s "$scratch/whole.$format" "$out" || failed "$run: differs from one render"
    nothing_left "$run"
    rm -f "$out"
done
# The logs: pathtracer-<array>_<band>.out here, and where --output put them.
ls pathtracer-*_*.out >"$scratch/logs.txt" 2>/dev/null
[ "$(grep -cE '^pathtracer-[0-9]+_[0-6]\.out$' "$scratch/logs.txt")" = $((4 + 4 + 7)) ] ||
    failed "the bands' logs here are: $(cat "$scratch/logs.txt")"
[ "$(find "$scratch/logs" -type f | grep -cE '/pathtracer-[0-9]+_[0-6]\.log$')" = 7 ] ||
    failed "the bands' logs sent elsewhere are: $(ls "$scratch/logs")"

# A band that cannot write its file: the array is submitted held, band 2's
# file name is taken by a folder, then the array is released.
block_band() { # band
    local i array folder
    for ((i = 0; i < 200; i++)); do
        array=$(squeue -h -t PD -o '%F %r' | awk '$2 == "JobHeldUser" { print $1; exit }')
        folder=$(find "$scratch/shared" -mindepth 1 -maxdepth 1 -type d)
        if [ -n "$array" ] && [ -n "$folder" ]; then
            # Released in any case: a held array would wait for ever.
            mkdir "$folder/band-$1.ppm" || echo "cannot block band $1 in $folder" >&2
            scontrol release "$array"
            return
        fi
        sleep 0.1
    done
    echo "no held array appeared" >&2
}
for format in png ppm; do
    out=$scratch/out/image.$format
    echo "an earlier image" >"$out"
    block_band 2 &
    "$submit" --width $w --height $h --samples $samples --bands 4 \
        --shared "$scratch/shared" --output "$out" -- --hold >"$scratch/log" 2>&1 &&
        failed "failing band, $format: status 0"
    wait
    grep -q "bands .*2.* of 4 were not rendered" "$scratch/log" ||
        failed "failing band, $format: the message is $(cat "$scratch/log")"
    [ "$(cat "$out")" = "an earlier image" ] || failed "failing band, $format: the output changed"
    [ "$(ls -A "$scratch/out")" = "image.$format" ] ||
        failed "failing band, $format: beside the output: $(ls -A "$scratch/out")"
    nothing_left "failing band, $format"
    rm -f "$out"
done

# A partition the cluster does not have: sbatch refuses the array.
"$submit" --width $w --height $h --samples $samples --partition none \
    --shared "$scratch/shared" --output "$scratch/out/image.png" >"$scratch/log" 2>&1
status=$?
[ $status = 1 ] && grep -q "invalid partition" "$scratch/log" &&
    grep -q "^pathtracer-slurm: sbatch refused the bands" "$scratch/log" ||
    failed "unknown partition: status $status: $(cat "$scratch/log")"
[ -z "$(ls -A "$scratch/out")" ] || failed "unknown partition: wrote $(ls -A "$scratch/out")"
nothing_left "unknown partition"

# Interrupted while the bands run: the array is cancelled, the output stays
# as it was and the bands' folder goes.
out=$scratch/out/image.png
echo "an earlier image" >"$out"
"$submit" --width $w --height $h --samples 1000000 --bands 4 \
    --shared "$scratch/shared" --output "$out" >"$scratch/log" 2>&1 &
command=$!
for ((i = 0; i < 200; i++)); do
    [ "$(squeue -h -t R -o %i | grep -c _)" = 4 ] && break
    sleep 0.1
done
kill -TERM $command
wait $command
status=$?
[ $status = 143 ] || failed "interrupted: status $status: $(cat "$scratch/log")"
[ "$(cat "$out")" = "an earlier image" ] || failed "interrupted: the output changed"
nothing_left "interrupted"
rm -f "$out"

# Wrong parameters: status 2, this message, nothing submitted or written.
bad=(
    "--width 0|--width '0' is not a whole number from 1 to 2147483647"
    "--height 1x|--height '1x' is not a whole number from 1 to 2147483647"
    "--bands 401|--bands '401' is not a whole number from 1 to 400"
    "--samples -1|--samples '-1' is not a whole number from 0 to 18446744073709551615"
    "--samples 18446744073709551616|--samples '18446744073709551616' is not a whole number"
    "--output $scratch/out/image.gif|ends in neither .png nor .ppm"
    "--output $scratch/none/image.png|cannot write in the folder '$scratch/none'"
    "--shared $scratch/none|--shared '$scratch/none' is not a folder that can be written"
    "--threads 2|unknown argument '--threads' (sbatch options go after --)"
    "--bands|--bands needs a value"
)
seen=$(jobs_seen)
for case in "${bad[@]}"; do
    args=${case%%|*} want=${case#*|}
    # shellcheck disable=SC2086 # the arguments are words
    "$submit" --shared "$scratch/shared" --output "$scratch/out/image.png" $args \
        >"$scratch/log" 2>&1
    status=$?
    [ $status = 2 ] && grep -q "^pathtracer-slurm: " "$scratch/log" &&
        grep -qF -- "$want" "$scratch/log" ||
        failed "$args: status $status, output $(cat "$scratch/log")"
done
[ "$(jobs_seen)" = "$seen" ] || failed "wrong parameters submitted jobs"
[ -z "$(ls -A "$scratch/out")" ] || failed "wrong parameters wrote $(ls -A "$scratch/out")"
nothing_left "wrong parameters"
exit $fail
