// What the machine check and the benchmark share besides the child runs.
#pragma once

#include <string_view>

#include "render/headless/machine_options.hpp"
#include "src/support/error.hpp"
#include "tracer/kernel_choice.hpp"

// "pathtracer-render: error: Name: what" on standard error; returns 1, the
// status of an error that is not the machine's.
int reportHarnessError(Error error, std::string_view what);

// The benchmark (render/headless/benchmark.cpp); its exit status.
int runBenchmark(const MachineOptions& options, tracer::Kernel kernel);
