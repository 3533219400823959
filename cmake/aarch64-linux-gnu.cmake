# Cross build for arm64 (64-bit ARM Linux) with Debian's cross compiler
# (crossbuild-essential-arm64) and the arm64 libraries of a multiarch system
# (libpng-dev:arm64, libgtest-dev:arm64 under /usr/lib/aarch64-linux-gnu).
#
# Programs built here run on this machine under qemu-user: CMake puts the
# emulator in front of them in tests and in build steps that run them (the
# icons rendered at build time). It finds the arm64 loader and libraries of
# the multiarch system where an arm64 machine has them, so no library prefix
# is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

find_program(PT_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(PT_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PT_QEMU_AARCH64})
endif()

# Programs (the emulator, the tools) from this machine; libraries and
# headers of the target only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
