#include "tests/e2e/program_on_xvfb.hpp"

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <thread>

#include <gmock/gmock.h>

namespace e2e {

using std::chrono::milliseconds;
using testing::HasSubstr;
using testing::Not;

bool containsMatch(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

bool waitUntilIdle(Process& program, milliseconds bound) {
    long last = program.cpuTicks();
    int stableRounds = 0;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // A process that has ended uses no CPU either: it is checked for first.
    while (std::chrono::steady_clock::now() < deadline && program.running()) {
        std::this_thread::sleep_for(milliseconds(250));
        const long now = program.cpuTicks();
        stableRounds = now == last ? stableRounds + 1 : 0;
        last = now;
        if (stableRounds >= 8) return true;
    }
    return false;
}

void expectCleanExit(Process& program, milliseconds bound) {
    const ExitStatus status = program.wait(bound);
    const std::string err = program.stderrText();
    EXPECT_TRUE(status.exited) << "signal " << status.signal << "\n" << err;
    EXPECT_EQ(status.code, 0) << err;
    EXPECT_THAT(err, Not(HasSubstr("panic"))) << err;
}

bool sameImage(const Image& a, const Image& b) {
    return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

std::vector<double> blockMeans(const Image& image, std::uint32_t side) {
    std::vector<double> means;
    for (std::uint32_t by = 0; by + side <= image.height; by += side) {
        for (std::uint32_t bx = 0; bx + side <= image.width; bx += side) {
            double sum = 0;
            for (std::uint32_t y = by; y < by + side; ++y) {
                for (std::uint32_t x = bx; x < bx + side; ++x) {
                    sum += image.pixels[std::size_t{y} * image.width + x] & 0xFF;
                }
            }
            means.push_back(sum / (side * side));
        }
    }
    return means;
}

void ProgramOnXvfb::SetUp() {
    server = XvfbServer::start(tcp_);
    ASSERT_NE(server, nullptr);
}

std::unique_ptr<Process> ProgramOnXvfb::startProgram(std::vector<std::string> args) {
    return startProgram(std::move(args), server->env());
}

std::unique_ptr<Process> ProgramOnXvfb::startProgram(std::vector<std::string> args,
                                                     const Env& env) {
    args.insert(args.begin(), PT_PATHTRACER);
    return std::make_unique<Process>(args, env);
}

std::uint32_t ProgramOnXvfb::window() {
    const std::uint32_t id = findWindow(server->env(), "Pathtracer");
    EXPECT_NE(id, 0u) << "no window named Pathtracer appeared";
    return id;
}

void ProgramOnXvfb::xdotool(const std::vector<std::string>& chain) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), chain.begin(), chain.end());
    runOutput(argv, server->env());
}

void ProgramOnXvfb::resize(std::uint32_t id, int width, int height) {
    xdotool({"windowsize", std::to_string(id), std::to_string(width), std::to_string(height)});
}

void ProgramOnXvfb::pressEscape() { xdotool({"mousemove", "10", "10", "key", "Escape"}); }

Image ProgramOnXvfb::waitForWindow(std::uint32_t id, const std::function<bool(const Image&)>& done,
                                   milliseconds bound) {
    Image seen;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        seen = readWindow(server->env(), id);
        if (done(seen)) break;
        std::this_thread::sleep_for(milliseconds(200));
    }
    return seen;
}

Image ProgramOnXvfb::waitForImage(std::uint32_t id, const Image& want, milliseconds bound) {
    return waitForWindow(
        id, [&](const Image& seen) { return sameImage(seen, want); }, bound);
}

Image ProgramOnXvfb::headless(int width, int height, int samples, int threads) {
    const std::string path = tempPath(".ppm");
    runOutput({PT_RENDER, "--threads", std::to_string(threads), "--samples",
               std::to_string(samples), "--width", std::to_string(width), "--height",
               std::to_string(height), "--output", path});
    Image img = readPpm(path);
    std::remove(path.c_str());
    return img;
}

std::string ProgramOnXvfb::tempPath(const std::string& suffix) {
    return "/tmp/pt-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + suffix;
}

}  // namespace e2e
