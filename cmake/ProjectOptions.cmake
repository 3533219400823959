# Project-wide compile settings, shared by every target through pt_options.

# Warnings: every target links this, so the whole tree builds warning-clean.
add_library(pt_warnings INTERFACE)
target_compile_options(pt_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
  -Wno-sign-conversion -Wdouble-promotion -Wold-style-cast -Wimplicit-fallthrough -Wformat=2)
# Not -Wnull-dereference: GCC 12 reports it inside libstdc++ (istreambuf_iterator,
# std::copy) once those are inlined into the tests.
# Off in the sanitizer presets: instrumented, GCC 12 reports -Wmaybe-uninitialized
# inside libstdc++'s std::regex, where nothing is uninitialised.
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

# pt_library(name SOURCES ... [LIBS ...]): one library target per layer.
function(pt_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC pt_options ${ARG_LIBS})
endfunction()
