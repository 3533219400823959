/*
 * Starts the path tracer on a test display, drives it and compares what its window shows with
 * images from the headless renderer. A fixture's SetUp must name the display first, because the
 * helpers that start, find, drive or read the window take their environment from it. The id that
 * window() returns is then handed to the calls that resize, poll or inspect that window. Polling
 * helpers return their last reading even when the awaited picture never came, so the verdict stays
 * with the test. The free functions judge exit statuses and turn images or xprop text into plain
 * numbers.
 */
#include "tests/e2e/program_on_xvfb.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "app/scene_icon.hpp"

namespace e2e {

using std::chrono::milliseconds;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

bool containsMatch(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

// Compares CPU tick counts taken 250 ms apart. Eight equal readings in a row, so at least 2 s,
// count as idle, and a single changed tick starts the count again from zero.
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

// Process::wait kills a program that outlives the bound, so a hang shows up here as a signal
// rather than an exit. Standard error is read only after the wait, when the program can add
// nothing more to it.
void expectCleanExit(Process& program, milliseconds bound) {
    const ExitStatus status = program.wait(bound);
    const std::string err = program.stderrText();
    EXPECT_TRUE(status.exited) << "signal " << status.signal << "\n" << err;
    EXPECT_EQ(status.code, 0) << err;
    EXPECT_THAT(err, Not(HasSubstr("panic"))) << err;
}

// Takes a status already waited for. A signalled process keeps the default code of -1, so it fails
// both expectations.
void expectFatalStopStatus(const ExitStatus& status, const std::string& err) {
    EXPECT_TRUE(status.exited) << "signal " << status.signal << "\n" << err;
    EXPECT_EQ(status.code, 1) << err;
}

bool sameImage(const Image& a, const Image& b) {
    return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

std::size_t differingPixels(const Image& a, const Image& b) {
    // Without equal pixel counts there is no pairing, so the larger count is returned: 600 by 400
    // against 200 by 150 gives 240000. An empty image against a full one thus never reports 0.
    if (a.pixels.size() != b.pixels.size()) return std::max(a.pixels.size(), b.pixels.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) n += a.pixels[i] != b.pixels[i];
    return n;
}

std::size_t colouredPixels(const Image& image) {
    std::size_t n = 0;
    for (const std::uint32_t p : image.pixels) {
        // Red and green are each compared with blue, and the top byte is ignored: 0x808080 is grey
        // and not counted, 0x808180 is counted.
        n += ((p >> 16) & 0xFF) != (p & 0xFF) || ((p >> 8) & 0xFF) != (p & 0xFF);
    }
    return n;
}

std::string hostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

std::vector<Icon> decodeIcons(const std::string& listing) {
    const auto equals = listing.find(" = ");
    if (equals == std::string::npos) {
        ADD_FAILURE() << "no icons listed: " << listing.substr(0, 200);
        return {};
    }
    std::vector<std::uint32_t> numbers;
    // Skips the three characters of " = " to land on the first number.
    const char* at = listing.c_str() + equals + 3;
    for (;;) {
        char* end = nullptr;
        // Base 0 accepts decimal and 0x forms alike. When no digits follow, strtoul leaves end at
        // the start, which ends the loop at the listing's tail.
        const unsigned long n = std::strtoul(at, &end, 0);
        if (end == at) break;
        numbers.push_back(static_cast<std::uint32_t>(n));
        at = end;
        while (*at == ',' || *at == ' ') ++at;
    }
    std::vector<Icon> icons;
    for (std::size_t i = 0; i < numbers.size();) {
        if (numbers.size() - i < 2) break;
        Icon icon{numbers[i], numbers[i + 1], {}};
        // Widened before multiplying, since a 32-bit product of 65536 by 65536 would wrap to 0.
        const std::size_t count = std::size_t{icon.width} * icon.height;
        i += 2;
        // The count is compared with what is left, not added to i, so a huge size cannot overflow
        // the test. The listing "2, 1, 5, 6" passes with count 2 and 2 numbers left, giving one
        // icon of 2 by 1.
        if (count == 0 || numbers.size() - i < count) {
            ADD_FAILURE() << "an icon of " << icon.width << " by " << icon.height << " has "
                          << numbers.size() - i << " pixels listed";
            return {};
        }
        icon.pixels.assign(numbers.begin() + static_cast<std::ptrdiff_t>(i),
                           numbers.begin() + static_cast<std::ptrdiff_t>(i + count));
        i += count;
        icons.push_back(std::move(icon));
    }
    if (icons.empty()) ADD_FAILURE() << "no whole icon in: " << listing.substr(0, 200);
    return icons;
}

// The side must be at least 1, as both outer loops step by it. An image of 600 by 400 with side 32
// gives 18 blocks across and 12 down, so 216 means.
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
    server = XvfbServer::start(tcp_, screen_);
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without a server.
    ASSERT_NE(server, nullptr);
    useDisplay(server->env());
}

std::unique_ptr<Process> ProgramOnDisplay::startProgram(std::vector<std::string> args) {
    return startProgram(std::move(args), displayEnv());
}

std::unique_ptr<Process> ProgramOnDisplay::startProgram(std::vector<std::string> args,
                                                        const Env& env) {
    // PT_E2E_PATHTRACER, when set, names the program to start instead of the
    // one built in this tree: a build for another processor, or a script
    // that runs one under an emulator.
    const char* other = std::getenv("PT_E2E_PATHTRACER");
    // The program goes in front of its arguments as argv[0]. An empty variable counts as unset.
    args.insert(args.begin(), other != nullptr && *other != '\0' ? other : PT_PATHTRACER);
    return std::make_unique<Process>(args, env);
}

// The failed expectation does not stop the test, so callers must check for 0 before using the id.
std::uint32_t ProgramOnDisplay::window() {
    const std::uint32_t id = findWindow(displayEnv(), "Pathtracer");
    EXPECT_NE(id, 0u) << "no window named Pathtracer appeared";
    return id;
}

void ProgramOnDisplay::xdotool(const std::vector<std::string>& chain) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), chain.begin(), chain.end());
    runOutput(argv, displayEnv());
}

// Returns without waiting for the window to take the new size; callers poll for the resized
// picture.
void ProgramOnDisplay::resize(std::uint32_t id, int width, int height) {
    xdotool({"windowsize", std::to_string(id), std::to_string(width), std::to_string(height)});
}

void ProgramOnDisplay::pressEscape() { xdotool({"mousemove", "10", "10", "key", "Escape"}); }

// Readings are 200 ms apart. Once the bound has passed, one fresh reading is returned without
// asking `done`, so callers must check the result themselves.
Image ProgramOnDisplay::waitForWindow(std::uint32_t id,
                                      const std::function<bool(const Image&)>& done,
                                      milliseconds bound) {
    Image seen;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        // Until the window manager has mapped the window xwd cannot read it.
        if (std::optional<Image> read = tryReadWindow(displayEnv(), id)) {
            seen = std::move(*read);
            if (done(seen)) return seen;
        }
        std::this_thread::sleep_for(milliseconds(200));
    }
    // The last reading, failing the test if even that one cannot be made.
    return readWindow(displayEnv(), id);
}

Image ProgramOnDisplay::waitForImage(std::uint32_t id, const Image& want, milliseconds bound) {
    return waitForWindow(
        id, [&](const Image& seen) { return sameImage(seen, want); }, bound);
}

Image ProgramOnDisplay::headless(int width, int height, int samples, int threads) {
    const std::string path = tempPath(".ppm");
    runOutput({PT_RENDER, "--threads", std::to_string(threads), "--samples",
               std::to_string(samples), "--width", std::to_string(width), "--height",
               std::to_string(height), "--output", path});
    Image img = readPpm(path);
    std::remove(path.c_str());
    return img;
}

// The region is given as left, top, right, bottom with the far edges excluded: rows 384 to 400 of
// a 600 by 400 image become "0,384,600,400". The full width and height are still passed, because
// the part belongs to that larger image.
Image ProgramOnDisplay::headlessRows(int width, int height, int samples, int y0, int y1) {
    const std::string path = tempPath(".ppm");
    runOutput({PT_RENDER, "--threads", "2", "--samples", std::to_string(samples), "--width",
               std::to_string(width), "--height", std::to_string(height), "--region",
               "0," + std::to_string(y0) + "," + std::to_string(width) + "," + std::to_string(y1),
               "--output", path});
    Image img = readPpm(path);
    std::remove(path.c_str());
    return img;
}

Image ProgramOnDisplay::headlessTopLeft(int width, int height, int samples, int partWidth,
                                        int partHeight) {
    const std::string path = tempPath(".ppm");
    runOutput({PT_RENDER, "--threads", "2", "--samples", std::to_string(samples), "--width",
               std::to_string(width), "--height", std::to_string(height), "--region",
               "0,0," + std::to_string(partWidth) + "," + std::to_string(partHeight), "--output",
               path});
    Image img = readPpm(path);
    std::remove(path.c_str());
    return img;
}

namespace {

// A property of the window and what xprop must show of it.
struct PropertyWant {
    std::string property;
    // Substrings that must each occur, in whatever order, so the order of the atoms in
    // WM_PROTOCOLS is left open.
    std::vector<std::string> parts;
};

}  // namespace

void ProgramOnDisplay::expectIdentity(std::uint32_t id, pid_t pid) {
    const std::string wid = std::to_string(id);
    // The newline closing a part pins the end of the value: without it, process 123 would also be
    // found in 1234.
    const std::vector<PropertyWant> wants{
        {"WM_NAME", {"WM_NAME(STRING) = \"Pathtracer\"\n"}},
        {"WM_CLASS", {"WM_CLASS(STRING) = \"pathtracer\", \"Pathtracer\"\n"}},
        {"_NET_WM_NAME", {"_NET_WM_NAME(UTF8_STRING) = \"Pathtracer\"\n"}},
        {"WM_CLIENT_MACHINE", {"WM_CLIENT_MACHINE(STRING) = \"" + hostName() + "\"\n"}},
        {"_NET_WM_PID", {"_NET_WM_PID(CARDINAL) = " + std::to_string(pid) + "\n"}},
        {"WM_NORMAL_HINTS",
         {"program specified size: 600 by 400\n", "program specified minimum size: 1 by 1\n"}},
        {"WM_HINTS",
         {"Client accepts input or input focus: True\n", "Initial state is Normal State.\n"}},
        {"WM_PROTOCOLS", {"WM_PROTOCOLS(ATOM): protocols ", "WM_DELETE_WINDOW", "_NET_WM_PING"}},
    };
    for (const PropertyWant& want : wants) {
        const std::string shown =
            runCommand({"xprop", "-id", wid, want.property}, displayEnv()).out;
        for (const std::string& part : want.parts) {
            EXPECT_THAT(shown, HasSubstr(part)) << want.property;
        }
    }

    // Tools find the window by its process and its class.
    const std::vector<std::vector<std::string>> searches{
        {"--pid", std::to_string(pid)},
        {"--class", "^Pathtracer$"},
        {"--classname", "^pathtracer$"},
    };
    for (const auto& search : searches) {
        std::vector<std::string> argv{"xdotool", "search"};
        argv.insert(argv.end(), search.begin(), search.end());
        const std::string found = runCommand(argv, displayEnv()).out;
        std::vector<std::string> ids;
        std::istringstream lines(found);
        // One id per line, compared whole, so an id that merely contains the wanted digits does
        // not match.
        for (std::string line; std::getline(lines, line);) ids.push_back(line);
        EXPECT_THAT(ids, Contains(wid)) << "xdotool search " << search[0] << " " << search[1];
    }

    // The icons: every picture of sceneIcon() (16 to 64 pixels, the menu
    // icons of those sizes), word for word, each opaque, grey like the scene
    // and far from flat.
    const std::vector<Icon> icons =
        decodeIcons(runCommand({"xprop", "-id", wid, "-notype", "-f", "_NET_WM_ICON", "32c",
                                " = $0+\n", "_NET_WM_ICON"},
                               displayEnv())
                        .out);
    const std::span<const std::uint32_t> words = sceneIcon();
    std::vector<std::uint32_t> sides;
    // The words hold width, height and then the pixels, icon after icon. A 16 by 16 icon takes 2 +
    // 256 words, so the next one starts at 258.
    for (std::size_t at = 0; at + 2 <= words.size();) {
        const std::uint32_t side = words[at];
        const std::size_t count = std::size_t{words[at]} * words[at + 1];
        ASSERT_EQ(words[at + 1], side) << "the built-in icons are square";
        ASSERT_LE(at + 2 + count, words.size());
        const std::vector<std::uint32_t> want(
            words.begin() + static_cast<std::ptrdiff_t>(at + 2),
            words.begin() + static_cast<std::ptrdiff_t>(at + 2 + count));
        // Advanced before the lookup, because the `continue` for a missing icon would otherwise
        // examine the same one forever.
        at += 2 + count;
        sides.push_back(side);
        const auto icon = std::find_if(icons.begin(), icons.end(), [&](const Icon& i) {
            return i.width == side && i.height == side;
        });
        if (icon == icons.end()) {
            ADD_FAILURE() << "no " << side << " by " << side << " icon";
            continue;
        }
        EXPECT_TRUE(icon->pixels == want) << "the " << side << " pixel icon is not the built one";
        Image grey{side, side, {}};
        std::size_t translucent = 0;
        for (const std::uint32_t p : icon->pixels) {
            translucent += (p >> 24) != 0xFF;
            // The opaque alpha byte is dropped so that only the colour counts in the checks below.
            grey.pixels.push_back(p & 0xFFFFFF);
        }
        EXPECT_EQ(translucent, 0u) << "translucent pixels in the " << side << " pixel icon";
        EXPECT_EQ(colouredPixels(grey), 0u) << "coloured pixels in the " << side << " pixel icon";
        // The set drops duplicates, so its size is the number of distinct greys; at least 17 are
        // needed.
        const std::set<std::uint32_t> levels(grey.pixels.begin(), grey.pixels.end());
        EXPECT_GT(levels.size(), 16u) << "the " << side << " pixel icon is nearly flat";
    }
    EXPECT_THAT(sides, testing::ElementsAre(16u, 24u, 32u, 48u, 64u));
    // The lookup stops at the first icon of a size, so a duplicate or an extra size shows only in
    // this count.
    EXPECT_EQ(icons.size(), sides.size()) << "icons the program did not build";
}

// Only builds the name; nothing is created. The process id separates test processes running at
// once, and the counter separates calls within a test. GoogleTest makes a new fixture for each
// test, so the counter restarts at 0 and names recur, which is why a test must remove its files.
std::string ProgramOnDisplay::tempPath(const std::string& suffix) {
    return "/tmp/pt-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + suffix;
}

}  // namespace e2e
