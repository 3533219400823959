// Presentation by differences of a noise canvas (every pixel its own run)
// to a socket that a thread drains: runs per second and send system calls
// per run. Each iteration presents a fresh frame whole (no time budget).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/support/diag.hpp"
#include "src/window/adapters/rx11.hpp"

namespace {

std::vector<Pixel> noise(std::size_t count, std::uint32_t seed) {
    std::vector<Pixel> pixels(count);
    std::uint32_t s = seed;
    for (auto& p : pixels) {
        s = s * 1664525u + 1013904223u;
        p = 0xFF000000u | (s >> 8);
    }
    return pixels;
}

void BM_PresentNoise(benchmark::State& state) {
    const auto width = static_cast<std::uint16_t>(state.range(0));
    const auto height = static_cast<std::uint16_t>(state.range(1));
    const std::size_t count = std::size_t{width} * height;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread drain([peer = fds[1]] {
        std::vector<std::uint8_t> buf(1 << 16);
        while (::recv(peer, buf.data(), buf.size(), 0) > 0) {
        }
        ::close(peer);
    });
    rx11::Connection connection{};
    connection.conn.stream = fds[0];
    rx11::Window window{&connection, 0x00400001, 0x00400002};
    window.budget_nanos = ~std::uint64_t{0};
    // Two frames that differ in every pixel, presented in turn.
    const std::vector<Pixel> frames[2] = {noise(count, 1), noise(count, 2)};
    std::vector<Pixel> delta(count, 0);
    // The statistics line of every presentation is not what is measured.
    const int saved = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::uint64_t runs = 0;
    const std::uint64_t sendsBefore = connection.conn.sends;
    std::size_t frame = 0;
    for (auto _ : state) {
        const auto r = window.presentCanvasWithDeltaU32BGRA(width, height, frames[frame], delta);
        if (!r) {
            state.SkipWithError("presentation failed");
            break;
        }
        frame ^= 1;
        runs += count;
    }
    ::dup2(saved, 2);
    ::close(saved);
    ::close(null);
    const double sends = static_cast<double>(connection.conn.sends - sendsBefore);
    connection.conn.deinit();
    drain.join();
    state.counters["runs_per_s"] =
        benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kIsRate);
    state.counters["sends_per_run"] = runs == 0 ? 0.0 : sends / static_cast<double>(runs);
}
BENCHMARK(BM_PresentNoise)
    ->Args({256, 256})
    ->Args({1000, 700})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
