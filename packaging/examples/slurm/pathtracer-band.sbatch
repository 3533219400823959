#!/bin/bash
#SBATCH --job-name=pathtracer-band
#SBATCH --output=pathtracer-%A_%a.out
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
# No --threads: pathtracer-render starts one thread per processor the
# scheduler lets it run on (ask for more with --cpus-per-task). Passing the
# allocation's CPU count instead would give --threads 1 on a one-CPU task,
# which --region refuses: one thread draws from the program's single random
# generator, whose image cannot be split into bands.
#
# A band that fails cancels the rest of the array: the image cannot be
# complete, so the other bands would only hold the nodes.
set -u

fail() {
    echo "pathtracer-band: $*" >&2
    if [ -n "${SLURM_ARRAY_JOB_ID:-}" ]; then
        scancel "$SLURM_ARRAY_JOB_ID"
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
# pathtracer-render writes a temporary file and renames it when complete:
# band-i.ppm exists only if this band succeeded.
pathtracer-render --width "$width" --height "$height" --samples "$samples" \
    --region "0,$top,$width,$bottom" --output "$folder/band-$task.ppm" ||
    fail "band $task (rows $top to $bottom) failed"
