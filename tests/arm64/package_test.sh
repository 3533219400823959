#!/usr/bin/env bash
# The arm64 Debian package, made with `cpack -G DEB` from the cross build
# into a temporary directory and checked without installing it: its name
# and Architecture say arm64, its dependencies were worked out from the arm64
# binaries (dpkg-shlibdeps on the multiarch libraries), it holds the same
# files as the native package would, with arm64 programs, lintian reports
# no error, and the extracted renderer runs under the emulator.
# Usage: package_test.sh CPACK BUILD-DIR VERSION EMULATOR
set -u
cpack=$1 build=$2 version=$3 emulator=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
failed() { echo "FAIL: $*"; fail=1; }

if ! log=$("$cpack" -G DEB -B "$dir/out" --config "$build/CPackConfig.cmake" 2>&1); then
    echo "FAIL: cpack -G DEB: $log"
    exit 1
fi
deb=$dir/out/pathtracer_${version}_arm64.deb
[ -f "$deb" ] || { echo "FAIL: no $(basename "$deb") in: $(ls "$dir/out")"; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = pathtracer ] || failed "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || failed "Version: $(field Version)"
[ "$(field Architecture)" = arm64 ] || failed "Architecture: $(field Architecture)"
depends=$(field Depends)
echo "Depends: $depends"
for lib in libc6 libpng16-16 libstdc++6 libgcc-s1; do
    [[ ", $depends," =~ ,\ "$lib"\ \( ]] || failed "Depends has no versioned $lib: $depends"
done
# Only packages of the target: no cross-toolchain package stands in for one.
[[ "$depends" != *cross* && "$depends" != *:amd64* ]] || failed "Depends names this machine's packages: $depends"

# The files: programs and data under /usr, owned by root, as in the
# native package.
dpkg-deb -c "$deb" >"$dir/contents" || failed "dpkg-deb -c"
awk '$1 !~ /^d/ { print $6 }' "$dir/contents" | LC_ALL=C sort >"$dir/files"
for f in ./usr/bin/pathtracer ./usr/bin/pathtracer-render \
    ./usr/share/applications/org.example.pathtracer.desktop \
    ./usr/share/metainfo/org.example.pathtracer.metainfo.xml \
    ./usr/share/bash-completion/completions/pathtracer \
    ./usr/share/bash-completion/completions/pathtracer-render \
    ./usr/share/icons/hicolor/32x32/apps/pathtracer.png \
    ./usr/share/icons/hicolor/256x256/apps/pathtracer.png \
    ./usr/share/man/man1/pathtracer.1.gz ./usr/share/man/man1/pathtracer-render.1.gz \
    ./usr/share/doc/pathtracer/copyright ./usr/share/doc/pathtracer/changelog.gz; do
    grep -qxF "$f" "$dir/files" || failed "no $f in the package"
done
grep -v '^\./usr/' "$dir/files" && failed "files outside /usr"
awk '$2 != "root/root"' "$dir/contents" | grep . && failed "files not owned by root"

dpkg-deb -x "$deb" "$dir/root" || failed "dpkg-deb -x"
for p in pathtracer pathtracer-render; do
    info=$(file "$dir/root/usr/bin/$p")
    [[ "$info" == *"ARM aarch64"* && "$info" == *", stripped"* ]] ||
        failed "$p is not a stripped arm64 program: $info"
done

if command -v lintian >/dev/null; then
    lintian --tag-display-limit 0 "$deb" >"$dir/lintian" 2>&1
    grep -q '^E: ' "$dir/lintian" && failed "lintian errors: $(grep '^E: ' "$dir/lintian")"
    grep -E '^[WIE]: ' "$dir/lintian" || true
else
    failed "lintian is not installed"
fi

# The extracted renderer runs from where it was extracted.
if ! out=$(env -u DISPLAY "$emulator" "$dir/root/usr/bin/pathtracer-render" --width 8 --height 8 \
    --samples 1 --output "$dir/x.png" 2>&1); then
    failed "extracted pathtracer-render: $out"
fi
[ "$(od -An -tx1 -j16 -N8 "$dir/x.png" 2>/dev/null | tr -d ' \n')" = 0000000800000008 ] ||
    failed "the extracted renderer's x.png is not an 8x8 PNG"
exit $fail
