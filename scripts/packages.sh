# Debian packages the build and the tests need, and a helper that installs
# whichever of them are missing. Sourced by run.sh and test.sh.

BUILD_PACKAGES=(g++ cmake ninja-build libpng-dev)
TEST_PACKAGES=("${BUILD_PACKAGES[@]}"
    googletest libgtest-dev libgmock-dev libbenchmark-dev  # unit tests and benchmarks
    xvfb xauth xdotool x11-apps                            # end-to-end tests on a real X server
    x11-utils twm openbox icewm wmctrl weston xwayland     # window managers they run under
    clang-19 libclang-rt-19-dev                            # libFuzzer targets
    time valgrind                                          # memory figures and leak checks
    parallel netpbm                                        # a render split into bands and joined
    desktop-file-utils mandoc lintian dpkg-dev file        # the installed tree and the package
    clang-format clang-tidy-19)                            # layout and static checks

need_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
}
