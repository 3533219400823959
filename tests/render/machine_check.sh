#!/usr/bin/env bash
# --verify and --benchmark as a user runs them, on at most two logical CPUs:
# without a fault every kernel passes on each; with one bit flipped in one
# kernel's image on one CPU, a hang or a crash there, the check names that
# CPU and kernel and exits with status 3, and the benchmark calls its score
# invalid. The benchmark's record is checked against its JSON Schema.
# Usage: machine_check.sh PROGRAM FAULTY-PROGRAM SCHEMA  (needs python3-jsonschema)
set -u
prog=$(realpath -- "$1")
faulty=$(realpath -- "$2")
schema=$(realpath -- "$3")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
failed() { echo "FAIL: $*"; fail=1; }
unset PATHTRACER_KERNEL PATHTRACER_INJECT_FAULT

# The first two CPUs this process may run on.
cpus=()
for part in $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' ' '); do
    first=${part%-*} last=${part#*-}
    for ((c = first; c <= last && ${#cpus[@]} < 2; c++)); do cpus+=("$c"); done
done
a=${cpus[0]} b=${cpus[${#cpus[@]} - 1]}
pin=(taskset -c "$(
    IFS=,
    echo "${cpus[*]}"
)")
echo "CPUs ${cpus[*]}"

# The kernels the rule picks here: the one-ray kernel of a single stream and
# the kernel of tile streams, as the summary of a small render names them.
kernel_of() { "$prog" --width 160 --height 120 --samples 1 --output "$dir/k.ppm" "$@" 2>&1 |
    sed -n 's/.*kernel \([a-z0-9-]*\):.*/\1/p'; }
one=$(kernel_of --threads 1)
tiles=$(kernel_of --threads 2)
echo "kernels: $one for a single stream, $tiles for tile streams"

# run NAME STATUS PROGRAM ARGS...: runs it pinned, output in $dir/NAME.
run() {
    local name=$1 want=$2
    shift 2
    "${pin[@]}" "$@" >"$dir/$name" 2>"$dir/$name.err"
    local status=$?
    [ "$status" -eq "$want" ] ||
        failed "$name: status $status, want $want: $(cat "$dir/$name" "$dir/$name.err")"
}
# line NAME CPU: the check's line for that CPU.
line() { grep "^cpu $2 (" "$dir/$1"; }
all_ok() {
    local l
    l=$(line "$1" "$2")
    [ -n "$l" ] || { failed "$1: no line for cpu $2: $(cat "$dir/$1")"; return; }
    for k in portable "$one" "$tiles"; do
        [[ $l == *" $k ok"* ]] || failed "$1: cpu $2 does not pass $k: $l"
    done
    ! grep -qE 'wrong|hung|crashed|failed|not run' <<<"$l" || failed "$1: cpu $2: $l"
}

# Without a fault: both programs pass every kernel on both CPUs.
for p in prog faulty; do
    run "clean-$p" 0 "${!p}" --verify
    for c in "${cpus[@]}"; do all_ok "clean-$p" "$c"; done
    [ "$(grep -c '^cpu ' "$dir/clean-$p")" -eq "${#cpus[@]}" ] ||
        failed "clean-$p: not one line per CPU: $(cat "$dir/clean-$p")"
    grep -q "runs: every image right" "$dir/clean-$p" || failed "clean-$p: $(cat "$dir/clean-$p")"
done
grep -qE "^cpu $a \(core ([0-9]+|\?), package ([0-9]+|\?)\):" "$dir/clean-prog" ||
    failed "no core and package: $(cat "$dir/clean-prog")"

# PATHTRACER_KERNEL narrows the check to that kernel.
PATHTRACER_KERNEL=portable run forced 0 "$prog" --verify
[ "$(grep -c '^cpu .*: portable ok$' "$dir/forced")" -eq "${#cpus[@]}" ] ||
    failed "forced: not portable alone: $(cat "$dir/forced")"

# fault NAME KIND KERNEL WHAT: the fault on CPU b; the check names it.
fault() {
    local name=$1 kind=$2 kernel=$3 want=$4
    PATHTRACER_INJECT_FAULT="$b:$kernel:$kind" run "$name" 3 "$faulty" --verify
    local l
    l=$(line "$name" "$b")
    [[ $l == *" $kernel $want"* ]] || failed "$name: cpu $b does not say '$kernel $want': $l"
    [ "$(grep -oE 'wrong|hung|crashed' <<<"$l" | wc -l)" -eq 1 ] ||
        failed "$name: a fault of another kernel on cpu $b: $l"
    [ "$a" = "$b" ] || all_ok "$name" "$a"
    grep -qE "runs: [0-9]+ wrong, hung, crashed or failed: THIS MACHINE COMPUTES WRONGLY$" "$dir/$name" ||
        failed "$name: no verdict: $(cat "$dir/$name")"
}
# The middle pixel of the 160x120 quick preset.
fault bit-one bit "$one" "wrong (single stream: first differing pixel (80,60))"
[ "$tiles" = "$one" ] ||
    fault bit-tiles bit "$tiles" "wrong (tile streams: first differing pixel (80,60))"
fault hang hang "$one" "hung (single stream)"
# SIGSEGV, or SIGABRT where a sanitizer catches the SIGSEGV first.
fault crash crash "$one" "crashed (single stream: signal"

# A soak: passes until the time is up, each with its speed; a fault with
# its time, CPU and kernel.
run soak 0 "$prog" --verify --duration 1
for c in "${cpus[@]}"; do
    grep -qE "^  [0-9.]+ s  cpu $c \(.*\): pass 1 ok, [0-9.]+ M paths/s$" "$dir/soak" ||
        failed "soak: no pass with its speed on cpu $c: $(cat "$dir/soak")"
done
# Passes go on until the time is up: the last one ends after it.
last=$(sed -n 's/^  \([0-9.]*\) s  cpu .*: pass [0-9]* ok, .*/\1/p' "$dir/soak" | tail -n 1)
awk -v t="$last" 'BEGIN { exit !(t >= 1) }' || failed "soak: the last pass ended at $last s"
PATHTRACER_INJECT_FAULT="$b:$one:bit" run soak-fault 3 "$faulty" --verify --duration 1
grep -qE "^  [0-9.]+ s  cpu $b \(.*\): $one wrong \(single stream" "$dir/soak-fault" ||
    failed "soak-fault: no line with the fault's time: $(cat "$dir/soak-fault")"

# validate FILE WANT: the record against the schema; WANT valid or invalid.
validate() {
    python3 - "$schema" "$1" "$2" <<'PY' || failed "schema: $1: not $2"
import json, sys, jsonschema
schema, record, want = json.load(open(sys.argv[1])), json.load(open(sys.argv[2])), sys.argv[3]
cls = jsonschema.Draft202012Validator
cls.check_schema(schema)
ok = cls(schema).is_valid(record)
sys.exit(0 if ok == (want == "valid") else 1)
PY
}
# field FILE EXPR: a value of the record.
field() { python3 -c "import json,sys; r=json.load(open(sys.argv[1])); print($2)" "$1"; }

# The benchmark: a table, a record that fits its schema, digests that match.
run bench 0 "$prog" --benchmark quick --runs 2 --json "$dir/bench.json"
grep -qE "^score: [0-9.]+ M paths/s with all threads, every image right$" "$dir/bench" ||
    failed "bench: no score: $(cat "$dir/bench")"
grep -qE "^one thread +1 +$one +[0-9.]+ +[0-9.]+ - [0-9.]+ +[0-9.]+ +yes$" "$dir/bench" ||
    failed "bench: no row for one thread: $(cat "$dir/bench")"
validate "$dir/bench.json" valid
[ "$(field "$dir/bench.json" "r['valid'], len(r['modes'][0]['runs']), r['modes'][1]['threads']")" = \
    "True 2 ${#cpus[@]}" ] || failed "bench.json: $(cat "$dir/bench.json")"
[ "$(field "$dir/bench.json" "all(x['digest'] == m['expected_digest'] for m in r['modes'] for x in m['runs'])")" = True ] ||
    failed "bench.json: a digest that is not the expected one"
# The schema can fail: a record without its verdict, a run without its digest.
python3 -c "import json,sys; r=json.load(open(sys.argv[1])); del r['valid']; json.dump(r, open(sys.argv[2], 'w'))" \
    "$dir/bench.json" "$dir/no-valid.json"
validate "$dir/no-valid.json" invalid
python3 -c "import json,sys; r=json.load(open(sys.argv[1])); r['modes'][0]['runs'][0]['digest'] = 'x'; json.dump(r, open(sys.argv[2], 'w'))" \
    "$dir/bench.json" "$dir/bad-digest.json"
validate "$dir/bad-digest.json" invalid

# --json - : the record on standard output, the table on standard error.
"${pin[@]}" "$prog" --benchmark quick --runs 1 --json - >"$dir/stdout.json" 2>"$dir/stdout.err" ||
    failed "--json -: status $?"
validate "$dir/stdout.json" valid
grep -q "^score: " "$dir/stdout.err" || failed "--json -: no table on standard error"

# A wrong image in one run makes the score invalid, in the table and the record.
PATHTRACER_INJECT_FAULT="any:$tiles:bit" run bench-fault 3 "$faulty" --benchmark quick --runs 1 \
    --json "$dir/fault.json"
grep -q "^score: INVALID" "$dir/bench-fault" || failed "bench-fault: $(cat "$dir/bench-fault")"
grep -qE "^all threads .* NO: WRONG IMAGE" "$dir/bench-fault" || failed "bench-fault: $(cat "$dir/bench-fault")"
! grep -qE "^score: [0-9]" "$dir/bench-fault" || failed "bench-fault: a score for a wrong image"
validate "$dir/fault.json" valid
[ "$(field "$dir/fault.json" "r['valid'], r['modes'][0]['valid'], r['modes'][1]['valid'], r['modes'][1]['runs'][0]['valid']")" = \
    "False True False False" ] || failed "fault.json: $(cat "$dir/fault.json")"
PATHTRACER_INJECT_FAULT="any:$one:crash" run bench-crash 3 "$faulty" --benchmark quick --runs 1 \
    --json "$dir/crash.json"
validate "$dir/crash.json" valid
[ "$(field "$dir/crash.json" "r['modes'][0]['warm_up']['outcome'], r['modes'][0]['kernel'], r['valid']")" = "crashed $one False" ] ||
    failed "crash.json: $(cat "$dir/crash.json")"

# A benchmark soak: a line for each run with its speed.
run bench-soak 0 "$prog" --benchmark quick --duration 1
[ "$(grep -cE "^  [0-9.]+ s  (one|all) threads? run [0-9]+, [a-z0-9-]+: [0-9.]+ s, [0-9.]+ M paths/s, right$" "$dir/bench-soak")" -ge 2 ] ||
    failed "bench-soak: $(cat "$dir/bench-soak")"

# Bad command lines and the system's errors are status 1, not the machine's status 3.
while IFS='|' read -r want args; do
    read -ra words <<<"$args"
    "$prog" "${words[@]}" >/dev/null 2>"$dir/bad.err"
    status=$?
    [ "$status" -eq 1 ] || failed "$args: status $status, want 1"
    grep -qF "pathtracer-render: error: $want" "$dir/bad.err" || failed "$args: $(cat "$dir/bad.err")"
done <<'CASES'
UnknownPreset: --verify 'huge' is no preset; the presets are quick, standard, readme|--verify huge
TwoModes: --benchmark with --verify|--verify --benchmark
OptionWithoutMode: --runs needs --benchmark|--verify --runs 2
OptionWithoutMode: --duration needs --verify or --benchmark|--duration 5
ZeroRuns: --runs '0' is not a number from 1 up|--benchmark --runs 0
OptionOfImage: --threads does not apply to --benchmark: it renders its presets, with the threads it needs|--benchmark --threads 4
MissingValue: --json needs a value|--benchmark --json
FileNotFound: cannot write /nonexistent/score.json: No such file or directory|--benchmark --json /nonexistent/score.json
CASES
exit $fail
