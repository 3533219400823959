// The options of the machine check and the benchmark:
//   pathtracer-render --verify [PRESET] [--duration SECONDS]
//   pathtracer-render --benchmark [PRESET] [--runs N] [--json FILE|-] [--duration SECONDS]
// PRESET is a known answer's name (render/headless/known_answers.hpp); it is
// the argument after --verify or --benchmark when that does not begin with
// '-'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "src/support/error.hpp"

struct ArgumentFault;

enum class MachineMode : std::uint8_t { none, verify, benchmark };

struct MachineOptions {
    MachineMode mode = MachineMode::none;
    std::string_view modeOption;        // "--verify" or "--benchmark", as typed
    std::string_view preset;            // empty: the mode's own (quick, standard)
    std::uint64_t runs = 3;             // --runs: measured runs of each mode
    std::uint64_t durationSeconds = 0;  // --duration: a soak of that length; 0: none
    std::string_view json;              // --json: the record's file, "-" for standard output
    std::string_view benchmarkOnly;     // the last of --runs and --json given, if any
    bool durationGiven = false;
};

// The exit status of a machine check or benchmark that found an image
// wrong, a run hung or crashed: a fault of the machine, not of the command
// line (status 1).
inline constexpr int kWrongImageStatus = 3;

// Takes args[i] when it is one of the options above (and its value, moving
// i past it); none when it is not one. Errors: MissingValue, the number
// errors of parseNumber, ZeroRuns for --runs 0, UnknownPreset, TwoModes for
// both modes.
std::optional<Result<void>> scanMachineOption(std::span<const char* const> args, std::size_t& i,
                                              MachineOptions& o, ArgumentFault& fault);

// The checks of the complete line: OptionWithoutMode for --runs, --json or
// --duration without their mode (--runs and --json belong to --benchmark
// alone).
Result<void> checkMachineOptions(const MachineOptions& o, ArgumentFault& fault);
