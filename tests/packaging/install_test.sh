#!/usr/bin/env bash
# Installs the build into a temporary prefix with `cmake --install` and checks
# the tree (check_prefix.sh).
# Usage: install_test.sh CMAKE BUILD-DIR VERSION
set -u
cmake=$1 build=$2 version=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
if ! log=$("$cmake" --install "$build" --prefix "$prefix" 2>&1); then
    echo "FAIL: cmake --install: $log"
    exit 1
fi
exec "$(dirname "$0")/check_prefix.sh" "$prefix" "$version"
