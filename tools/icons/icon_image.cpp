#include "tools/icons/icon_image.hpp"

#include <algorithm>
#include <cmath>

namespace {

// One source pixel's share of an output pixel along one axis.
struct Share {
    std::uint32_t index;
    std::uint64_t weight;
};

// The source pixels that output pixel `out` of `to` covers, of `from` along
// the axis, with their weights. In units where a source pixel is `to` long
// and an output pixel `from` long, both are whole numbers: output pixel j
// spans [j * from, (j + 1) * from), source pixel i spans [i * to,
// (i + 1) * to), and the weights are the lengths of the overlaps, which add
// up to `from`.
std::vector<Share> sharesOf(std::uint32_t out, std::uint32_t from, std::uint32_t to) {
    const std::uint64_t begin = std::uint64_t{out} * from;
    const std::uint64_t end = begin + from;
    std::vector<Share> shares;
    for (std::uint64_t i = begin / to; i * to < end; ++i) {
        const std::uint64_t lo = std::max(begin, i * to);
        const std::uint64_t hi = std::min(end, (i + 1) * to);
        shares.push_back({.index = static_cast<std::uint32_t>(i), .weight = hi - lo});
    }
    return shares;
}

std::uint32_t channel(std::uint32_t pixel, int shift) { return (pixel >> shift) & 0xFFu; }

}  // namespace

IconImage renderSceneCrop(const SceneCrop& crop, PixelFn pixel) {
    IconImage image{.width = crop.size, .height = crop.size, .pixels = {}};
    image.pixels.reserve(static_cast<std::size_t>(crop.size) * crop.size);
    for (std::uint32_t y = 0; y < crop.size; ++y) {
        for (std::uint32_t x = 0; x < crop.size; ++x) {
            image.pixels.push_back(pixel(static_cast<std::int32_t>(crop.x + x),
                                         static_cast<std::int32_t>(crop.y + y), crop.frame,
                                         crop.frame));
        }
    }
    return image;
}

IconImage areaDownscale(const IconImage& source, std::uint32_t width, std::uint32_t height) {
    IconImage out{.width = width, .height = height, .pixels = {}};
    out.pixels.reserve(static_cast<std::size_t>(width) * height);
    // The weights of one output pixel add up to source.width * source.height.
    const std::uint64_t total = std::uint64_t{source.width} * source.height;
    if (total == 0) {
        out.pixels.assign(static_cast<std::size_t>(width) * height, 0xFF000000u);
        return out;
    }
    std::vector<std::vector<Share>> columns;
    columns.reserve(width);
    for (std::uint32_t x = 0; x < width; ++x) columns.push_back(sharesOf(x, source.width, width));
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::vector<Share> rows = sharesOf(y, source.height, height);
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint64_t sum[3] = {0, 0, 0};
            for (const Share& row : rows) {
                for (const Share& column : columns[x]) {
                    const std::uint64_t weight = row.weight * column.weight;
                    const std::uint32_t p = source.at(column.index, row.index);
                    sum[0] += weight * channel(p, 16);
                    sum[1] += weight * channel(p, 8);
                    sum[2] += weight * channel(p, 0);
                }
            }
            std::uint32_t pixel = 0xFF000000u;
            for (int c = 0; c < 3; ++c) {
                const auto mean = static_cast<std::uint32_t>((2 * sum[c] + total) / (2 * total));
                pixel |= mean << (16 - 8 * c);
            }
            out.pixels.push_back(pixel);
        }
    }
    return out;
}

std::array<std::uint8_t, 256> toneTable(const ToneCurve& curve) {
    std::array<std::uint8_t, 256> table{};
    const double span = curve.white > curve.black ? curve.white - curve.black : 1;
    for (int level = 0; level < 256; ++level) {
        double t = (level - curve.black) / span;
        t = std::clamp(t, 0.0, 1.0);
        t = t + curve.lift * t * (1.0 - t);
        table[static_cast<std::size_t>(level)] =
            static_cast<std::uint8_t>(std::floor(t * 255.0 + 0.5));
    }
    return table;
}

IconImage applyTone(const IconImage& image, const ToneCurve& curve) {
    const std::array<std::uint8_t, 256> table = toneTable(curve);
    IconImage out = image;
    for (std::uint32_t& p : out.pixels) {
        p = 0xFF000000u | std::uint32_t{table[channel(p, 16)]} << 16 |
            std::uint32_t{table[channel(p, 8)]} << 8 | table[channel(p, 0)];
    }
    return out;
}
