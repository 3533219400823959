# Writes the C++ source that defines sceneIcon() from binary PPM (P6) images
# of the scene: for each one its width, its height, then one opaque
# 0xFFRRGGBB word per pixel.
#
#   cmake -DOUTPUT=file.cpp "-DIMAGES=a.ppm;b.ppm" -P embed_icon.cmake
cmake_minimum_required(VERSION 3.25)

set(words "")
foreach(image IN LISTS IMAGES)
  file(READ "${image}" hex HEX)
  # The header: "P6", width, height and 255, each ended by one whitespace
  # byte; the pixels follow as red, green, blue bytes.
  if(NOT hex MATCHES "^5036[0-9a-f][0-9a-f](([3][0-9])+)[0-9a-f][0-9a-f](([3][0-9])+)[0-9a-f][0-9a-f]323535[0-9a-f][0-9a-f]")
    message(FATAL_ERROR "${image}: not a binary PPM image with 255 levels")
  endif()
  string(LENGTH "${CMAKE_MATCH_0}" header_digits)
  set(width_digits "${CMAKE_MATCH_1}")
  set(height_digits "${CMAKE_MATCH_3}")
  string(REGEX REPLACE "3([0-9])" "\\1" width "${width_digits}")
  string(REGEX REPLACE "3([0-9])" "\\1" height "${height_digits}")
  string(SUBSTRING "${hex}" ${header_digits} -1 pixels)
  string(LENGTH "${pixels}" pixel_digits)
  math(EXPR expected "${width} * ${height} * 6")
  if(NOT pixel_digits EQUAL expected)
    message(FATAL_ERROR "${image}: ${width}x${height} needs ${expected} hex digits, has ${pixel_digits}")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "0xFF\\1u,\n" pixels "${pixels}")
  string(APPEND words "${width}u, ${height}u,\n${pixels}")
endforeach()

file(WRITE "${OUTPUT}.new" "// Generated from the rendered icon images; do not edit.
#include \"app/scene_icon.hpp\"

namespace {
constexpr std::uint32_t kSceneIcon[] = {
${words}};
}  // namespace

std::span<const std::uint32_t> sceneIcon() { return kSceneIcon; }
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
