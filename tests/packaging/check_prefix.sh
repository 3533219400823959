#!/usr/bin/env bash
# Checks an installed tree as a user would meet it: exactly the files that
# belong there (the two programs, the menu entry, the software centre's
# entry, the bash completions, the icons, the manual pages, the copyright and
# changelog; no tests, benchmarks or libraries), the menu entry, the software
# centre's entry and the manual pages valid, the menu entry launched as a
# desktop launches it opening the program's window of the class it names,
# the completions answering, the icons PNG images of their sizes, and the
# installed programs answering --help, -h and --version without a display.
# With `hardened`, also the hardening of a Debian package on each program:
# position-independent, relro with bindnow, stack protector and fortified
# libc calls in use.
# Usage: check_prefix.sh PREFIX VERSION [hardened]
set -u
prefix=$1
version=$2
hardened=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
fail=0
failed() { echo "FAIL: $*"; fail=1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The whole tree, files and links, nothing more and nothing less.
sizes=(16 24 32 48 64 128 256)
{
    echo bin/pathtracer
    echo bin/pathtracer-render
    echo share/applications/org.example.pathtracer.desktop
    echo share/bash-completion/completions/pathtracer
    echo share/bash-completion/completions/pathtracer-render
    echo share/metainfo/org.example.pathtracer.metainfo.xml
    echo share/doc/pathtracer/changelog.gz
    echo share/doc/pathtracer/copyright
    echo share/doc/pathtracer/examples/slurm/one-machine-cluster
    echo share/doc/pathtracer/examples/slurm/pathtracer-band.sbatch
    echo share/doc/pathtracer/examples/slurm/pathtracer-slurm
    for n in "${sizes[@]}"; do echo "share/icons/hicolor/${n}x${n}/apps/pathtracer.png"; done
    echo share/man/man1/pathtracer-render.1.gz
    echo share/man/man1/pathtracer.1.gz
} | LC_ALL=C sort >"$scratch/want"
(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort) >"$scratch/got"
diff -u "$scratch/want" "$scratch/got" >"$scratch/diff" ||
    failed "installed files differ from the expected list: $(cat "$scratch/diff")"
for p in bin/pathtracer bin/pathtracer-render share/doc/pathtracer/examples/slurm/pathtracer-slurm \
    share/doc/pathtracer/examples/slurm/pathtracer-band.sbatch \
    share/doc/pathtracer/examples/slurm/one-machine-cluster; do
    [ -x "$prefix/$p" ] || failed "$p is not executable"
done

# The hardening, as the ELF headers, program headers, dynamic section and
# imported symbols show it.
if [ "$hardened" = hardened ]; then
    for p in pathtracer pathtracer-render; do
        bin=$prefix/bin/$p
        readelf -hW "$bin" | grep -qE 'Type: +DYN' || failed "$p is not position-independent"
        readelf -lW "$bin" | grep -q 'GNU_RELRO' || failed "$p has no relro segment"
        readelf -dW "$bin" | grep -qE '\(FLAGS_1\) +Flags:.* NOW' || failed "$p is not bound now"
        nm -D "$bin" | grep -q ' __stack_chk_fail' || failed "$p has no stack protector"
        nm -D "$bin" | grep -qE ' __[a-z]+_chk(@|$)' || failed "$p calls no fortified function"
    done
fi

# The menu entry.
desktop=$prefix/share/applications/org.example.pathtracer.desktop
for line in '[Desktop Entry]' Type=Application Name=Pathtracer Exec=pathtracer Icon=pathtracer \
    Terminal=false StartupWMClass=Pathtracer; do
    grep -qxF -- "$line" "$desktop" || failed "the menu entry has no line '$line'"
done
grep -qE '^Comment=.+' "$desktop" || failed "the menu entry has no Comment"
grep -qE '^Categories=(.*;)?Graphics;' "$desktop" || failed "the menu entry is not in Graphics"
if command -v desktop-file-validate >/dev/null; then
    out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ] ||
        failed "desktop-file-validate: $out"
else
    echo "desktop-file-validate not installed: the entry's validation is skipped"
fi

# The software centre's entry: valid with the menu entry it launches, as the
# validator finds them in a tree under usr/, without a single remark; this
# version, dated as the changelog's entry.
metainfo=$prefix/share/metainfo/org.example.pathtracer.metainfo.xml
mkdir "$scratch/tree"
ln -s "$prefix" "$scratch/tree/usr"
out=$(appstreamcli validate-tree --no-net --pedantic "$scratch/tree" 2>&1)
status=$?
[ "$status" = 0 ] && ! grep -qE '^ *[EWIP]: ' <<<"$out" || failed "appstreamcli validate-tree: $out"
grep -qF '<launchable type="desktop-id">org.example.pathtracer.desktop</launchable>' "$metainfo" ||
    failed "the metainfo does not launch org.example.pathtracer.desktop"
changed=$(gzip -dc "$prefix/share/doc/pathtracer/changelog.gz" | sed -n 's/^ -- .*>  //p' | head -n 1)
released=$(date -u -d "$changed" +%F 2>/dev/null) || failed "no date in the changelog: '$changed'"
grep -qF "<release version=\"$version\" date=\"$released\"/>" "$metainfo" ||
    failed "the metainfo has no release $version of $released: $(grep -F '<release ' "$metainfo")"

# The menu entry launched as a desktop's menu launches it (GIO, with the
# installed programs first on the PATH) on an Xvfb of its own: the window
# that opens has the class the entry's StartupWMClass names, by which a
# desktop ties it to the entry, and is the installed program's.
launched() {
    local display pid window class
    class=$(sed -n 's/^StartupWMClass=//p' "$desktop")
    Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$scratch/display" >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 100); do
        [ -s "$scratch/display" ] && break
        sleep 0.1
    done
    display=:$(cat "$scratch/display")
    DISPLAY=$display PATH=$prefix/bin:$PATH gio launch "$desktop" >"$scratch/launch" 2>&1 ||
        failed "gio launch of the menu entry: $(cat "$scratch/launch")"
    window=$(DISPLAY=$display timeout 20 xdotool search --sync --class "^$class\$" | head -n 1)
    if [ -z "$window" ]; then
        failed "no window of class $class after launching the menu entry"
    else
        local program
        program=$(DISPLAY=$display xdotool getwindowpid "$window")
        [ "$(readlink -f "/proc/$program/exe")" = "$(readlink -f "$prefix/bin/pathtracer")" ] ||
            failed "the window of class $class is not the installed pathtracer's"
        kill "$program"
    fi
    kill "$pid"
    wait "$pid" 2>/dev/null
}
if command -v gio >/dev/null && command -v Xvfb >/dev/null; then
    launched
else
    failed "gio or Xvfb is not installed: the menu entry cannot be launched"
fi

# The completions of both programs, as bash asks them.
"$here/completion_test.sh" "$prefix/share/bash-completion/completions" || fail=1

# The icons: PNG signature, then the IHDR chunk's width and height.
for n in "${sizes[@]}"; do
    icon=$prefix/share/icons/hicolor/${n}x${n}/apps/pathtracer.png
    head=$(od -An -tx1 -N24 "$icon" 2>/dev/null | tr -d ' \n')
    [ "${head:0:16}" = 89504e470d0a1a0a ] || { failed "$icon is not a PNG image"; continue; }
    [ "${head:24:8}" = 49484452 ] || { failed "$icon starts without IHDR"; continue; }
    w=$((16#${head:32:8})) h=$((16#${head:40:8}))
    [ "$w" = "$n" ] && [ "$h" = "$n" ] || failed "$icon is ${w}x${h}, want ${n}x${n}"
done

# The manual pages: whole gzip streams, no mandoc warning, this version, and
# the sections and words a reader looks for.
man=$prefix/share/man/man1
page_has() {  # page pattern...
    local page=$1
    shift
    local p
    for p in "$@"; do
        grep -qE -- "$p" "$scratch/$page" || failed "$page has nothing matching '$p'"
    done
}
for page in pathtracer.1 pathtracer-render.1; do
    gzip -dc "$man/$page.gz" >"$scratch/$page" || { failed "$page.gz is not gzip"; continue; }
    if command -v mandoc >/dev/null; then
        out=$(mandoc -T lint -W warning "$scratch/$page" 2>&1) || [ -n "$out" ] ||
            out="mandoc -T lint failed"
        [ -z "$out" ] || failed "mandoc -T lint on $page: $out"
    else
        echo "mandoc not installed: the lint of $page is skipped"
    fi
    page_has "$page" "^\.Os pathtracer ${version//./\\.}\$" '^\.Sh NAME$' '^\.Sh SYNOPSIS$' \
        '^\.Sh DESCRIPTION$' '^\.Sh EXIT STATUS$' '^\.Sh EXAMPLES$' \
        '^\.It Fl -samples Ar N$' '^\.It Fl -threads Ar N$' '^\.It Fl h , Fl -help$' \
        '^\.It Fl -version$' '1_000' '\+8'
done
page_has pathtracer.1 '^\.Sh ENVIRONMENT$' '^\.Sh FILES$' '^\.It Ev DISPLAY$' \
    '^\.It Ev XAUTHORITY$' '^\.It Ev HOME$' 'panic' '^\.It Escape$' '_NET_WM_PING' \
    '^\$ Xvfb ' 'ssh -X' '--samples x --help' '--help --samples x' \
    'error: FileNotFound: display :5, socket ' 'error: Overflow: window size '
page_has pathtracer-render.1 '^\.It Fl -width Ar W , Fl -height Ar H$' '^\.It Fl -output Ar file$' \
    '--samples x --help' '--help --samples x' '^\.Ss Rendering on a Slurm cluster$' \
    'share/doc/pathtracer/examples/slurm' 'pnmtopng -force' \
    '^\.It Fl -format Cm png \| ppm$' 'OutputIsTerminal' 'BrokenPipe' 'O_TMPFILE'

# The installed programs answer without a display: status 0, standard output
# as below, nothing on standard error.
answers() {  # want-first-line program args...
    local want=$1 prog=$2
    shift 2
    local out rc
    out=$(env -u DISPLAY "$prefix/bin/$prog" "$@" 2>"$scratch/err")
    rc=$?
    [ "$rc" = 0 ] && [ ! -s "$scratch/err" ] && [ "$(head -n 1 <<<"$out")" = "$want" ] ||
        failed "installed $prog $*: status $rc, stderr '$(cat "$scratch/err")', stdout '$out'"
}
for prog in pathtracer pathtracer-render; do
    answers "$prog $version" "$prog" --version
    [ "$(env -u DISPLAY "$prefix/bin/$prog" --version | wc -l)" = 1 ] ||
        failed "$prog --version is not one line"
done
answers "usage: pathtracer [--samples N] [--threads N]" pathtracer --help
answers "usage: pathtracer [--samples N] [--threads N]" pathtracer -h
answers "usage: pathtracer-render [--width W] [--height H] [--samples N] [--threads N] [--output FILE]" \
    pathtracer-render --help
answers "usage: pathtracer-render [--width W] [--height H] [--samples N] [--threads N] [--output FILE]" \
    pathtracer-render -h
exit $fail
