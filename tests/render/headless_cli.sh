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

# expect-error LINE ARGS...: exit status 1, exactly LINE on standard error,
# and nothing written into the directory.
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

small=(--width 8 --height 6 --samples 1)
expect_error "error: InvalidCharacter" "${small[@]}" --samples 1x --output "$dir/a.png"
expect_error "error: Overflow" "${small[@]}" --threads -2 --output "$dir/a.png"
expect_error "error: ZeroSize" --width 0 --output "$dir/a.png"
expect_error "error: UnknownArgument" "${small[@]}" --output "$dir/a.png" extra
expect_error "error: MissingValue" "${small[@]}" --output
expect_error "error: UnknownImageFormat" "${small[@]}" --output "$dir/a.gif"
expect_error "error: FileNotFound" "${small[@]}" --output "$dir/missing/a.png"
expect_error "error: NotDir" "${small[@]}" --output /dev/null/a.ppm
expect_error "error: InvalidRegion" "${small[@]}" --region 0,0,9,6 --output "$dir/a.png"
expect_error "error: InvalidRegion" "${small[@]}" --region 2,2,2,4 --output "$dir/a.png"
expect_error "error: InvalidRegion" "${small[@]}" --region 0,0,4 --output "$dir/a.png"
expect_error "error: InvalidRegion" "${small[@]}" --region 0,0,4,x --output "$dir/a.png"
expect_error "error: RegionWithOneThread" "${small[@]}" --threads 1 --region 0,0,4,4 --output "$dir/a.png"

# The arguments are read left to right: a bad one before a request is the error.
expect_error "error: InvalidCharacter" --samples x --help
expect_error "error: UnknownArgument" --what --version
expect_error "error: InvalidCharacter" --width --help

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
all_kernels="portable, sse2, avx2, avx512, avx512-ymm"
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
PATHTRACER_KERNEL=avx expect_error "error: ZeroSize" --width 0 --output "$dir/a.png"
PATHTRACER_KERNEL=avx expect_answer "$usage" --help
PATHTRACER_KERNEL=avx expect_answer "$version" --version
"$prog" --help | grep -qF "PATHTRACER_KERNEL=portable, sse2, avx2, avx512 or avx512-ymm" ||
    failed "--help does not name PATHTRACER_KERNEL's values"

# An interrupted run removes its temporary file and leaves no image.
rm -rf "${dir:?}"/*
"$prog" --width 64 --height 64 --samples 1000000 --threads 1 --output "$dir/slow.png" 2>/dev/null &
pid=$!
for _ in $(seq 100); do [ -n "$(ls -A "$dir")" ] && break; sleep 0.05; done
[ -n "$(ls -A "$dir")" ] || failed "no temporary file while rendering"
kill -INT "$pid"
wait "$pid"
rc=$?
[ "$rc" = 130 ] || failed "interrupted run: status $rc, want 130"
[ -z "$(ls -A "$dir")" ] || failed "interrupted run left $(ls -A "$dir")"

exit $fail
