// Records any client on the display may send our windows, and what the
// program does with them: the X11 adapter's translation into an event
// (rx11::eventDataFrom), its answer to a window manager's ping
// (rx11::pingAnswer), the window table's following of the server's reports
// (rx11::WindowTable::follow), and the main loop's steps for a reported
// size, which refuse a size that could not be presented and otherwise
// reallocate and clear both canvases.
//
// Whatever other clients send, a synthetic report never gives a window a
// size other than the one the server last reported for it (or, before the
// server reported any, the one it was created with), and the canvases never
// get a size that neither the server reported nor one of our windows was
// created with, and so are never larger than the largest of those.
//
// Input: one byte, the number of our windows (mod 17), each window's id and
// the size it was created with (width, then height, two bytes each), the
// atoms WM_PROTOCOLS, WM_DELETE_WINDOW and _NET_WM_PING and the root window,
// all little-endian, then 32-byte records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>

#include "src/canvas/canvas.hpp"
#include "src/index.hpp"
#include "src/window/adapters/rx11.hpp"

namespace {

// Serves new/delete up to a bound, as a machine with that much memory would;
// a larger block is refused like any failed allocation.
class BoundedResource : public std::pmr::memory_resource {
public:
    static constexpr std::size_t kBound = std::size_t{1} << 20;

private:
    void* do_allocate(std::size_t bytes, std::size_t align) override {
        if (bytes > kBound) throw std::bad_alloc();
        return std::pmr::new_delete_resource()->allocate(bytes, align);
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
        std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }
};

struct Reader {
    const std::uint8_t* data;
    std::size_t size;

    std::uint32_t word() {
        std::uint8_t b[4] = {};
        for (auto& x : b) {
            if (size > 0) x = *data++, --size;
        }
        return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
               std::uint32_t{b[3]} << 24;
    }
    Size sizeWords() {
        const std::uint32_t w = word();
        return Size{static_cast<std::uint16_t>(w & 0xFFFF), static_cast<std::uint16_t>(w >> 16)};
    }
};

// The sizes our windows were created with and those the server reported:
// the largest of them all, and the last for each window.
struct SizesHad {
    std::uint32_t widest = 0;
    std::uint32_t tallest = 0;
    std::uint64_t most_pixels = 0;

    void add(Size size) {
        widest = std::max<std::uint32_t>(widest, size.width);
        tallest = std::max<std::uint32_t>(tallest, size.height);
        most_pixels = std::max(most_pixels, std::uint64_t{size.width} * size.height);
    }
    // The server's last report for each window; the created size until one.
    std::map<std::uint32_t, std::uint32_t> last;
    void created(std::uint32_t window, Size size) {
        add(size);
        last.try_emplace(window, key(size));
    }
    void reported(std::uint32_t window, Size size) {
        add(size);
        last[window] = key(size);
    }
    bool isLast(std::uint32_t window, Size size) const {
        const auto it = last.find(window);
        return it != last.end() && it->second == key(size);
    }
    static std::uint32_t key(Size size) { return std::uint32_t{size.height} << 16 | size.width; }
};

template <class T>
T fieldAt(const void* record, std::size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const unsigned char*>(record) + offset, sizeof v);
    return v;
}

// The main loop's steps for a reported size, on its two canvases: nothing
// for the size it has; a size that cannot be presented is a fatal stop
// before anything is allocated; otherwise both canvases get the new size
// and are cleared (reallocateCanvasPair), or the loop ends with the error.
void resizeCanvases(Canvas& canvas, Canvas& delta, Size size) {
    if (canvas.width == size.width && canvas.height == size.height) return;
    const bool presentable =
        size.width <= rx11::maxPresentableSide && size.height <= rx11::maxPresentableSide;
    if (isPresentableSize(size.width, size.height) != presentable) __builtin_trap();
    if (!presentable) return;
    constexpr Pixel kUnshown = 0x00FFFFFF;
    const std::uint64_t pixels = std::uint64_t{size.width} * size.height;
    if (const auto r = reallocateCanvasPair(canvas, delta, size, kUnshown); !r) {
        // Only what the allocator could not give is refused.
        if (r.error() != Error::OutOfMemory) __builtin_trap();
        if (pixels * sizeof(Pixel) <= BoundedResource::kBound) __builtin_trap();
        return;
    }
    if (canvas.width != size.width || canvas.height != size.height) __builtin_trap();
    if (canvas.pixels.size() != pixels || delta.pixels.size() != pixels) __builtin_trap();
    for (std::uint64_t i = 0; i < pixels; i += 4099) {
        if (canvas.pixels[i] != 0 || delta.pixels[i] != kUnshown) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Reader in{data + 1, size - 1};
    rx11::WindowTable table;
    SizesHad sizes;
    for (std::size_t i = 0; i < data[0] % (rx11::maxWindows + 1); ++i) {
        const std::uint32_t id = in.word();
        const Size created = in.sizeWords();
        // The server never gives two windows one id.
        if (sizes.last.contains(id)) continue;
        table.add(id, created);
        sizes.created(id, created);
    }
    rx11::EventContext context;
    context.wm_protocols = in.word();
    context.wm_delete_window = in.word();
    context.net_wm_ping = in.word();
    const std::uint32_t root = in.word();

    BoundedResource memory;
    Canvas canvas = Canvas::initAllocEmpty(memory);
    Canvas delta = Canvas::initAllocEmpty(memory);
    for (; in.size >= sizeof(x11::Response); in.data += 32, in.size -= 32) {
        x11::Response record{};
        std::memcpy(&record, in.data, sizeof record);
        const std::uint8_t code = in.data[0];
        const bool synthetic = (code & 0x80) != 0;
        const int kind = code & 0x7F;

        // As the connection reads a record: translated with the windows as
        // they are, then the table follows it (below).
        context.windows = table.live();
        const auto event = rx11::eventDataFrom(record, context);
        const auto asEvent = x11::isEvent(record);
        if (!asEvent && event) __builtin_trap();  // errors and replies report nothing
        const std::uint32_t named = fieldAt<std::uint32_t>(in.data, 8);
        const bool ours = context.owns(named);
        const Size reported{fieldAt<std::uint16_t>(in.data, 20),
                            fieldAt<std::uint16_t>(in.data, 22)};
        if (asEvent && !synthetic && kind == 22) {
            if (ours) {
                sizes.reported(named, reported);
            } else {
                sizes.add(reported);
            }
        }

        // The ping's answer: the same message, unmarked, naming the root.
        std::optional<x11::Event> answer;
        if (asEvent) answer = rx11::pingAnswer(*asEvent, context, root);
        if (answer) {
            if (kind != 33 || in.data[1] != 32) __builtin_trap();
            if (!context.owns(fieldAt<std::uint32_t>(in.data, 4))) __builtin_trap();
            if (fieldAt<std::uint32_t>(in.data, 8) != context.wm_protocols ||
                fieldAt<std::uint32_t>(in.data, 12) != context.net_wm_ping) {
                __builtin_trap();
            }
            unsigned char expected[32];
            std::memcpy(expected, in.data, 32);
            expected[0] = 33;
            std::memcpy(expected + 4, &root, 4);
            if (std::memcmp(&*answer, expected, 32) != 0) __builtin_trap();
            // Answered, it reports nothing, unless the two protocols share an atom.
            if (event && context.wm_delete_window != context.net_wm_ping) __builtin_trap();
        }
        if (asEvent) table.follow(*asEvent);
        if (!event) continue;

        // Another client may only report a size or close the window.
        if (synthetic && event->tag != Event::resize && event->tag != Event::closewindow) {
            __builtin_trap();
        }
        switch (event->tag) {
            case Event::resize: {
                if (kind != 22) __builtin_trap();
                // Another client's report names one of our windows and the
                // size the server last reported for it.
                if (synthetic && (!ours || !sizes.isLast(named, reported))) {
                    __builtin_trap();
                }
                if (event->payload.size.width != reported.width ||
                    event->payload.size.height != reported.height) {
                    __builtin_trap();
                }
                resizeCanvases(canvas, delta, event->payload.size);
                if (canvas.width > sizes.widest || canvas.height > sizes.tallest ||
                    std::uint64_t{canvas.width} * canvas.height > sizes.most_pixels) {
                    __builtin_trap();
                }
                break;
            }
            case Event::closewindow:
                if (kind == 17) {  // DestroyNotify: one of ours
                    if (!ours) __builtin_trap();
                } else if (kind != 33 || context.wm_delete_window == 0 ||
                           fieldAt<std::uint32_t>(in.data, 12) != context.wm_delete_window) {
                    __builtin_trap();
                }
                break;
            default: break;
        }
    }
    canvas.deinit();
    delta.deinit();
    return 0;
}
