#!/usr/bin/env bash
# Runs the shell blocks of the guides as a reader pastes them: every ```sh
# block of each FILE, top to bottom, each in its own `bash -euo pipefail`,
# in one temporary copy of the source tree (so a block may use what an
# earlier one built, as a reader going down the page does), with a temporary
# HOME and TMPDIR. Any failing command fails the test.
#
#   run_blocks.sh SOURCE-DIR FILE...     (FILE relative to SOURCE-DIR)
#
# Runnable blocks are the ```sh fences; synopses, transcripts and other text
# use ```text (or a bare ```). A ```bash, ```shell or ```console fence is an
# error: it would be neither tested nor plainly text. A runnable block never
# says sudo (the guide says once, at the top, how to run them).
#
# An HTML comment on the line just before a fence says how to run it:
#
#   <!-- readme-test: WORD... NAME=VALUE... -->
#
#   display       the block gets DISPLAY of an Xvfb this test starts and stops
#   window        the same, and the block runs the program in the foreground:
#                 once its window is shown, this test presses Escape in it
#   installed     the build's programs are on the block's PATH, as after an
#                 install into /usr/local
#   ssh           the same, and `ssh` is a stand-in that runs the command on
#                 this machine in a "remote" home folder, with the build's
#                 programs on its PATH (tests/render/local_ssh.sh does the
#                 running)
#   slurm         the block runs inside the one-machine Slurm cluster,
#                 packaging/examples/slurm/one-machine-cluster start|stop DIR,
#                 with its SLURM_CONF
#                 and the build's programs on its PATH, as the nodes would
#                 have them installed
#                 (a block marked ssh or slurm stands for one that needs other
#                 machines: its first line must say so, "# needs: ...")
#   NAME=VALUE    runs the block with that variable set, e.g. S=2 to render
#                 small; the block must read it (${NAME:-default}), else the
#                 setting would silently do nothing. The value @free-display
#                 is a display number (:N) no server uses; ~/ at the start
#                 is the blocks' (temporary) home folder, @tree/ the copied
#                 source tree.
#   skip: REASON  the block is not run (REASON says why; it is printed)
#
# A block's `apt-get install PACKAGE...` line names what it needs; here a
# stand-in checks that each of them is installed (the test installs nothing:
# the test machine has what scripts/packages.sh lists).
#
# After each block no process it started may still run and the shell must
# be in the folder it started in (the top of the tree), and after all of
# them no file of the copied tree outside build*/ may be new or changed.
set -u
source_dir=$(cd -- "$1" && pwd)
shift
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
block_timeout=${README_BLOCK_TIMEOUT:-900}

work=$(mktemp -d)
xvfb_pid=
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail=0
failed() { echo "FAIL: $*"; fail=1; }

# The tree as it is now, without build trees or git's data.
mkdir "$work/src" "$work/home" "$work/tmp" "$work/remote" "$work/bin" "$work/apt" "$work/blocks"
tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/src" -xf - ||
    { echo "FAIL: cannot copy the source"; exit 1; }
touch "$work/stamp"

# extract FILE PREFIX: writes PREFIX-N.sh (the block), PREFIX-N.marker (the
# comment's words) and PREFIX-N.line (the fence's line) for every ```sh
# block; prints the problems it finds in the file's fences and markers.
extract() {
    awk -v prefix="$2" -v file="$1" '
        function problem(msg) { print file ":" NR ": " msg }
        /^<!-- readme-test:.*-->[ \t]*$/ && !infence {
            marker = $0
            sub(/^<!-- readme-test:[ \t]*/, "", marker)
            sub(/[ \t]*-->[ \t]*$/, "", marker)
            markerline = NR
            next
        }
        /^[ \t]*```[A-Za-z0-9_-]*[ \t]*$/ {
            if (infence) {
                if ($0 !~ /^```[ \t]*$/) problem("a fence inside a block")
                infence = 0
                if (out != "") close(out)
                out = ""
                next
            }
            if ($0 !~ /^```/) { problem("an indented fence"); }
            lang = $0
            sub(/^[ \t]*```[ \t]*/, "", lang)
            sub(/[ \t].*$/, "", lang)
            infence = 1
            if (markerline && markerline != NR - 1) problem("the readme-test comment of line " markerline " is not just before a fence")
            if (lang ~ /^(bash|shell|console|zsh|shell-session)$/)
                problem("```" lang ": use ```sh for a block that runs, ```text for one that does not")
            if (lang == "sh") {
                n++
                out = prefix "-" n ".sh"
                printf "" >out
                printf "%s\n", (markerline == NR - 1 ? marker : "") >(prefix "-" n ".marker")
                close(prefix "-" n ".marker")
                printf "%d\n", NR >(prefix "-" n ".line")
                close(prefix "-" n ".line")
            } else if (markerline == NR - 1) {
                problem("a readme-test comment before a ```" lang " block, which does not run")
            }
            markerline = 0
            next
        }
        infence && out != "" { print >out }
        !infence && !/^[ \t]*$/ && markerline { problem("the readme-test comment of line " markerline " is not just before a fence"); markerline = 0 }
        END { if (infence) problem("a fence that is never closed") }
    ' "$1"
}

# free_display: a display number (100 to 255) with neither a socket nor a lock.
free_display() {
    local base=$((100 + RANDOM % 100)) n i
    for ((i = 0; i < 56; i++)); do
        n=$((base + i))
        [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { echo "$n"; return 0; }
    done
    return 1
}

# start_xvfb: an Xvfb on a free display, DISPLAY set to it, once it answers.
start_xvfb() {
    local n i
    for _ in 1 2 3; do
        n=$(free_display) || break
        Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
        xvfb_pid=$!
        for ((i = 0; i < 100; i++)); do
            if DISPLAY=:$n xdotool getdisplaygeometry >/dev/null 2>&1; then
                export DISPLAY=:$n
                return 0
            fi
            kill -0 "$xvfb_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
        xvfb_pid=
    done
    echo "no Xvfb could be started: $(cat "$work/xvfb.log")"
    return 1
}

stop_xvfb() {
    [ -n "$xvfb_pid" ] || return 0
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=
    unset DISPLAY
}

# The ssh stand-in: the "remote" login starts in its own home folder, not in
# the reader's current one, and finds the programs installed.
cat >"$work/bin/ssh" <<EOF
#!/bin/sh
cd "$work/remote" || exit 255
HOME="$work/remote" PATH="$work/src/build:\$PATH" exec "$here/../render/local_ssh.sh" "\$@"
EOF
chmod +x "$work/bin/ssh"

# The apt-get stand-in, first on every block's PATH.
cat >"$work/apt/apt-get" <<'EOF'
#!/bin/sh
[ "${1-}" = install ] || { echo "apt-get stand-in: only 'apt-get install' is run here" >&2; exit 100; }
shift
status=0
for p in "$@"; do
    case $p in
    -y | -q | -qq | --no-install-recommends) ;;
    -*) echo "apt-get stand-in: unknown option $p" >&2; status=100 ;;
    *)
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || {
            echo "apt-get stand-in: $p is not installed here (scripts/packages.sh lists the tests' packages)" >&2
            status=100
        }
        ;;
    esac
done
exit $status
EOF
chmod +x "$work/apt/apt-get"

slurm_dir=
start_slurm() {
    local cluster=$work/src/packaging/examples/slurm/one-machine-cluster conf
    [ -x "$cluster" ] || { echo "no one-machine Slurm cluster (packaging/examples/slurm/one-machine-cluster)"; return 1; }
    slurm_dir=$work/slurm
    mkdir -p "$slurm_dir"
    "$cluster" start "$slurm_dir" >"$work/slurm.out" 2>&1 || { cat "$work/slurm.out"; return 1; }
    # The fixture names its configuration on its output (SLURM_CONF=FILE),
    # else it is the folder's slurm.conf.
    conf=$(sed -n 's/^\(export \)\{0,1\}SLURM_CONF=//p' "$work/slurm.out" | tail -n 1)
    export SLURM_CONF=${conf:-$slurm_dir/slurm.conf}
}
stop_slurm() {
    [ -n "$slurm_dir" ] || return 0
    "$work/src/packaging/examples/slurm/one-machine-cluster" stop "$slurm_dir" >"$work/slurm.out" 2>&1 ||
        { failed "the Slurm cluster did not stop"; cat "$work/slurm.out"; }
    slurm_dir=
    unset SLURM_CONF
}

# leftovers TOKEN: the processes still running with READMETEST_BLOCK=TOKEN in
# their environment, which everything a block starts inherits.
leftovers() {
    local p
    for p in /proc/[0-9]*; do
        grep -qzx "READMETEST_BLOCK=$1" "$p/environ" 2>/dev/null && echo "${p#/proc/}"
    done
}

# press_escape_when_shown PID: until PID ends, presses Escape (a real key,
# through XTEST) over the program's window whenever one is shown.
press_escape_when_shown() {
    local pid=$1 waited=0
    while kill -0 "$pid" 2>/dev/null; do
        if xdotool search --onlyvisible --class Pathtracer >/dev/null 2>&1; then
            xdotool mousemove 10 10 key Escape >/dev/null 2>&1
            echo "escape" >>"$work/escapes"
        fi
        sleep 1
        waited=$((waited + 1))
        [ $waited -lt "$block_timeout" ] || { kill "$pid" 2>/dev/null; break; }
    done
}

# run_block FILE N: runs block N of FILE as its marker says.
run_block() {
    local file=$1 n=$2
    local script=$work/blocks/$3-$n.sh
    local where
    where="$file:$(cat "$work/blocks/$3-$n.line")"
    local marker
    marker=$(cat "$work/blocks/$3-$n.marker")
    if [[ $marker == skip:* ]]; then
        local reason=${marker#skip:}
        reason=${reason# }
        [ -n "$reason" ] || failed "$where: skip without a reason"
        echo "skipped $where: $reason"
        return
    fi
    grep -nw sudo "$script" | sed "s|^|$where: block line |" | grep . &&
        failed "$where: a block says sudo"

    local words=() vars=() word
    read -ra words <<<"$marker"
    local display=0 window=0 ssh=0 slurm=0 installed=0
    for word in "${words[@]}"; do
        case $word in
        display) display=1 ;;
        window) display=1 window=1 ;;
        installed) installed=1 ;;
        ssh) ssh=1 installed=1 ;;
        slurm) slurm=1 ;;
        [A-Za-z_]*=*)
            local name=${word%%=*} value=${word#*=}
            grep -qF "\${$name:-" "$script" ||
                failed "$where: the marker sets $name, which the block does not read as \${$name:-...}"
            case $value in
            @free-display) value=:$(free_display) || { failed "$where: no free display"; return; } ;;
            \~/*) value=$HOME/${value#\~/} ;;
            @tree/*) value=$work/src/${value#@tree/} ;;
            esac
            vars+=("$name=$value")
            ;;
        *) failed "$where: unknown word '$word' in the readme-test comment"; return ;;
        esac
    done

    if [ $ssh -eq 1 ] || [ $slurm -eq 1 ]; then
        head -n 1 "$script" | grep -q '^# needs: ' ||
            failed "$where: a block run against a stand-in does not say on its first line what it needs (# needs: ...)"
    fi
    if [ $display -eq 1 ]; then
        start_xvfb || { failed "$where: no display"; return; }
    fi
    if [ $slurm -eq 1 ]; then
        start_slurm || { failed "$where: no Slurm cluster"; stop_xvfb; return; }
    fi
    local path=$work/apt:$PATH
    [ $ssh -eq 1 ] && path=$work/bin:$path
    [ $slurm -eq 1 ] && installed=1
    [ $installed -eq 1 ] && path=$work/src/build:$path

    echo "=== $where${marker:+ ($marker)}"
    local token="$3-$n-$$"
    local log=$work/log
    rm -f "$work/escapes" "$work/pwd"
    # The block as pasted, then where it left the shell; the block's status
    # stays that of its last command.
    { cat "$script" && printf '\nreadme_status=$?; pwd >%q; exit $readme_status\n' "$work/pwd"; } \
        >"$script.run"
    (
        cd "$work/src" || exit 1
        exec env READMETEST_BLOCK="$token" PATH="$path" "${vars[@]}" \
            timeout "$block_timeout" bash -euo pipefail "$script.run"
    ) >"$log" 2>&1 </dev/null &
    local pid=$!
    [ $window -eq 1 ] && press_escape_when_shown "$pid"
    wait "$pid"
    local status=$?
    if [ $status -ne 0 ]; then
        failed "$where: the block ended with status $status; its output:"
        tail -n 60 "$log"
    fi
    if [ $status -eq 0 ] && [ "$(cat "$work/pwd" 2>/dev/null)" != "$work/src" ]; then
        failed "$where: the block leaves the shell in another folder: $(cat "$work/pwd" 2>/dev/null)"
    fi
    if [ $window -eq 1 ] && [ ! -s "$work/escapes" ]; then
        failed "$where: the block ended without showing the program's window"
        tail -n 20 "$log"
    fi
    local left
    left=$(leftovers "$token")
    if [ -n "$left" ]; then
        failed "$where: the block left processes running:"
        # shellcheck disable=SC2086
        ps -o pid=,args= -p "$(echo $left | tr ' ' ,)"
        # shellcheck disable=SC2086
        kill $left 2>/dev/null
    fi
    stop_slurm
    stop_xvfb
}

export HOME=$work/home TMPDIR=$work/tmp
unset DISPLAY XAUTHORITY WAYLAND_DISPLAY SLURM_CONF
for file in "$@"; do
    [ -f "$source_dir/$file" ] || { failed "no $file"; continue; }
    prefix=$(echo "$file" | tr '/.' '__')
    problems=$(extract "$source_dir/$file" "$work/blocks/$prefix")
    [ -z "$problems" ] || failed "$problems"
    count=$(find "$work/blocks" -name "$prefix-*.sh" | wc -l)
    [ "$count" -gt 0 ] || failed "$file has no \`\`\`sh block"
    for ((n = 1; n <= count; n++)); do
        run_block "$file" "$n" "$prefix"
    done
done

# Nothing written into the tree outside the build folders.
changed=$(cd "$work/src" && find . -path './build*' -prune -o -newer "$work/stamp" -type f -print)
[ -z "$changed" ] || failed "the blocks wrote into the source tree: $changed"
exit $fail
