#!/bin/bash
#SBATCH --job-name=pathtracer-band
#SBATCH --output=pathtracer-%A_%a.out
#SBATCH --open-mode=append
#SBATCH --requeue
#
# One band of a pathtracer-render image, as a task of a Slurm job array:
# task i of N renders the rows i*H/N to (i+1)*H/N (integer division) of the
# W x H image with --region and writes them to FOLDER/band-i.ppm, byte for
# byte those rows of one whole render. The bands joined top to bottom
# (pnmcat -tb) are that render.
#
#   sbatch --array=0-$((N - 1)) pathtracer-band.sbatch W H SAMPLES N FOLDER
#
# FOLDER must be one that every node sees. pathtracer-slurm submits this
# script, joins the bands and cleans up; it can also be submitted alone.
#
# The band keeps its finished tiles in FOLDER/band-i.ckpt while it renders
# (pathtracer-render --checkpoint), so a band that ends before its last tile
# loses none: requeued (scontrol requeue, a node that failed, or the band
# itself when Slurm warns it of its time limit with SIGUSR1, as
# pathtracer-slurm asks with --signal=B:USR1@120) or submitted again, it
# renders only the tiles that are missing. A band whose file is there already
# has nothing to do.
#
# Threads: --cpus-per-task=N with N of 2 or more gives --threads N; else
# pathtracer-render starts one thread per processor the scheduler lets it run
# on. A single CPU is left to that default: --threads 1 would draw from the
# program's single random generator, whose image cannot be split into bands.
#
# A band that fails cancels the rest of the array: the image cannot be
# complete, so the other bands would only hold the nodes. A band stopped by a
# signal (cancelled, requeued, preempted) only ends: its tiles are kept.
set -u

# Cancels the other tasks of the array, not this one, whose state is to say
# that it failed.
fail() {
    echo "pathtracer-band: $*" >&2
    if [ -n "${SLURM_ARRAY_JOB_ID:-}" ]; then
        local others
        others=$(squeue -h -r -j "$SLURM_ARRAY_JOB_ID" -o %i 2>/dev/null |
            grep -vx "${SLURM_ARRAY_JOB_ID}_${SLURM_ARRAY_TASK_ID:-}")
        # shellcheck disable=SC2086 # one task a word
        [ -z "$others" ] || scancel $others
    fi
    exit 1
}

[ $# -eq 5 ] || fail "usage: sbatch --array=0-(N-1) pathtracer-band.sbatch W H SAMPLES N FOLDER"
width=$1 height=$2 samples=$3 bands=$4 folder=$5
for value in "$width" "$height" "$bands"; do
    [[ $value =~ ^[0-9]{1,10}$ ]] && ((10#$value > 0)) ||
        fail "W, H and N must be positive whole numbers, not '$value'"
done
width=$((10#$width)) height=$((10#$height)) bands=$((10#$bands))
((bands <= height)) || fail "$bands bands do not fit in $height rows"
task=${SLURM_ARRAY_TASK_ID:-}
[ -n "$task" ] || fail "not a task of a job array: submit with sbatch --array=0-$((bands - 1))"
((task < bands)) || fail "task $task of an array of $bands bands: use --array=0-$((bands - 1))"

top=$((task * height / bands))
bottom=$(((task + 1) * height / bands))
band=$folder/band-$task.ppm
if [ -f "$band" ]; then
    echo "pathtracer-band: band $task is rendered already ($band)"
    exit 0
fi
threads=()
if [[ ${SLURM_CPUS_PER_TASK:-} =~ ^[0-9]+$ ]] && ((SLURM_CPUS_PER_TASK >= 2)); then
    threads=(--threads "$SLURM_CPUS_PER_TASK")
fi
echo "pathtracer-band: band $task (rows $top to $bottom) on $(hostname), attempt $((${SLURM_RESTART_COUNT:-0} + 1))"

# The render runs in the background so that this shell can pass the signals
# Slurm sends it on: pathtracer-render writes its checkpoint and ends. The
# time limit's warning (SIGUSR1) requeues the band once its tiles are kept.
render=''
requeue=0
stop_render() {
    [ -z "$render" ] || kill -TERM "$render" 2>/dev/null
}
trap 'stop_render' TERM INT HUP
trap 'requeue=1; stop_render' USR1
# pathtracer-render writes a temporary file and renames it when complete:
# band-i.ppm exists only if this band succeeded.
pathtracer-render --width "$width" --height "$height" --samples "$samples" "${threads[@]}" \
    --region "0,$top,$width,$bottom" --output "$band" --checkpoint "$folder/band-$task.ckpt" &
render=$!
# wait returns early for each trapped signal; the render's status comes once
# it has ended.
while :; do
    wait "$render"
    status=$?
    kill -0 "$render" 2>/dev/null || break
done
if ((status > 128)); then
    echo "pathtracer-band: band $task stopped by a signal; its finished tiles are kept"
    if [ $requeue = 1 ] && [ -n "${SLURM_ARRAY_JOB_ID:-}" ]; then
        scontrol requeue "${SLURM_ARRAY_JOB_ID}_$task"
    fi
    exit "$status"
fi
[ $status = 0 ] || fail "band $task (rows $top to $bottom) failed"
