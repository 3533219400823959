#!/usr/bin/env bash
# pathtracer-render --checkpoint as a user meets it: a render stopped by
# SIGTERM, SIGINT or SIGHUP ends with that signal's status and its finished
# tiles in the checkpoint; started again it renders only the others and
# writes the bytes of the uninterrupted render (PNG, PPM, a region, standard
# output), then removes the checkpoint. A checkpoint of another render, a
# truncated, damaged or newer one, and --threads 1 are refused with words
# that name the difference.
# Usage: headless_resume.sh PROGRAM
set -u
prog=$(realpath -- "$1")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
failed() { echo "FAIL: $*"; fail=1; }
cd "$dir" || exit 1

# Eight tiles on two threads, a few rounds of them: small enough for the
# sanitizer builds, long enough to be stopped half-way.
small=(--width 128 --height 64 --samples 250 --threads 2)

# stop_halfway SIGNAL STATUS ARGS...: starts the render, sends SIGNAL after
# a growing delay until a run is stopped with some but not all tiles kept;
# checks the status and that nothing but the checkpoint is left.
stop_halfway() {
    local sig=$1 want=$2 delay pid rc
    shift 2
    for delay in 0.02 0.04 0.07 0.1 0.15 0.25 0.4 0.7 1.2 2 3.5; do
        rm -f ckpt
        "$prog" "$@" --checkpoint ckpt 2>err >/dev/null &
        pid=$!
        sleep "$delay"
        kill "-$sig" $pid
        wait $pid
        rc=$?
        if [ $rc = 0 ]; then
            failed "$sig: the render ended before the signal came"
            return 1
        fi
        [ $rc = "$want" ] || { failed "$sig: status $rc, want $want: $(cat err)"; return 1; }
        grep -qE "^pathtracer-render: stopped by SIG$sig: [0-9]+ of [0-9]+ tiles kept in ckpt" err ||
            { failed "$sig: the line is $(cat err)"; return 1; }
        local kept total
        read -r kept total < <(sed -nE 's/.*: ([0-9]+) of ([0-9]+) tiles kept.*/\1 \2/p' err)
        if ((kept > 0 && kept < total)); then
            [ -z "$(ls -A | grep -vxE 'ckpt|err|whole\..*|.*\.keep')" ] ||
                failed "$sig: left $(ls -A)"
            return 0
        fi
    done
    failed "$sig: no run was stopped with part of its tiles done"
    return 1
}

# resume_case NAME SIGNAL STATUS OUTPUT ARGS...: the uninterrupted render,
# one stopped half-way, then resumed into OUTPUT; the same bytes.
resume_case() {
    local name=$1 sig=$2 want=$3 out=$4
    shift 4
    local ext=${out##*.}
    "$prog" "$@" --output "whole.$ext" 2>/dev/null || failed "$name: the whole render failed"
    stop_halfway "$sig" "$want" "$@" --output "$out" || return
    [ ! -e "$out" ] || failed "$name: the stopped render left $out"
    "$prog" "$@" --output "$out" --checkpoint ckpt 2>err >/dev/null ||
        failed "$name: the resumed render failed: $(cat err)"
    grep -qE '^pathtracer-render: resuming from ckpt: [0-9]+ of [0-9]+ tiles already rendered$' err ||
        failed "$name: no resuming line: $(cat err)"
    cmp -s "whole.$ext" "$out" || failed "$name: the resumed image differs from the whole render"
    [ ! -e ckpt ] || failed "$name: the checkpoint is left after the image is in place"
    rm -f "$out" whole.* err
}
resume_case "png, SIGTERM" TERM 143 a.png "${small[@]}"
resume_case "ppm, SIGINT" INT 130 a.ppm "${small[@]}"
resume_case "region, SIGHUP" HUP 129 a.png "${small[@]}" --region 5,3,101,60
resume_case "more threads" TERM 143 a.ppm --width 128 --height 64 --samples 250 --threads 5

# Standard output: the image goes out once, whole, after the resume.
"$prog" "${small[@]}" --output whole.ppm 2>/dev/null
if stop_halfway TERM 143 "${small[@]}" --output -; then
    "$prog" "${small[@]}" --output - --checkpoint ckpt >out.ppm 2>/dev/null ||
        failed "standard output: the resumed render failed"
    cmp -s whole.ppm out.ppm || failed "standard output: differs from the whole render"
    [ ! -e ckpt ] || failed "standard output: the checkpoint is left"
fi
rm -f whole.ppm out.ppm err

# A checkpoint that cannot be used: status 1, this line, the checkpoint and
# the output untouched.
stop_halfway TERM 143 "${small[@]}" --output a.png
cp ckpt good.keep
refused() { # want ARGS...
    local want=$1 err rc
    shift
    err=$("$prog" "$@" --checkpoint ckpt 2>&1 >/dev/null)
    rc=$?
    [ $rc = 1 ] && [ "$err" = "$want" ] || failed "$*: status $rc and '$err', want 1 and '$want'"
    [ ! -e a.png ] || failed "$*: wrote the image"
}
e=pathtracer-render:\ error:
refused "$e CheckpointMismatch: ckpt belongs to another render: its width is 128, this render's 96" \
    --width 96 --height 64 --samples 250 --threads 2 --output a.png
refused "$e CheckpointMismatch: ckpt belongs to another render: its height is 64, this render's 65" \
    --width 128 --height 65 --samples 250 --threads 2 --output a.png
refused "$e CheckpointMismatch: ckpt belongs to another render: its sample count is 250, this render's 251" \
    --width 128 --height 64 --samples 251 --threads 2 --output a.png
refused "$e CheckpointMismatch: ckpt belongs to another render: its region is 0,0,128,64, this render's 0,0,64,64" \
    "${small[@]}" --region 0,0,64,64 --output a.png
cmp -s ckpt good.keep || failed "a refused checkpoint was changed"
size=$(stat -c %s good.keep)
head -c $((size - 1)) good.keep >ckpt
refused "$e CheckpointCorrupt: ckpt is truncated: $((size - 1)) bytes where its header announces $size" \
    "${small[@]}" --output a.png
head -c 50 good.keep >ckpt
refused "$e CheckpointCorrupt: ckpt is truncated: 50 bytes, less than its header" \
    "${small[@]}" --output a.png
# One bit of a pixel flipped, near the end.
cp good.keep ckpt
byte=$(od -An -tu1 -j $((size - 3)) -N1 ckpt | tr -d ' ')
printf "$(printf '\\%03o' $((byte ^ 4)))" | dd of=ckpt bs=1 seek=$((size - 3)) conv=notrunc 2>/dev/null
refused "$e CheckpointCorrupt: ckpt is damaged: its checksum does not match its contents" \
    "${small[@]}" --output a.png
# Format version 2 (the word after the 8-byte mark).
cp good.keep ckpt
printf '\002' | dd of=ckpt bs=1 seek=8 conv=notrunc 2>/dev/null
refused "$e CheckpointTooNew: ckpt has format version 2, newer than version 1, which this pathtracer-render reads" \
    "${small[@]}" --output a.png
echo "P6 not a checkpoint" >ckpt
refused "$e CheckpointCorrupt: ckpt is not a checkpoint of pathtracer-render" "${small[@]}" --output a.png
rm -f ckpt
err=$("$prog" --width 8 --height 8 --samples 1 --threads 1 --checkpoint ckpt --output a.png 2>&1)
[ $? = 1 ] && [ "$err" = "$e CheckpointWithOneThread: --checkpoint 'ckpt' needs tile streams: the one stream of --threads 1 has no tiles to keep
Try 'pathtracer-render --help'" ] || failed "--threads 1: $err"
[ ! -e ckpt ] && [ ! -e a.png ] || failed "--threads 1 wrote files"

# A missing checkpoint is a fresh start; the good one still resumes.
cp good.keep ckpt
"$prog" "${small[@]}" --output a.png --checkpoint ckpt 2>/dev/null || failed "the kept checkpoint failed"
"$prog" "${small[@]}" --output whole.png 2>/dev/null
cmp -s a.png whole.png || failed "the kept checkpoint gave another image"
rm -f a.png whole.png good.keep

exit $fail
