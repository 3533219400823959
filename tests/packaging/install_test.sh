#!/usr/bin/env bash
# Installs a build into a temporary prefix with `cmake --install` and checks
# the tree (check_prefix.sh).
#
#   install_test.sh CMAKE BUILD-DIR VERSION HARDENING
#       installs this build tree (HARDENING: its PT_HARDENING, ON or OFF);
#   install_test.sh --program-preset CMAKE SOURCE-DIR VERSION
#       copies the source into a temporary folder, builds it there with the
#       `program` presets alone (`cmake --preset program`, `cmake --build
#       --preset program`, as ./run.sh does) and installs that: what the
#       install needs must be built by that preset, and its programs are
#       hardened.
set -u
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if [ "${1:-}" = --program-preset ]; then
    cmake=$2 source=$3 version=$4
    # The tracked tree as it is now, without build trees or git's data.
    mkdir "$scratch/src"
    tar -C "$source" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$scratch/src" -xf - ||
        { echo "FAIL: cannot copy the source"; exit 1; }
    cd "$scratch/src" || exit 1
    if ! log=$("$cmake" --preset program 2>&1); then
        echo "FAIL: cmake --preset program: $log"
        exit 1
    fi
    if ! log=$(nice "$cmake" --build --preset program 2>&1); then
        echo "FAIL: cmake --build --preset program: $log"
        exit 1
    fi
    build=$scratch/src/build hardened=hardened
else
    cmake=$1 build=$2 version=$3
    hardened=
    [ "${4:-}" = ON ] && hardened=hardened
fi

prefix=$scratch/prefix
if ! log=$("$cmake" --install "$build" --prefix "$prefix" 2>&1); then
    echo "FAIL: cmake --install: $log"
    exit 1
fi
exec "$here/check_prefix.sh" "$prefix" "$version" ${hardened:+"$hardened"}
