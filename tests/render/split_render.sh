#!/usr/bin/env bash
# A render split into horizontal bands as the README shows: GNU parallel runs
# the bands as separate processes, here with -j and through --sshlogin (with
# an ssh stand-in that runs the command on this machine), and netpbm's
# pnmcat joins them; the joined file has the bytes of one whole render. So
# do bands streamed back on standard output (--output -).
# Usage: split_render.sh PROGRAM  (needs parallel and netpbm)
set -u
prog=$(realpath -- "$1")
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
failed() { echo "FAIL: $*"; fail=1; }

w=100 h=70 samples=2
"$prog" --width $w --height $h --samples $samples --output "$dir/whole.ppm" 2>/dev/null ||
    failed "the whole render failed"

# Four bands, cut through tiles (70 rows: 0-18, 18-35, 35-53, 53-70).
bands=("0,18" "18,35" "35,53" "53,70")

# join PREFIX: the bands PREFIX-<first row>.ppm, top to bottom.
join_bands() {
    local files=()
    local band
    for band in "${bands[@]}"; do files+=("$dir/$1-${band%,*}.ppm"); done
    pnmcat -tb "${files[@]}" >"$dir/$1.ppm"
}

parallel --will-cite -j 4 --colsep , \
    "$prog" --width $w --height $h --samples $samples --region "0,{1},$w,{2}" \
    --output "$dir/local-{1}.ppm" ::: "${bands[@]}" 2>"$dir/local.err" ||
    failed "parallel -j 4: $(cat "$dir/local.err")"
join_bands local || failed "pnmcat of the local bands"
cmp -s "$dir/whole.ppm" "$dir/local.ppm" || failed "the joined local bands differ from one render"

# Two "machines" of two jobs each. Every command goes through the ssh
# stand-in; the bands land in one directory, as on a shared file system.
parallel --will-cite --ssh "$here/local_ssh.sh" --sshlogin 2/nodeA,2/nodeB --colsep , \
    "$prog" --width $w --height $h --samples $samples --region "0,{1},$w,{2}" \
    --output "$dir/remote-{1}.ppm" ::: "${bands[@]}" 2>"$dir/remote.err" ||
    failed "parallel --sshlogin: $(cat "$dir/remote.err")"
join_bands remote || failed "pnmcat of the remote bands"
cmp -s "$dir/whole.ppm" "$dir/remote.ppm" || failed "the joined remote bands differ from one render"

# Each band streamed back over the ssh stand-in on standard output, no file
# on the "machine", and piped into pnmcat's input for the last band.
for band in "${bands[@]:0:3}"; do
    "$here/local_ssh.sh" nodeA -- "$prog" --width $w --height $h --samples $samples \
        --region "0,${band%,*},$w,${band#*,}" --output - >"$dir/streamed-${band%,*}.ppm" 2>/dev/null ||
        failed "band $band over ssh to standard output"
done
"$prog" --width $w --height $h --samples $samples --region "0,53,$w,70" --output - 2>/dev/null |
    pnmcat -tb "$dir/streamed-0.ppm" "$dir/streamed-18.ppm" "$dir/streamed-35.ppm" - \
        >"$dir/streamed.ppm" || failed "pnmcat of the streamed bands"
cmp -s "$dir/whole.ppm" "$dir/streamed.ppm" || failed "the streamed bands differ from one render"

exit $fail
