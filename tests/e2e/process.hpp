// Child processes for end-to-end tests: start a program with extra
// environment, capture its standard error, wait for it with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct ExitStatus {
    bool exited = false;  // ended through exit()
    int code = -1;        // exit status when exited
    int signal = 0;       // terminating signal otherwise
};

class Process {
public:
    // Starts `argv` with the current environment changed by `env` (a value of
    // std::nullopt removes the variable). Standard output is discarded,
    // standard error goes to a temporary file read by stderrText().
    Process(std::vector<std::string> argv,
            const std::map<std::string, std::optional<std::string>>& env = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits until the process ends; kills it (SIGKILL) when the deadline passes.
    ExitStatus wait(std::chrono::milliseconds timeout);
    std::string stderrText() const;
    // User plus system CPU time used so far, in clock ticks (from /proc).
    long cpuTicks() const;
    // A memory figure of /proc/PID/status in KiB: "VmRSS" (resident now),
    // "VmHWM" (the most ever resident); -1 when it cannot be read.
    long memoryKiB(const std::string& field) const;

private:
    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    std::string stderrPath_;
};

struct CommandResult {
    int code = -1;  // exit status, -1 when it could not start or was signalled
    std::string out;
};

// Runs a command to completion and returns its status and standard output
// (standard error is dropped).
CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env = {});

// As runCommand, and fails the current test unless the command exits with 0.
std::string runOutput(const std::vector<std::string>& argv,
                      const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace e2e
