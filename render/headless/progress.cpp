/*
 * Builds the renderer's progress and summary lines as diag::Line values and returns them; nothing
 * here writes them out. The functions share no state: each takes counts and elapsed nanoseconds,
 * adds integers with the line's own num and floating-point figures through appendf. A rate or time
 * left that would divide by zero becomes a question mark.
 */
#include "render/headless/progress.hpp"

#include <cstdarg>
#include <cstdio>

namespace {

double seconds(std::int64_t nanos) { return static_cast<double>(nanos) / 1e9; }

// Appends printf-formatted text; diag::Line itself only knows integers.
[[gnu::format(printf, 2, 3)]] diag::Line& appendf(diag::Line& line, const char* format, ...) {
    char buf[64];
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs, not what it stored, so a longer piece is
    // cut to the 63 characters that fit before the terminator.
    if (n > 0)
        line.bytes(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n)
                                                                 : sizeof buf - 1);
    return line;
}

// "rows 100 to 199", "row 5": the half-open span [from, to) as people count.
diag::Line& span(diag::Line& line, std::string_view what, std::uint64_t from, std::uint64_t to) {
    // The end is exclusive, so [100, 200) prints as 100 to 199; an empty span would print a last
    // number below the first.
    line.text(what);
    if (to - from == 1) return line.text(" ").num(from);
    return line.text("s ").num(from).text(" to ").num(to - 1);
}

}  // namespace

diag::Line progressLine(std::uint64_t tilesDone, std::uint64_t tilesTotal,
                        std::int64_t elapsedNanos) {
    diag::Line line;
    line.text("tiles ").num(tilesDone).text("/").num(tilesTotal);
    const double fraction =
        tilesTotal == 0 ? 1.0 : static_cast<double>(tilesDone) / static_cast<double>(tilesTotal);
    appendf(line, "  %.1f%%  elapsed %.1f s", fraction * 100.0, seconds(elapsedNanos));
    if (tilesDone == 0) return line.text("  left ?");
    // For example, 40 of 100 tiles in 10 s leave 10 * 60 / 40 = 15 s.
    const double left = seconds(elapsedNanos) * static_cast<double>(tilesTotal - tilesDone) /
                        static_cast<double>(tilesDone);
    return appendf(line, "  left %.1f s", left);
}

diag::Line progressLogLine(std::uint64_t tilesDone, std::uint64_t tilesTotal,
                           std::uint64_t tilesAtStart, double pathsPerTile,
                           std::int64_t elapsedNanos) {
    diag::Line line;
    const double fraction =
        tilesTotal == 0 ? 1.0 : static_cast<double>(tilesDone) / static_cast<double>(tilesTotal);
    appendf(line, "pathtracer-render: progress %.1f%% tiles ", fraction * 100.0);
    line.num(tilesDone).text("/").num(tilesTotal);
    // Tiles from a checkpoint count in the percentage but not in the rate. With 50 at the start,
    // 60 of 100 done and 20 s elapsed, 10 are this run's own and 20 * 40 / 10 = 80 s are left. The
    // comparison keeps the unsigned difference from wrapping.
    const std::uint64_t own = tilesDone > tilesAtStart ? tilesDone - tilesAtStart : 0;
    const double secs = seconds(elapsedNanos);
    if (own == 0 || secs <= 0.0) return line.text(" paths/s ? left ?");
    appendf(line, " paths/s %.0f", static_cast<double>(own) * pathsPerTile / secs);
    const double left =
        secs * static_cast<double>(tilesTotal - tilesDone) / static_cast<double>(own);
    return appendf(line, " left %.1f s", left);
}

diag::Line summaryLine(const PixelRegion& part, std::uint64_t imageWidth, std::uint64_t imageHeight,
                       std::uint64_t samples, std::uint64_t threads, std::uint64_t threadsAsked,
                       std::string_view kernel, std::int64_t elapsedNanos, double ownShare) {
    diag::Line line;
    const bool whole =
        part.x0 == 0 && part.y0 == 0 && part.x1 == imageWidth && part.y1 == imageHeight;
    if (!whole) {
        // Columns are named only for a part narrower than the image, rows for every part, even one
        // of full height.
        if (part.x0 != 0 || part.x1 != imageWidth)
            span(line, "column", part.x0, part.x1).text(", ");
        span(line, "row", part.y0, part.y1).text(" of ");
    }
    line.num(imageWidth).text("x").num(imageHeight).text(", ").num(samples).text(" samples, ");
    line.num(threads).text(threads == 1 ? " thread" : " threads");
    if (threadsAsked != threads) line.text(" (").num(threadsAsked).text(" asked)");
    line.text(", ");
    line.text("kernel ").text(kernel).text(": ");
    const double secs = seconds(elapsedNanos);
    // Each factor becomes a double before multiplying, so a large product cannot wrap as integers
    // would; an ownShare of 0.5 halves the paths and so the rate.
    const double paths = static_cast<double>(part.x1 - part.x0) *
                         static_cast<double>(part.y1 - part.y0) * static_cast<double>(samples) *
                         ownShare;
    appendf(line, "%.3f s, ", secs);
    if (secs <= 0.0) return line.text("? camera paths/s");
    return appendf(line, "%.0f camera paths/s", paths / secs);
}
