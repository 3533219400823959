/*
 * Reads the command-line options of the machine check and the benchmark. scanMachineOption takes
 * one argument at a time, moves the index past any value it uses, and returns nullopt for an
 * option that is not its own. Options may precede their mode, so the scan only notes them;
 * checkMachineOptions must run after the last argument to judge the combination.
 */
#include "render/headless/machine_options.hpp"

#include "app/config.hpp"
#include "render/headless/known_answers.hpp"
#include "render/headless/options.hpp"

namespace {

std::optional<Result<void>> offends(ArgumentFault& fault, Error e, std::string_view option,
                                    std::string_view argument) {
    fault = ArgumentFault{.option = option, .argument = argument};
    return std::unexpected(e);
}

}  // namespace

std::optional<Result<void>> scanMachineOption(std::span<const char* const> args, std::size_t& i,
                                              MachineOptions& o, ArgumentFault& fault) {
    const std::string_view arg = args[i];
    if (arg == "--verify" || arg == "--benchmark") {
        const MachineMode mode = arg == "--verify" ? MachineMode::verify : MachineMode::benchmark;
        // Repeating the same mode is accepted; only the two different ones clash.
        if (o.mode != MachineMode::none && o.mode != mode) {
            return offends(fault, Error::TwoModes, arg, o.modeOption);
        }
        o.mode = mode;
        o.modeOption = arg;
        // The preset's name is optional: `--verify quick` uses two arguments, while in `--verify
        // --duration` the dash leaves the second for the next call.
        if (i + 1 < args.size() && !std::string_view(args[i + 1]).starts_with("-")) {
            const std::string_view name = args[++i];
            if (!presetNamed(name)) return offends(fault, Error::UnknownPreset, arg, name);
            o.preset = name;
        }
        return Result<void>{};
    }
    if (arg != "--runs" && arg != "--json" && arg != "--duration") return std::nullopt;
    if (i + 1 == args.size()) return offends(fault, Error::MissingValue, arg, {});
    const std::string_view value = args[++i];
    if (arg == "--json") {
        // Remembers the latest such option, enough for checkMachineOptions to name one in its
        // error.
        o.benchmarkOnly = arg;
        o.json = value;
        return Result<void>{};
    }
    const auto parsed = parseNumber(value);
    if (!parsed) return offends(fault, parsed.error(), arg, value);
    if (arg == "--runs") {
        if (*parsed == 0) return offends(fault, Error::ZeroRuns, arg, value);
        o.runs = *parsed;
        o.benchmarkOnly = arg;
    } else {
        o.durationSeconds = *parsed;
        // Kept apart from the number, so that a duration of 0 still counts as given.
        o.durationGiven = true;
    }
    return Result<void>{};
}

Result<void> checkMachineOptions(const MachineOptions& o, ArgumentFault& fault) {
    const auto offends = [&](std::string_view option) {
        fault = ArgumentFault{.option = option, .argument = {}};
        return std::unexpected(Error::OptionWithoutMode);
    };
    if (!o.benchmarkOnly.empty() && o.mode != MachineMode::benchmark) {
        return offends(o.benchmarkOnly);
    }
    if (o.durationGiven && o.mode == MachineMode::none) return offends("--duration");
    return {};
}
