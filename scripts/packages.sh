# Debian packages the build and the tests need, and a helper that installs
# whichever of them are missing. Sourced by run.sh and test.sh.

BUILD_PACKAGES=(g++ cmake ninja-build libpng-dev)
TEST_PACKAGES=("${BUILD_PACKAGES[@]}"
    googletest libgtest-dev libgmock-dev libbenchmark-dev  # unit tests and benchmarks
    xvfb xauth xdotool x11-apps                            # end-to-end tests on a real X server
    x11-utils twm openbox icewm wmctrl weston xwayland     # window managers they run under
    clang-19 libclang-rt-19-dev                            # libFuzzer targets
    time valgrind                                          # memory figures and leak checks
    python3-jsonschema                                     # the benchmark record against its schema
    parallel netpbm rsync openssh-client                   # a render split into bands and joined
    slurmctld slurmd slurm-client munge                    # a Slurm cluster on this host
    desktop-file-utils mandoc lintian dpkg-dev file        # the installed tree and the package
    appstream libglib2.0-bin                               # its metainfo, its menu entry launched
    clang-format clang-tidy-19                             # layout and static checks
    crossbuild-essential-arm64 qemu-user-static            # the arm64 cross build, run emulated
    libpng-dev:arm64 libstdc++6:arm64 libgtest-dev:arm64 libgmock-dev:arm64)  # its arm64 libraries

need_packages() {
    local missing=()
    local p
    # Packages named NAME:ARCH of another architecture come through
    # multiarch: dpkg must know that architecture before apt can find them.
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    for p in "$@"; do
        case $p in
        *:*)
            local arch=${p#*:}
            [ "$arch" = "$(dpkg --print-architecture)" ] ||
                dpkg --print-foreign-architectures | grep -qx "$arch" ||
                "${sudo[@]}" dpkg --add-architecture "$arch"
            ;;
        esac
    done
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
}
