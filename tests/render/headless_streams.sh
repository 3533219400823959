#!/usr/bin/env bash
# pathtracer-render's images as a user compares them: every thread count but
# 1 writes the same bytes, --threads 1 the bytes it always wrote, and a
# --region holds exactly the pixels of that rectangle of the whole image.
# Usage: headless_streams.sh PROGRAM  (needs netpbm's pamcut)
set -u
prog=$(realpath -- "$1")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
failed() { echo "FAIL: $*"; fail=1; }

# render NAME ARGS...: writes $dir/NAME.ppm, reports a failed run.
render() {
    local name=$1
    shift
    "$prog" "$@" --output "$dir/$name.ppm" 2>"$dir/$name.err" ||
        failed "$name ($*): status $?: $(cat "$dir/$name.err")"
}

# One file for every thread count but 1 and the default, at a size that is a
# multiple of the tile and at one that cuts the last column and row.
for size in 96x64 70x45; do
    w=${size%x*} h=${size#*x}
    args=(--width "$w" --height "$h" --samples 2)
    render "$size-default" "${args[@]}"
    for threads in 2 3 8 64; do
        render "$size-$threads" "${args[@]}" --threads "$threads"
        cmp -s "$dir/$size-default.ppm" "$dir/$size-$threads.ppm" ||
            failed "$size: --threads $threads differs from the default thread count"
    done
done

# --threads 1 draws from the program's one generator, as before tile streams
# existed: these are the bytes it wrote then.
while read -r size samples sum; do
    w=${size%x*} h=${size#*x}
    render "one-$size" --width "$w" --height "$h" --samples "$samples" --threads 1
    got=$(sha256sum <"$dir/one-$size.ppm" | cut -d' ' -f1)
    [ "$got" = "$sum" ] || failed "--threads 1 at $size, $samples samples: sha256 $got, want $sum"
done <<'SUMS'
70x45 2 e8f02e8c895bdfec987af5ab5de2dada690dcea8a6a60aa8460b625988fc7a86
96x64 3 38719a9e7db42310914b7b32f3eb73b6cd9bebb5a9f1c6a9042b6b52a2ea47df
SUMS
cmp -s "$dir/one-70x45.ppm" "$dir/70x45-default.ppm" &&
    failed "--threads 1 gave the tile-stream image"

# A region is that rectangle of the whole image, cut out by netpbm.
args=(--width 70 --height 45 --samples 2)
while read -r name x0 y0 x1 y1 threads; do
    render "region-$name" "${args[@]}" --threads "$threads" --region "$x0,$y0,$x1,$y1"
    pamcut -left "$x0" -top "$y0" -width $((x1 - x0)) -height $((y1 - y0)) \
        "$dir/70x45-default.ppm" >"$dir/cut-$name.ppm" || failed "pamcut $name"
    cmp -s "$dir/cut-$name.ppm" "$dir/region-$name.ppm" ||
        failed "region $name ($x0,$y0,$x1,$y1) differs from that part of the whole image"
done <<'REGIONS'
inside_one_tile 3 4 20 30 2
the_last_partial_tile 64 32 70 45 3
one_pixel 69 44 70 45 8
across_tiles 20 10 50 40 2
whole 0 0 70 45 0
REGIONS
# The summary says which part of which image was rendered, never the
# part's own size as if it were the image's.
grep -q '^columns 64 to 69, rows 32 to 44 of 70x45, 2 samples, ' "$dir/region-the_last_partial_tile.err" ||
    failed "summary of a region: $(cat "$dir/region-the_last_partial_tile.err")"
grep -q '^70x45, 2 samples, ' "$dir/region-whole.err" ||
    failed "summary of the whole image as a region: $(cat "$dir/region-whole.err")"

exit $fail
