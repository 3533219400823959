#!/usr/bin/env bash
# Runs pathtracer-render as a user would: its error lines and exit status,
# the answers to --help and --version, the kernels PATHTRACER_KERNEL forces,
# no file left by a failed or interrupted run, and identical --threads 1 images.
# Usage: headless_cli.sh PROGRAM
set -u
prog=$(realpath -- "$1")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
failed() { echo "FAIL: $*"; fail=1; }

# expect_error LINES ARGS...: exit status 1, exactly LINES on standard error
# (the first always begins "pathtracer-render: error: NAME"), and nothing
# written into the directory.
expect_error() {
    local want=$1
    shift
    local err rc
    err=$("$prog" "$@" 2>&1 >/dev/null)
    rc=$?
    [ "$rc" = 1 ] && [ "$err" = "$want" ] || failed "$*: got status $rc and '$err', want 1 and '$want'"
    [ -z "$(ls -A "$dir")" ] || failed "$*: left $(ls -A "$dir")"
    rm -rf "${dir:?}"/*
}

# An argument error names the argument and points to the usage.
try=$'\nTry \'pathtracer-render --help\''
small=(--width 8 --height 6 --samples 1)
expect_error "pathtracer-render: error: InvalidCharacter: --samples '1x' is not an unsigned decimal number$try" \
    "${small[@]}" --samples 1x --output "$dir/a.png"
expect_error "pathtracer-render: error: Overflow: --threads '-2' is not a number from 0 to 18446744073709551615$try" \
    "${small[@]}" --threads -2 --output "$dir/a.png"
expect_error "pathtracer-render: error: Overflow: --height '2_147_483_648' is not a side from 1 to 2147483647$try" \
    "${small[@]}" --height 2_147_483_648 --output "$dir/a.png"
expect_error "pathtracer-render: error: ZeroSize: --width '0' is not a side from 1 to 2147483647$try" \
    --width 0 --output "$dir/a.png"
expect_error "pathtracer-render: error: UnknownArgument: unknown argument 'extra'$try" \
    "${small[@]}" --output "$dir/a.png" extra
expect_error "pathtracer-render: error: MissingValue: --output needs a value$try" "${small[@]}" --output
# A mistyped option is answered with the one meant.
expect_error "pathtracer-render: error: UnknownArgument: unknown argument '--sample'; did you mean --samples?$try" \
    --sample 5 --output "$dir/a.png"
expect_error "pathtracer-render: error: UnknownArgument: unknown argument '--width=8'; the value is the next argument: --width 8$try" \
    --width=8 --output "$dir/a.png"
expect_error "pathtracer-render: error: UnknownImageFormat: --output '$dir/a.gif' ends in neither .png nor .ppm$try" \
    "${small[@]}" --output "$dir/a.gif"

# A file error names the file and gives the system's reason.
expect_error "pathtracer-render: error: FileNotFound: cannot create $dir/missing/a.png: No such file or directory" \
    "${small[@]}" --output "$dir/missing/a.png"
expect_error "pathtracer-render: error: NotDir: cannot create /dev/null/a.ppm: Not a directory" \
    "${small[@]}" --output /dev/null/a.ppm
dirpng=$(mktemp -d --suffix=.png)
expect_error "pathtracer-render: error: IsDir: cannot create $dirpng: Is a directory" \
    "${small[@]}" --output "$dirpng"
rmdir "$dirpng"
long="$dir/$(printf 'n%.0s' $(seq 300)).png"
expect_error "pathtracer-render: error: NameTooLong: cannot create $long: File name too long" \
    "${small[@]}" --output "$long"
# A bad region says which rule it breaks and, where the size matters, the
# image's size.
img=' (the image is 8x6)'
expect_error "pathtracer-render: error: InvalidRegion: --region '0,0,9,6' reaches outside the image: X1 must be at most its width$img$try" \
    "${small[@]}" --region 0,0,9,6 --output "$dir/a.png"
expect_error "pathtracer-render: error: InvalidRegion: --region '0,0,8,7' reaches outside the image: Y1 must be at most its height$img$try" \
    "${small[@]}" --region 0,0,8,7 --output "$dir/a.png"
expect_error "pathtracer-render: error: InvalidRegion: --region '2,2,2,4' is empty: X0 must be less than X1$img$try" \
    "${small[@]}" --region 2,2,2,4 --output "$dir/a.png"
expect_error "pathtracer-render: error: InvalidRegion: --region '0,4,8,3' is empty: Y0 must be less than Y1$img$try" \
    "${small[@]}" --region 0,4,8,3 --output "$dir/a.png"
expect_error "pathtracer-render: error: InvalidRegion: --region '0,0,4' is not four numbers X0,Y0,X1,Y1 separated by commas$try" \
    "${small[@]}" --region 0,0,4 --output "$dir/a.png"
expect_error "pathtracer-render: error: InvalidRegion: --region '0,0,4,x': Y1 'x' is not an unsigned decimal number$try" \
    "${small[@]}" --region 0,0,4,x --output "$dir/a.png"
expect_error "pathtracer-render: error: RegionWithOneThread: --region '0,0,4,4' needs tile streams: --threads 1 has one stream, which cannot be split$try" \
    "${small[@]}" --threads 1 --region 0,0,4,4 --output "$dir/a.png"

# The arguments are read left to right: a bad one before a request is the error.
expect_error "pathtracer-render: error: InvalidCharacter: --samples 'x' is not an unsigned decimal number$try" \
    --samples x --help
expect_error "pathtracer-render: error: UnknownArgument: unknown argument '--what'$try" --what --version
expect_error "pathtracer-render: error: InvalidCharacter: --width '--help' is not an unsigned decimal number$try" \
    --width --help

# expect_answer PATTERN ARGS...: status 0, nothing on standard error, the
# first line of standard output matching PATTERN, no file written.
expect_answer() {
    local pattern=$1
    shift
    local out rc
    out=$(cd "$dir" && "$prog" "$@" 2>"$dir.err")
    rc=$?
    [ "$rc" = 0 ] && [ ! -s "$dir.err" ] && [[ "$(head -n 1 <<<"$out")" =~ $pattern ]] ||
        failed "$*: got status $rc, stderr '$(cat "$dir.err")', stdout '$out'"
    rm -f "$dir.err"
    [ -z "$(ls -A "$dir")" ] || failed "$*: left $(ls -A "$dir")"
}
usage='^usage: pathtracer-render \[--width W\]'
version='^pathtracer-render [0-9]+\.[0-9]+\.[0-9]+$'
expect_answer "$usage" --help
expect_answer "$usage" -h
expect_answer "$version" --version
expect_answer "$usage" --help --samples x
expect_answer "$version" --width 0 --output a.gif --version
expect_answer "$version" --version --help

# Two runs with one worker give the same bytes; the summary is the only line.
for run in 1 2; do
    err=$("$prog" "${small[@]}" --threads 1 --output "$dir/run$run.ppm" 2>&1) || failed "run $run failed: $err"
    [[ "$err" =~ ^8x6,\ 1\ samples,\ 1\ thread,\ kernel\ [a-z0-9-]+:\ [0-9]+\.[0-9]{3}\ s,\ ([0-9]+|\?)\ camera\ paths/s$ ]] ||
        failed "summary line: '$err'"
done
cmp -s "$dir/run1.ppm" "$dir/run2.ppm" || failed "--threads 1 images differ between runs"
[ "$(head -c 11 "$dir/run1.ppm" | tr '\n' ' ')" = "P6 8 6 255 " ] || failed "PPM header"

"$prog" "${small[@]}" --threads 3 --output "$dir/three.png" 2>/dev/null || failed "png run failed"
[ "$(head -c 8 "$dir/three.png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] ||
    failed "three.png has no PNG signature"

# PATHTRACER_KERNEL: every kernel this processor runs writes the same bytes,
# and the summary names it; a kernel it cannot run, an unknown name and the
# empty one are errors before anything is written. Bad options come first,
# and --help and --version answer whatever the variable says.
rm -rf "${dir:?}"/*
kernels=(portable sse2 avx2 avx512 avx512-ymm)
all_kernels="portable, sse2, avx2, avx512, avx512-ymm, avx2-wide, avx512-wide"
mid=(--width 24 --height 16 --samples 3 --threads 1)
"$prog" "${mid[@]}" --output "$dir.ref.ppm" 2>/dev/null || failed "run without PATHTRACER_KERNEL"
runs=""
for k in "${kernels[@]}"; do
    err=$(PATHTRACER_KERNEL=$k "$prog" "${mid[@]}" --output "$dir/$k.ppm" 2>&1)
    rc=$?
    if [ "$rc" = 0 ]; then
        runs="$runs${runs:+, }$k"
        [[ "$err" =~ ^24x16,\ 3\ samples,\ 1\ thread,\ kernel\ $k:\  ]] ||
            failed "PATHTRACER_KERNEL=$k: summary '$err'"
        cmp -s "$dir/$k.ppm" "$dir.ref.ppm" || failed "PATHTRACER_KERNEL=$k: another image"
    else
        [ "$rc" = 1 ] && [[ "$err" =~ ^pathtracer-render:\ error:\ UnsupportedKernel:\ PATHTRACER_KERNEL=$k:\ this\ processor\ cannot\ run\ it\;\ it\ runs\ portable ]] ||
            failed "PATHTRACER_KERNEL=$k: status $rc and '$err'"
        [ ! -e "$dir/$k.ppm" ] || failed "PATHTRACER_KERNEL=$k: wrote an image"
    fi
done
rm -f "$dir.ref.ppm"
[[ "$runs" =~ ^portable,\ sse2 ]] || failed "the portable and sse2 kernels must run: ran $runs"
# A wide kernel renders the tiles of several threads, with the image of the
# portable core, and the summary names it; --threads 1 keeps the one-ray
# kernel. 12 tiles: enough for two workers to fill the lanes that pay.
wide=(--width 128 --height 96 --samples 2)
PATHTRACER_KERNEL=portable "$prog" "${wide[@]}" --threads 2 --output "$dir.ref.ppm" 2>/dev/null ||
    failed "portable run of ${wide[*]}"
for k in avx2-wide avx512-wide; do
    err=$(PATHTRACER_KERNEL=$k "$prog" "${wide[@]}" --threads 2 --output "$dir/$k.ppm" 2>&1)
    rc=$?
    if [ "$rc" = 0 ]; then
        runs="$runs, $k"
        [[ "$err" =~ ^128x96,\ 2\ samples,\ 2\ threads,\ kernel\ $k:\  ]] ||
            failed "PATHTRACER_KERNEL=$k: summary '$err'"
        cmp -s "$dir/$k.ppm" "$dir.ref.ppm" || failed "PATHTRACER_KERNEL=$k: another image"
        err=$(PATHTRACER_KERNEL=$k "$prog" "${mid[@]}" --output "$dir/$k-1.ppm" 2>&1)
        [[ "$err" =~ ^24x16,\ 3\ samples,\ 1\ thread,\ kernel\ (sse2|avx2|avx512|avx512-ymm):\  ]] ||
            failed "PATHTRACER_KERNEL=$k --threads 1: summary '$err'"
    else
        [ "$rc" = 1 ] && [[ "$err" =~ ^pathtracer-render:\ error:\ UnsupportedKernel:\ PATHTRACER_KERNEL=$k:\ this\ processor\ cannot\ run\ it\;\ it\ runs\ portable ]] ||
            failed "PATHTRACER_KERNEL=$k: status $rc and '$err'"
    fi
done
rm -f "$dir.ref.ppm"
echo "kernels this processor runs: $runs"
rm -rf "${dir:?}"/*
PATHTRACER_KERNEL=avx expect_error \
    "pathtracer-render: error: UnknownKernel: PATHTRACER_KERNEL=avx: the kernels are $all_kernels" \
    "${small[@]}" --output "$dir/a.png"
PATHTRACER_KERNEL=AVX2 expect_error \
    "pathtracer-render: error: UnknownKernel: PATHTRACER_KERNEL=AVX2: the kernels are $all_kernels" \
    "${small[@]}" --output "$dir/a.png"
PATHTRACER_KERNEL= expect_error \
    "pathtracer-render: error: UnknownKernel: PATHTRACER_KERNEL=: the kernels are $all_kernels" \
    "${small[@]}" --output "$dir/a.png"
PATHTRACER_KERNEL=avx expect_error \
    "pathtracer-render: error: ZeroSize: --width '0' is not a side from 1 to 2147483647$try" \
    --width 0 --output "$dir/a.png"
PATHTRACER_KERNEL=avx expect_answer "$usage" --help
PATHTRACER_KERNEL=avx expect_answer "$version" --version
"$prog" --help | grep -qF "PATHTRACER_KERNEL=portable, sse2, avx2, avx512 or avx512-ymm" ||
    failed "--help does not name PATHTRACER_KERNEL's values"
"$prog" --help | grep -qF "avx2-wide or avx512-wide" ||
    failed "--help does not name PATHTRACER_KERNEL's values"

# --output -: the image on standard output, the very bytes of the file (PPM
# unless --format png says otherwise), the summary alone on standard error,
# nothing written into the directory. --format also names a file's format
# whatever its name.
rm -rf "${dir:?}"/*
for format in ppm png; do
    "$prog" "${small[@]}" --threads 2 --output "$dir/file.$format" 2>/dev/null || failed "$format file run failed"
    args=(--output -)
    [ "$format" = png ] && args=(--format png --output -)
    (cd "$dir" && "$prog" "${small[@]}" --threads 2 "${args[@]}" 2>"$dir.err" | cat >"$dir.out")
    cmp -s "$dir.out" "$dir/file.$format" || failed "${args[*]}: standard output is not the $format file's bytes"
    [[ "$(cat "$dir.err")" =~ ^8x6,\ 1\ samples,\ 1\ thread\ \(2\ asked\),\ kernel\ [a-z0-9-]+:\ [^$'\n']*$ ]] ||
        failed "${args[*]}: standard error is not the summary alone: '$(cat "$dir.err")'"
    [ "$(ls -A "$dir")" = "file.$format" ] || failed "${args[*]}: the directory holds $(ls -A "$dir")"
    mv "$dir/file.$format" "$dir.$format"
    rm -f "$dir.out" "$dir.err"
done
"$prog" "${small[@]}" --threads 2 --format png --output "$dir/named.image" 2>/dev/null &&
    cmp -s "$dir/named.image" "$dir.png" || failed "--format png into named.image: not the PNG file"
rm -f "$dir.png" "$dir.ppm"
rm -rf "${dir:?}"/*

# A reader that goes away is an error line and status 1, not death by
# SIGPIPE. The image (96 KiB) is larger than a pipe holds, so the write
# meets the closed pipe whatever the timing.
gone="pathtracer-render: error: BrokenPipe: cannot write to standard output: the reader has gone"
for reader in "head -c 10" "true"; do
    "$prog" --width 256 --height 128 --samples 1 --output - 2>"$dir.err" | $reader >/dev/null
    rc=${PIPESTATUS[0]}
    [ "$rc" = 1 ] && [ "$(cat "$dir.err")" = "$gone" ] ||
        failed "--output - | $reader: status $rc and '$(cat "$dir.err")', want 1 and '$gone'"
    rm -f "$dir.err"
done

# A terminal gets no binary image: refused before anything is rendered.
tty_out=$(script -qec "'$prog' ${small[*]} --output -" /dev/null </dev/null | tr -d '\r')
[ "$tty_out" = "pathtracer-render: error: OutputIsTerminal: --output - would write a binary image to the terminal; redirect it" ] ||
    failed "--output - on a terminal: '$tty_out'"

# Far more workers asked for than there are tiles: the one tile of 32x32
# gives the image of --threads 2 (both draw from the tile's stream), and the
# summary still names the threads asked for.
"$prog" --width 32 --height 32 --samples 2 --threads 2 --output "$dir/one.ppm" 2>/dev/null ||
    failed "two-worker run failed"
err=$("$prog" --width 32 --height 32 --samples 2 --threads 99999 --output "$dir/many.ppm" 2>&1) ||
    failed "--threads 99999 run failed: $err"
[[ "$err" =~ ^32x32,\ 2\ samples,\ 1\ thread\ \(99999\ asked\),\ kernel\ [a-z0-9-]+:\  ]] ||
    failed "--threads 99999 summary: '$err'"
cmp -s "$dir/one.ppm" "$dir/many.ppm" || failed "--threads 99999 image differs from --threads 2"
# The largest count is no memory failure either: a handle for the one tile.
max=18446744073709551615
err=$("$prog" --width 32 --height 32 --samples 2 --threads $max --output "$dir/most.ppm" 2>&1) ||
    failed "--threads $max run failed: $err"
cmp -s "$dir/one.ppm" "$dir/most.ppm" || failed "--threads $max image differs from --threads 2"

# While it renders the 4 tiles of 64x64, the process never has more than its
# main thread and 4 workers (counted from /proc).
"$prog" --width 64 --height 64 --samples 300 --threads 99999 --output "$dir/tasks.png" 2>/dev/null &
pid=$!
most=0
for _ in $(seq 3000); do
    n=$(find "/proc/$pid/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    [ "$n" -gt "$most" ] && most=$n
    [ "$n" = 0 ] && break
    sleep 0.01
done
wait "$pid" || failed "--threads 99999 at 64x64 failed"
[ "$most" -ge 2 ] && [ "$most" -le 5 ] || failed "--threads 99999 at 64x64: $most threads at most, want 2 to 5"

# slow_render NAME: starts a render into $dir/NAME in the background (pid in
# $pid) and waits until it has its output open: a file in $dir among its
# descriptors. Sets $unnamed when that file has no name (O_TMPFILE).
slow_render() {
    rm -rf "${dir:?}"/*
    "$prog" --width 64 --height 64 --samples 1000000 --threads 1 --output "$dir/$1" 2>/dev/null &
    pid=$!
    local open=""
    for _ in $(seq 200); do
        open=$(find "/proc/$pid/fd" -lname "$dir/*" -printf '%l\n' 2>/dev/null)
        [ -n "$open" ] && break
        sleep 0.05
    done
    [ -n "$open" ] || failed "$1: no output file open while rendering"
    unnamed=""
    [[ "$open" == *" (deleted)" ]] && unnamed=yes
}

# An interrupted run removes its temporary file and leaves no image.
slow_render slow.png
[ -z "$unnamed" ] || [ -z "$(ls -A "$dir")" ] || failed "an unnamed output shows as $(ls -A "$dir")"
kill -INT "$pid"
wait "$pid"
rc=$?
[ "$rc" = 130 ] || failed "interrupted run: status $rc, want 130"
[ -z "$(ls -A "$dir")" ] || failed "interrupted run left $(ls -A "$dir")"

# Not even SIGKILL, which nothing can catch, leaves a file: the output has no
# name until it is complete. A file system without unnamed files gets a
# hidden temporary file instead, which SIGKILL leaves behind.
slow_render killed.png
if [ -n "$unnamed" ]; then
    kill -KILL "$pid"
    { wait "$pid"; } 2>/dev/null
    [ -z "$(ls -A "$dir")" ] || failed "killed run left $(ls -A "$dir")"
else
    echo "note: $dir has no unnamed files; the SIGKILL case is not checked"
    kill -INT "$pid"
    wait "$pid"
fi

exit $fail
