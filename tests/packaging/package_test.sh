#!/usr/bin/env bash
# Builds the Debian package from the build tree with `cpack -G DEB` into a
# temporary directory and checks it without installing it: lintian reports no
# tag, the control fields and the file list are right, removal leaves no
# trace (no maintainer scripts, every file in md5sums), and the programs
# extracted with `dpkg-deb -x` run from there (check_prefix.sh on the
# extracted /usr, hardening included, and a small render), stripped and
# without a .comment section.
# Usage: package_test.sh CPACK BUILD-DIR VERSION
set -u
cpack=$1 build=$2 version=$3
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
failed() { echo "FAIL: $*"; fail=1; }

if ! log=$("$cpack" -G DEB -B "$dir/out" --config "$build/CPackConfig.cmake" 2>&1); then
    echo "FAIL: cpack -G DEB: $log"
    exit 1
fi
deb=$dir/out/pathtracer_${version}_amd64.deb
[ -f "$deb" ] || { echo "FAIL: no $(basename "$deb") in: $(ls "$dir/out")"; exit 1; }

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = pathtracer ] || failed "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || failed "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || failed "Architecture: $(field Architecture)"
[ "$(field Section)" = graphics ] || failed "Section: $(field Section)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || failed "Maintainer: $(field Maintainer)"
description=$(field Description)
[ "$(wc -l <<<"$description")" -ge 2 ] && [ -n "$(head -n 1 <<<"$description")" ] ||
    failed "Description has no summary and long description: '$description'"
depends=$(field Depends)
for lib in libc6 libpng16-16 libstdc++6; do
    [[ ", $depends," =~ ,\ "$lib"\ \( ]] || failed "Depends has no versioned $lib: $depends"
done

# Contents: the files of an installed tree under /usr, owned by root,
# programs 0755 (those in bin/ and the example job scripts, which are used
# as they are) and data 0644.
dpkg-deb -c "$deb" >"$dir/contents" || failed "dpkg-deb -c"
awk '$1 !~ /^d/ { print $6 }' "$dir/contents" | LC_ALL=C sort >"$dir/files"
grep -v '^\./usr/' "$dir/files" && failed "files outside /usr"
awk '$2 != "root/root"' "$dir/contents" | grep . && failed "files not owned by root"
programs='^\./usr/(bin|share/doc/pathtracer/examples/slurm)/'
awk -v p="$programs" '$1 ~ /^-/ && $6 ~ p && $1 != "-rwxr-xr-x"' "$dir/contents" | grep . &&
    failed "programs not 0755"
awk -v p="$programs" '$1 ~ /^-/ && $6 !~ p && $1 != "-rw-r--r--"' "$dir/contents" | grep . &&
    failed "data files not 0644"

# Removal leaves no trace: no maintainer scripts or conffiles that could
# create files dpkg does not know, and md5sums lists every file.
dpkg-deb -e "$deb" "$dir/control" || failed "dpkg-deb -e"
extra=$(cd "$dir/control" && ls | grep -vxE 'control|md5sums')
[ -z "$extra" ] || failed "control archive has $extra"
awk '{ print "./" $2 }' "$dir/control/md5sums" | LC_ALL=C sort >"$dir/summed"
diff -u "$dir/files" "$dir/summed" || failed "md5sums does not list exactly the package's files"

# Lintian at its most demanding: no tag at all, of any level, error to
# experimental, that the package does not override (each override in the
# package's lintian overrides file, with its reason).
if command -v lintian >/dev/null; then
    lintian --pedantic --display-info --display-experimental --tag-display-limit 0 "$deb" \
        >"$dir/lintian" 2>&1
    grep -qE '^[EWIPXC]: ' "$dir/lintian" && failed "lintian tags: $(cat "$dir/lintian")"
else
    failed "lintian is not installed"
fi

# The extracted programs run from where they were extracted.
dpkg-deb -x "$deb" "$dir/root" || failed "dpkg-deb -x"
"$here/check_prefix.sh" "$dir/root/usr" "$version" hardened || fail=1
for p in pathtracer pathtracer-render; do
    file "$dir/root/usr/bin/$p" | grep -q ', stripped' || failed "$p is not stripped"
    readelf -SW "$dir/root/usr/bin/$p" | grep -qF ' .comment ' && failed "$p has a .comment section"
done
if ! out=$(env -u DISPLAY "$dir/root/usr/bin/pathtracer-render" --width 8 --height 8 --samples 1 \
    --output "$dir/x.png" 2>&1); then
    failed "extracted pathtracer-render: $out"
fi
[ "$(od -An -tx1 -j16 -N8 "$dir/x.png" 2>/dev/null | tr -d ' \n')" = 0000000800000008 ] ||
    failed "the extracted renderer's x.png is not an 8x8 PNG"
exit $fail
