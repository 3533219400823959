#!/usr/bin/env bash
# The installed Slurm examples against a real cluster (the installed
# one-machine-cluster: munged, slurmctld and four slurmd on loopback):
# pathtracer-slurm renders 600x400 in 4 and in 7 bands, as PNG and as PPM,
# also inside an allocation (salloc), and each image has the bytes of one
# pathtracer-render run, with nothing left in the shared folder. A band that
# cannot write its file, a partition the cluster lacks and an interruption
# end the command with a failure, the output as it was and no jobs left; the
# finished bands and tiles are kept and a rerun takes them up. A band
# requeued half-way resumes from its tiles: the same image, and not much more
# work than one render. Wrong parameters are refused before anything is
# submitted.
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

# The command runs in run/ (where nothing may be left); the bands' folders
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
# The logs went with the render's folder, or where --output put them.
[ -z "$(ls -A)" ] || failed "left where the command ran: $(ls -A)"
[ "$(find "$scratch/logs" -type f | grep -cE '/pathtracer-[0-9]+_[0-6]\.log$')" = 7 ] ||
    failed "the bands' logs sent elsewhere are: $(ls "$scratch/logs")"

# Inside an allocation, as from salloc or sbatch --wrap: Slurm's variables
# of that job are set, and the bands and the join are jobs of their own.
out=$scratch/out/image.png
salloc --quiet --nodes=1 --partition=main "$submit" --width $w --height $h --samples $samples \
    --bands 3 --shared "$scratch/shared" --output "$out" >"$scratch/log" 2>&1 ||
    failed "inside salloc: status $?: $(cat "$scratch/log")"
cmp -s "$scratch/whole.png" "$out" || failed "inside salloc: differs from one render"
grep -qE "^pathtracer-slurm: job array [0-9]+: 3 of 3 bands to render" "$scratch/log" &&
    [ "$(grep -cE '^pathtracer-slurm: band [0-2] done \([1-3] of 3\)$' "$scratch/log")" = 3 ] ||
    failed "inside salloc: the command said $(cat "$scratch/log")"
nothing_left "inside salloc"
rm -f "$out"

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
    grep -q "bands .*2.* of 4 were not rendered" "$scratch/log" &&
        grep -qE "^pathtracer-slurm: band 2 \(rows 200 to 300\): FAILED, log .*/logs/band-2.out$" "$scratch/log" &&
        grep -q "^pathtracer-slurm: the same command takes them up" "$scratch/log" ||
        failed "failing band, $format: the message is $(cat "$scratch/log")"
    [ "$(cat "$out")" = "an earlier image" ] || failed "failing band, $format: the output changed"
    [ "$(ls -A "$scratch/out")" = "image.$format" ] ||
        failed "failing band, $format: beside the output: $(ls -A "$scratch/out")"
    [ -z "$(squeue -h -o %i)" ] || failed "failing band, $format: jobs left: $(squeue -h)"
    folder=$scratch/shared/pathtracer-slurm-${w}x$h-$samples-4
    grep -q "pathtracer-band: band 2 (rows 200 to 300) failed" "$folder/logs/band-2.out" ||
        failed "failing band, $format: the failed band's log is $(cat "$folder/logs/band-2.out")"
    # Once the cause is gone, a rerun renders only the bands not kept.
    kept=$(find "$folder" -name 'band-*.ppm' -type f | wc -l)
    rmdir "$folder/band-2.ppm"
    "$submit" --width $w --height $h --samples $samples --bands 4 \
        --shared "$scratch/shared" --output "$out" >"$scratch/log" 2>&1 ||
        failed "failing band, $format, rerun: status $?: $(cat "$scratch/log")"
    grep -qE "^pathtracer-slurm: job array [0-9]+: $((4 - kept)) of 4 bands to render \($kept done before\)" "$scratch/log" ||
        failed "failing band, $format, rerun: the command said $(cat "$scratch/log")"
    cmp -s "$scratch/whole.$format" "$out" || failed "failing band, $format, rerun: differs from one render"
    nothing_left "failing band, $format, rerun"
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
[ -z "$(squeue -h -o %i)" ] || failed "interrupted: jobs left: $(squeue -h)"
# Every band was stopped by the cancel and kept its tiles.
folder=$scratch/shared/pathtracer-slurm-${w}x$h-1000000-4
[ "$(find "$folder" -name 'band-[0-3].ckpt' | wc -l)" = 4 ] ||
    failed "interrupted: the bands' checkpoints are not all kept: $(ls -A "$folder")"
grep -q "^pathtracer-slurm: .* are kept in $folder:" "$scratch/log" ||
    failed "interrupted: the command said $(cat "$scratch/log")"
rm -rf "$folder" "$out"
nothing_left "interrupted"

# A band requeued half-way (scontrol requeue: SIGTERM, then the same task
# again) resumes from its tiles: the image is one render's, and the tiles
# begun in all its attempts together, finished or not, are below 1.6 times
# the band's tiles. The one-ray kernel finishes the tiles in flight when
# stopped; each band has two threads (--cpus-per-task=2).
rw=256 rh=128 rsamples=600
pathtracer-render --width $rw --height $rh --samples $rsamples --output "$scratch/whole-r.ppm" \
    2>/dev/null || failed "the whole render for the requeue failed"
out=$scratch/out/image.ppm
PATHTRACER_KERNEL=portable "$submit" --width $rw --height $rh --samples $rsamples --bands 2 \
    --shared "$scratch/shared" --output "$out" --logs "$scratch/requeue-logs" -- --cpus-per-task=2 \
    >"$scratch/log" 2>&1 &
command=$!
requeued=0
for ((i = 0; i < 300; i++)); do
    array=$(sed -nE 's/^pathtracer-slurm: job array ([0-9]+):.*/\1/p' "$scratch/log")
    if [ -n "$array" ] && [ "$(squeue -h -t R -j "$array" -r -o %K | grep -cx 0)" = 1 ]; then
        # About half of the band's tiles (a band takes about 2 s here).
        sleep 1
        scontrol requeue "${array}_0" && requeued=1
        # Slurm holds a requeued job back for a while (BeginTime) once it is
        # pending again; not here.
        for ((j = 0; j < 100; j++)); do
            if [ "$(squeue -h -j "${array}_0" -o %T)" = PENDING ]; then
                scontrol update JobId="${array}_0" StartTime=now
                break
            fi
            sleep 0.1
        done
        break
    fi
    sleep 0.1
done
wait $command || failed "requeued band: status $?: $(cat "$scratch/log")"
[ $requeued = 1 ] || failed "requeued band: band 0 was not seen running"
cmp -s "$scratch/whole-r.ppm" "$out" || failed "requeued band: differs from one render"
band_log=$scratch/requeue-logs/band-0.out
stops=$(grep -cE '^pathtracer-render: stopped by SIGTERM: [0-9]+ of [0-9]+ tiles kept' "$band_log")
[ "$stops" -ge 1 ] || failed "requeued band: not stopped half-way: $(cat "$band_log")"
# Tiles begun: those of each stopped attempt, then those the last one had left.
work_done=0 tiles=0 kept=0
while read -r line; do
    if [[ $line =~ ^pathtracer-render:\ stopped\ by\ SIGTERM:\ ([0-9]+)\ of\ ([0-9]+)\ tiles\ kept.*\(([0-9]+)\ rendered\ by\ this\ run,\ ([0-9]+)\ begun ]]; then
        kept=${BASH_REMATCH[1]} tiles=${BASH_REMATCH[2]}
        work_done=$((work_done + BASH_REMATCH[3] + BASH_REMATCH[4]))
    fi
done <"$band_log"
work_done=$((work_done + tiles - kept))
((tiles > 0 && 10 * work_done < 16 * tiles)) ||
    failed "requeued band: $work_done tiles begun over all attempts for $tiles: $(cat "$band_log")"
grep -q '^pathtracer-render: resuming from .*band-0.ckpt' "$band_log" ||
    failed "requeued band: the second attempt did not resume: $(cat "$band_log")"
nothing_left "requeued band"
rm -rf "$out" "$scratch/requeue-logs"

# A node that dies under a band: its render is killed outright (SIGKILL,
# no checkpoint written on the way out) and the controller marks the node
# down, which ends the band as a node failure and requeues it elsewhere.
# The command ends in bounded time with the exact image, or with a failure
# and the output as it was; nothing half-written beside it either way.
out=$scratch/out/image.ppm
echo "an earlier image" >"$out"
PATHTRACER_KERNEL=portable "$submit" --width $rw --height $rh --samples $rsamples --bands 2 \
    --shared "$scratch/shared" --output "$out" -- --cpus-per-task=2 >"$scratch/log" 2>&1 &
command=$!
killed=''
for ((i = 0; i < 300; i++)); do
    array=$(sed -nE 's/^pathtracer-slurm: job array ([0-9]+):.*/\1/p' "$scratch/log")
    read -r job node < <(squeue -h -t R -j "${array:-0}" -r -o '%A %K %N' 2>/dev/null |
        awk '$2 == 0 { print $1, $3 }')
    if [ -n "${node:-}" ]; then
        sleep 1
        for pid in $(pgrep -x pathtracer-rend); do
            tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "SLURM_JOB_ID=$job" &&
                kill -KILL "$pid"
        done
        scontrol update NodeName="$node" State=DOWN Reason=killed-by-test && killed=$node
        break
    fi
    sleep 0.1
done
[ -n "$killed" ] || failed "killed node: band 0 was not seen running"
# The requeued bands (both may have run on that node) are held back
# (BeginTime) once pending again; not here.
for ((i = 0; i < 100; i++)); do
    pending=$(squeue -h -t PD -r -j "$array" -o %i 2>/dev/null)
    if [ -n "$pending" ]; then
        sleep 0.5
        for task in $(squeue -h -t PD -r -j "$array" -o %i 2>/dev/null); do
            scontrol update JobId="$task" StartTime=now 2>/dev/null
        done
        break
    fi
    sleep 0.1
done
for ((i = 0; i < 900; i++)); do
    kill -0 $command 2>/dev/null || break
    sleep 0.1
done
if kill -0 $command 2>/dev/null; then
    failed "killed node: the command still waits after 90 s: $(cat "$scratch/log")"
    kill -TERM $command
fi
wait $command
status=$?
if [ $status = 0 ]; then
    cmp -s "$scratch/whole-r.ppm" "$out" || failed "killed node: status 0 and another image"
else
    [ "$(cat "$out")" = "an earlier image" ] || failed "killed node: status $status and the output changed"
fi
[ "$(ls -A "$scratch/out")" = image.ppm ] || failed "killed node: beside the output: $(ls -A "$scratch/out")"
# The node answers again at once (ReturnToService=2); a node still down is
# brought back.
[ -z "$killed" ] || scontrol update NodeName="$killed" State=RESUME 2>/dev/null
[ -z "$(squeue -h -o %i)" ] || failed "killed node: jobs left: $(squeue -h)"
rm -rf "$out" "$scratch/shared"/pathtracer-slurm-*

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
    "--height 2000 --bands 1002|--bands '1002' is more than this cluster's MaxArraySize (1001) allows: at most 1001 bands"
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
