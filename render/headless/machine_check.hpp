// The machine check (--verify) and the benchmark (--benchmark): renders
// whose images are compared with the known answers, each in a child process
// (render/headless/isolated_run.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "render/headless/machine_options.hpp"
#include "src/canvas/canvas.hpp"
#include "tracer/kernel_choice.hpp"

// Runs the mode the options name and returns the program's exit status: 0
// when every image was right, kWrongImageStatus when any was wrong or a run
// hung, crashed or failed, 1 when the harness itself could not work (its
// error on standard error).
// `kernel` is the one the program runs with (the rule's, or PATHTRACER_KERNEL's
// when `forced`): the benchmark's, and with `forced` the only one the check
// runs.
int runMachineMode(const MachineOptions& options, tracer::Kernel kernel, bool forced);

// The first pixel where two images of the same size differ, row by row.
struct PixelPlace {
    std::uint64_t x;
    std::uint64_t y;
};
std::optional<PixelPlace> firstDifference(std::span<const Pixel> a, std::span<const Pixel> b,
                                          std::uint64_t width);
