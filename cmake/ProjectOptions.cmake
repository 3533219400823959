# Project-wide compile settings, shared by every target through pt_options.

# Warnings: every target links this, so the whole tree builds warning-clean.
add_library(pt_warnings INTERFACE)
target_compile_options(pt_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
  -Wno-sign-conversion -Wdouble-promotion -Wold-style-cast -Wimplicit-fallthrough -Wformat=2)
# Not -Wnull-dereference: GCC 12 reports it inside libstdc++ (istreambuf_iterator,
# std::copy) once those are inlined into the tests.
# Instrumented, GCC 12 reports -Wmaybe-uninitialized inside libstdc++'s
# std::regex, where nothing is uninitialised: the sanitizer builds leave that
# one warning out (the plain builds keep it) and do not turn warnings into
# errors.
if(PT_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(pt_warnings INTERFACE -Wno-maybe-uninitialized)
endif()
if(PT_WARNINGS_AS_ERRORS)
  target_compile_options(pt_warnings INTERFACE -Werror)
endif()

# Exact floating point everywhere: no contraction into FMA, no fast-math.
# The tracing core depends on this; the rest of the tree does not mind it.
add_library(pt_options INTERFACE)
target_compile_options(pt_options INTERFACE -ffp-contract=off -fno-fast-math)
target_link_libraries(pt_options INTERFACE pt_warnings)
target_include_directories(pt_options INTERFACE ${PROJECT_SOURCE_DIR})

# Sanitizers apply to the whole build (libraries, tests and programs alike).
if(PT_SANITIZE)
  add_compile_options(-fsanitize=${PT_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${PT_SANITIZE})
  if(PT_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# Hardening, as Debian builds its packages (dpkg-buildflags with
# hardening=+all): fortified libc calls, stack canaries, stack clash probes,
# control-flow protection (x86-64: CET's endbr64 and shadow stack marks;
# aarch64: pointer authentication and BTI), position-independent programs,
# and a read-only GOT resolved at load time (relro, bindnow). The whole build
# takes it, libraries, tests and programs alike, so the tests exercise the
# code as shipped. The sanitizer and fuzz builds leave it off: their own
# instrumentation replaces it and _FORTIFY_SOURCE would hide faults from it.
# The tracing core takes every flag too: one worker renders as fast with them
# as without (alternated runs, the median within 0.5 %), its kernels calling
# no libc and paying only the stack canary checks of a few of its functions.
if(PT_HARDENING)
  # _FORTIFY_SOURCE works only with the optimiser on (glibc warns otherwise).
  # Level 3 also checks the calls whose room left in the buffer is known only
  # at run time, as the X11 connection's recv into a fixed buffer at a
  # moving offset: level 2 leaves every read, recv and poll of the
  # interactive program unchecked.
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=3>
    -fstack-protector-strong -fstack-clash-protection)
  # By the target's processor, not the build machine's, so a cross build
  # gets its own kind of branch protection.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    add_compile_options(-fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    add_compile_options(-mbranch-protection=standard)
  endif()
  # -fPIE rather than CMake's position-independent code, which compiles the
  # static libraries with -fPIC: every library here ends up in a program,
  # and -fPIC would make their global functions interposable, which stops
  # the compiler inlining them into each other.
  add_compile_options(-fPIE)
  add_link_options(-pie -Wl,-z,relro,-z,now)
endif()

# pt_library(name SOURCES ... [LIBS ...]): one library target per layer.
function(pt_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC pt_options ${ARG_LIBS})
endfunction()
