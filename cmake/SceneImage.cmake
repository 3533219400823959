# pt_scene_image(OUTPUT file WIDTH w HEIGHT h SAMPLES s)
#
# Renders the built-in scene at build time with the pathtracer-render built
# in this tree, into `file` (a relative path is taken in the current binary
# directory; the extension, .png or .ppm, picks the format). One worker
# thread, so the image is the same on every build. The rule reruns when the
# renderer changes; add `file` to a target's sources or DEPENDS to have it
# made.
#
# PT_SCENE_RENDERER, when set, names a pathtracer-render that runs on the
# build machine to use instead: a cross build takes the native build's, which
# writes the same bytes (the arm64 tests compare them) many times faster than
# its own would under an emulator.
set(PT_SCENE_RENDERER "" CACHE FILEPATH
  "A pathtracer-render of the build machine that renders the build-time images")
function(pt_scene_image)
  cmake_parse_arguments(ARG "" "OUTPUT;WIDTH;HEIGHT;SAMPLES" "" ${ARGN})
  foreach(required OUTPUT WIDTH HEIGHT SAMPLES)
    if(NOT DEFINED ARG_${required})
      message(FATAL_ERROR "pt_scene_image: ${required} is required")
    endif()
  endforeach()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "pt_scene_image: unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  cmake_path(ABSOLUTE_PATH ARG_OUTPUT BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    OUTPUT_VARIABLE output)
  cmake_path(GET output PARENT_PATH dir)
  set(renderer pathtracer-render)
  if(PT_SCENE_RENDERER)
    set(renderer "${PT_SCENE_RENDERER}")
  endif()
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${dir}"
    COMMAND ${renderer} --width ${ARG_WIDTH} --height ${ARG_HEIGHT}
      --samples ${ARG_SAMPLES} --threads 1 --output "${output}"
    DEPENDS ${renderer}
    COMMENT "Rendering the scene at ${ARG_WIDTH}x${ARG_HEIGHT}, ${ARG_SAMPLES} samples"
    VERBATIM)
endfunction()
