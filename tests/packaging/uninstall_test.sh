#!/usr/bin/env bash
# Installs the build into temporary prefixes and uninstalls it again, with
# cmake/Uninstall.cmake on a kept copy of the manifest and with the
# `uninstall` target on the build tree's own: every file goes, and every
# folder the install created, and nothing else does (folders that were there
# before, empty or not, and a file put into a created folder afterwards).
# Usage: uninstall_test.sh CMAKE BUILD-DIR SOURCE-DIR
set -u
cmake=$1 build=$2 source=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
failed() { echo "FAIL: $*"; fail=1; }

install_into() {  # prefix
    "$cmake" --install "$build" --prefix "$1" >"$scratch/log" 2>&1 ||
        failed "cmake --install --prefix $1: $(cat "$scratch/log")"
}
uninstall_script() {  # manifest
    "$cmake" -D MANIFEST="$1" -P "$source/cmake/Uninstall.cmake" >"$scratch/log" 2>&1 ||
        failed "Uninstall.cmake on $1: $(cat "$scratch/log")"
}
uninstall_target() {
    "$cmake" --build "$build" --target uninstall >"$scratch/log" 2>&1 ||
        failed "the uninstall target: $(cat "$scratch/log")"
}
tree() {  # folder: every file, link and folder below it
    (cd "$1" && find . -mindepth 1 | LC_ALL=C sort)
}
same_tree() {  # case folder want-file
    tree "$2" >"$scratch/got"
    diff -u "$3" "$scratch/got" >"$scratch/diff" ||
        failed "$1: left behind or removed too much: $(cat "$scratch/diff")"
}

# A prefix inside folders that do not exist: all of them are made by the
# install and go again, so nothing is left.
root=$scratch/new
mkdir "$root"
install_into "$root/a/b/prefix"
[ -x "$root/a/b/prefix/bin/pathtracer" ] || failed "the install put no bin/pathtracer"
cp "$build/install_manifest.txt" "$scratch/kept.txt"
uninstall_script "$scratch/kept.txt"
: >"$scratch/empty"
same_tree "new prefix, Uninstall.cmake" "$root" "$scratch/empty"

# A prefix that already has some of the folders: an empty bin/, a manual
# page folder with another page, an icon theme with another size. Installed
# twice (the second install finds every folder there, the first one's
# included), uninstalled once with the target: the prefix is as before.
root=$scratch/old
mkdir -p "$root/bin" "$root/share/man/man1" "$root/share/icons/hicolor/32x32/apps" \
    "$root/share/icons/hicolor/48x48/apps"
echo other >"$root/share/man/man1/other.1"
echo other >"$root/share/icons/hicolor/48x48/apps/other.png"
tree "$root" >"$scratch/before"
install_into "$root"
install_into "$root"
uninstall_target
same_tree "existing prefix, installed twice, uninstall target" "$root" "$scratch/before"

# A folder the install made that has received another file since: it and
# the folders above it stay, with that file; the rest goes.
root=$scratch/later
mkdir "$root"
install_into "$root/prefix"
echo notes >"$root/prefix/share/doc/pathtracer/notes"
uninstall_target
printf '%s\n' ./prefix ./prefix/share ./prefix/share/doc ./prefix/share/doc/pathtracer \
    ./prefix/share/doc/pathtracer/notes >"$scratch/want"
same_tree "created folder with a later file" "$root" "$scratch/want"

# Uninstalling again finds everything gone and says so without failing.
uninstall_target
same_tree "second uninstall" "$root" "$scratch/want"
exit $fail
