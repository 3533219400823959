#!/usr/bin/env bash
# The bash completions of both programs, asked as bash asks them: each file
# sourced into a plain bash (no bash-completion loaded), the command line
# put in COMP_WORDS and COMP_CWORD, the function that `complete -p` names
# for the program called, and COMPREPLY compared with what a user should be
# offered, in a folder with image files and others.
# Usage: completion_test.sh COMPLETIONS-DIR
set -u
completions=$(cd "$1" && pwd) || exit 1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
failed() { echo "FAIL: $*"; fail=1; }

cd "$dir" || exit 1
mkdir shots 'more shots'
touch a.png b.ppm C.PNG notes.txt png pathtracer.png.txt shots/x.png

# offers PROGRAM WANT WORD...: completing the last WORD (empty: a new word)
# after the others offers exactly WANT, space-separated, in sorted order.
offers() {
    local program=$1 want=$2
    shift 2
    local got
    got=$(bash --norc --noprofile -c '
        source "$1" || exit 2
        registered=$(complete -p "$2") || exit 3
        function=${registered#*-F }
        function=${function%% *}
        shift 2
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE="$*" COMP_POINT=${#COMP_LINE}
        "$function"
        printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd " "
    ' completion "$completions/$program" "$program" "$program" "$@" 2>&1)
    [ "$got" = "$want" ] || failed "$program $*|: offered '$got', want '$want'"
}

window='--help --samples --threads --version -h'
render='--benchmark --checkpoint --duration --format --height --help --json --output --region --runs --samples --threads --verify --version --width -h'
offers pathtracer "$window" ''
offers pathtracer "$window" -
offers pathtracer '--samples' --sa
offers pathtracer '--help' --he
offers pathtracer "$window" --samples 8 ''
offers pathtracer '' --samples ''
offers pathtracer '' --threads ''
offers pathtracer '' --help ''
offers pathtracer '' --help --
offers pathtracer '' -h --s
offers pathtracer '' --version ''
offers pathtracer '' --samples 8 --help --threads 2 ''

offers pathtracer-render "$render" ''
offers pathtracer-render '--width' --wi
offers pathtracer-render 'quick readme standard' --verify ''
offers pathtracer-render 'standard' --benchmark st
offers pathtracer-render '--runs' --benchmark --ru
offers pathtracer-render "$render" --verify quick ''
offers pathtracer-render '' --benchmark --runs ''
offers pathtracer-render '' --verify --duration ''
offers pathtracer-render '-' --benchmark --json -
offers pathtracer-render '--region' --samples 2 --re
offers pathtracer-render '' --width ''
offers pathtracer-render '' --height 4
offers pathtracer-render '' --region ''
offers pathtracer-render '--checkpoint' --samples 2 --ch
offers pathtracer-render 'png ppm' --format ''
offers pathtracer-render 'png' --format pn
offers pathtracer-render 'ppm' --format pp
offers pathtracer-render '- C.PNG a.png b.ppm more shots shots' --output ''
offers pathtracer-render 'a.png' --output a
offers pathtracer-render 'shots' --output shots
offers pathtracer-render 'shots/x.png' --output 'shots/'
offers pathtracer-render '-' --output -
offers pathtracer-render "$render" --output a.png ''
offers pathtracer-render '' --help --output ''
offers pathtracer-render '' --width 8 -h --format ''
offers pathtracer-render '' --version --
exit $fail
