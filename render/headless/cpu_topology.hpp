// The logical CPUs this process may run on, where each one sits (its core
// and package, as Linux numbers them in sysfs), and what the processor
// calls itself: what the machine check's lines and the benchmark's record
// name.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "src/support/error.hpp"

// A value sysfs did not give (no topology files, as in some containers).
inline constexpr std::int64_t kUnknownTopology = -1;

struct LogicalCpu {
    unsigned number;       // Linux's CPU number (sched_setaffinity, /sys/devices/system/cpu/cpuN)
    std::int64_t core;     // topology/core_id
    std::int64_t package;  // topology/physical_package_id
};

// Up to `out.size()` CPUs of the process's affinity mask, in increasing
// order; the count filled. Errors from sched_getaffinity.
Result<std::size_t> allowedCpus(std::span<LogicalCpu> out);

// The processor as /proc/cpuinfo and the CPUID instruction describe it.
// Text fields are empty where the system does not say (arm64 has no model
// name line); family and model are CPUID's, 0 on other architectures.
struct ProcessorInfo {
    char vendor[64] = {};
    char modelName[128] = {};
    unsigned family = 0;
    unsigned model = 0;
    std::uint64_t logicalCpus = 0;  // those the process may run on
};

ProcessorInfo thisProcessor();

// The logical CPUs the process may run on (at least 1).
std::uint64_t processorCount();
