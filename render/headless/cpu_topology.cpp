/*
 * Gathers facts about the processor from the affinity mask, sysfs and /proc/cpuinfo. File text
 * goes through readSmallFile into fixed buffers, and an unreadable file becomes an empty string,
 * so a missing fact ends as an empty field or kUnknownTopology, not as an error. Only allowedCpus
 * reports failure, when the mask cannot be had; processorCount then falls back to the standard
 * library's count. thisProcessor fills a static buffer, so two threads must not call it at once.
 */
#include "render/headless/cpu_topology.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "app/config.hpp"
#include "src/support/diag.hpp"
#include "tracer/kernel_choice.hpp"

namespace {

// The start of a small file, NUL-terminated; empty when it cannot be read.
template <std::size_t N>
void readSmallFile(const char* path, char (&buf)[N]) {
    buf[0] = '\0';
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::size_t filled = 0;
    // One read may return less than asked for, so this goes on until end of file, an error or a
    // full buffer. The last byte is kept for the terminator: a longer file is cut at N - 1 bytes.
    while (filled + 1 < N) {
        const ssize_t n = read(fd, buf + filled, N - 1 - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    buf[filled] = '\0';
    close(fd);
}

std::int64_t topologyValue(unsigned cpu, const char* file) {
    char path[96];
    diag::Line p;
    p.text("/sys/devices/system/cpu/cpu").num(std::uint64_t{cpu}).text("/topology/").text(file);
    const std::size_t n = std::min(p.len, sizeof path - 1);
    std::memcpy(path, p.buf, n);
    path[n] = '\0';
    char text[32];
    readSmallFile(path, text);
    std::string_view value(text);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    const auto parsed = parseNumber(value);
    return parsed && *parsed <= 0x7FFFFFFF ? static_cast<std::int64_t>(*parsed) : kUnknownTopology;
}

// The value of the first "key<spaces/tabs>: value" line of /proc/cpuinfo.
template <std::size_t N>
void cpuinfoField(std::string_view info, std::string_view key, char (&out)[N]) {
    out[0] = '\0';
    std::size_t at = 0;
    while (at < info.size()) {
        // A last line without a newline ends at info.size(); `at` then passes the end and the loop
        // stops.
        const std::size_t end = std::min(info.find('\n', at), info.size());
        const std::string_view line = info.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(key)) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(key.size(), colon - key.size());
        // Only blanks may stand between key and colon. With the key "model", the line "model name
        // : X" leaves " name " here and is passed over.
        if (name.find_first_not_of(" \t") != std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        const std::size_t n = std::min(value.size(), N - 1);
        std::memcpy(out, value.data(), n);
        out[n] = '\0';
        return;
    }
}

}  // namespace

Result<std::size_t> allowedCpus(std::span<LogicalCpu> out) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::unexpected(errorFromErrno(errno));
    std::size_t count = 0;
    for (unsigned cpu = 0; cpu < CPU_SETSIZE && count < out.size(); ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        out[count++] = LogicalCpu{.number = cpu,
                                  .core = topologyValue(cpu, "core_id"),
                                  .package = topologyValue(cpu, "physical_package_id")};
    }
    return count;
}

ProcessorInfo thisProcessor() {
    ProcessorInfo p;
    static char info[16384];
    readSmallFile("/proc/cpuinfo", info);
    cpuinfoField(info, "vendor_id", p.vendor);
    if (p.vendor[0] == '\0') cpuinfoField(info, "CPU implementer", p.vendor);
    cpuinfoField(info, "model name", p.modelName);
    const tracer::CpuIdentity cpu = tracer::thisCpu();
    p.family = cpu.family;
    p.model = cpu.model;
    p.logicalCpus = processorCount();
    return p;
}

std::uint64_t processorCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<std::uint64_t>(CPU_COUNT(&set));
    }
    // hardware_concurrency may return 0 when it cannot tell, hence the floor of 1.
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}
