/*
 * Children are started with posix_spawnp on the test's own environment with changes merged in, and
 * captured output goes to files in /tmp, not pipes, so a child cannot block on an unread pipe. A
 * Process runs beside the test: running() polls and keeps the exit status once the child is
 * reaped, and wait() and the destructor build on that. runCommand() blocks without a deadline
 * until its child ends, then reads the output back.
 */
#include "tests/e2e/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace e2e {
namespace {

// The map holds each name once and puts the result in name order. With PATH=/bin inherited and the
// changes PATH to nullopt and DISPLAY to ":5", PATH is gone and DISPLAY=:5 is present.
std::vector<std::string> mergedEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        // The first '=' splits the entry, so A=b=c gives the name A and the value b=c; an entry
        // without one is dropped.
        const auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value) vars[name] = *value;
        else vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

// The result points into `strings`, which must outlive it and stay unchanged until the spawn is
// done. The final null marks the end of the array for posix_spawnp.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

ExitStatus decode(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) {
        s.exited = true;
        s.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        s.signal = WTERMSIG(raw);
    }
    return s;
}

}  // namespace

Process::Process(std::vector<std::string> argv,
                 const std::map<std::string, std::optional<std::string>>& env) {
    char tmpl[] = "/tmp/pt-e2e-stderr-XXXXXX";
    const int errFd = mkstemp(tmpl);
    if (errFd < 0) throw std::runtime_error("mkstemp failed");
    // mkstemp has replaced the X's in place, so tmpl holds the real name only from here on.
    stderrPath_ = tmpl;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
    auto envStrings = mergedEnvironment(env);
    auto envp = pointers(envStrings);
    auto args = pointers(argv);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(errFd);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Process::~Process() {
    // Asked first because the pid of a reaped child may already belong to another process. After
    // the kill, wait() reaps the child so that no zombie stays.
    if (running()) {
        kill(pid_, SIGKILL);
        wait(std::chrono::milliseconds(5000));
    }
    unlink(stderrPath_.c_str());
}

bool Process::running() {
    if (status_) return false;
    int raw = 0;
    // Returns 0 at once while the child runs; its pid means it has ended and is now reaped, which
    // happens once, hence the stored status.
    const pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) status_ = decode(raw);
    return !status_;
}

ExitStatus Process::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The child is looked at before the clock, so one that has already ended is not reported late
    // even with a timeout of 0. Both ways out of the loop leave status_ set.
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            int raw = 0;
            waitpid(pid_, &raw, 0);
            status_ = decode(raw);
            ADD_FAILURE() << "process " << pid_ << " did not end in time and was killed";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return *status_;
}

std::string Process::stderrText() const {
    std::ifstream in(stderrPath_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

long Process::cpuTicks() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces.
    const auto close = content.rfind(')');
    if (close == std::string::npos) return -1;
    // Skips the parenthesis and the space, so reading starts at field 3, the state: S in "42 (a b)
    // S 1". Fields 14 and 15 are user and system time.
    std::istringstream fields(content.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

long Process::memoryKiB(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    // Lines such as "VmRSS:\t    5120 kB".
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) != 0) continue;
        std::istringstream value(line.substr(field.size() + 1));
        long kib = -1;
        value >> kib;
        return kib;
    }
    return -1;
}

CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env) {
    char tmpl[] = "/tmp/pt-e2e-out-XXXXXX";
    const int outFd = mkstemp(tmpl);
    if (outFd < 0) return {};
    std::vector<std::string> args = argv;
    auto envStrings = mergedEnvironment(env);
    auto envp = pointers(envStrings);
    auto ptrs = pointers(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, ptrs[0], &actions, nullptr, ptrs.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(outFd);
    CommandResult result;
    if (rc == 0) {
        int raw = 0;
        // The output is complete only once the command has ended, so the file is read after this.
        // A command ended by a signal keeps code -1, but its output is still read.
        waitpid(pid, &raw, 0);
        if (WIFEXITED(raw)) result.code = WEXITSTATUS(raw);
        std::ifstream in(tmpl, std::ios::binary);
        result.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    unlink(tmpl);
    return result;
}

std::string runOutput(const std::vector<std::string>& argv,
                      const std::map<std::string, std::optional<std::string>>& env) {
    CommandResult r = runCommand(argv, env);
    EXPECT_EQ(r.code, 0) << "command failed: " << argv[0];
    return r.out;
}

}  // namespace e2e
