// The choice of the kernel: the rule on processors of many identities (faked:
// the rule is a function of the identity alone), the names PATHTRACER_KERNEL
// takes and its errors, this processor's identity against what the kernel
// of the operating system reports, and the switch of renderPixel's kernel.
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/named_case.hpp"
#include "tracer/fast_integrator.hpp"
#include "tracer/integrator.hpp"
#include "tracer/kernel_choice.hpp"

namespace tracer {
// Lives in Kernel's own namespace so that GoogleTest finds it by argument-dependent lookup; failed
// comparisons then print a name such as avx512-ymm instead of raw bytes.
void PrintTo(Kernel k, std::ostream* os) { *os << kernelName(k); }
}  // namespace tracer

namespace {

using testsupport::PrintTo;

using tracer::CpuIdentity;
using tracer::CpuVendor;
using tracer::FastIsa;
using tracer::Kernel;

using tracer::WideIsa;

// These five are one-ray kernels. An empty second member means that no wide kernel goes with them,
// so kAvx2 and withWide(kAvx2, WideIsa::avx2) are different expected values in the tables below.
constexpr Kernel kPortable = tracer::kPortableKernel;
constexpr Kernel kSse2{FastIsa::sse2, std::nullopt};
constexpr Kernel kAvx2{FastIsa::avx2, std::nullopt};
constexpr Kernel kAvx512{FastIsa::avx512, std::nullopt};
constexpr Kernel kAvx512Ymm{FastIsa::avx512ymm, std::nullopt};

// A one-ray kernel with a wide kernel for tile streams.
constexpr Kernel withWide(Kernel oneRay, WideIsa wide) { return Kernel{oneRay.fast, wide}; }

// A processor of that vendor, family and model that runs exactly the builds
// listed.
CpuIdentity cpu(CpuVendor vendor, unsigned family, unsigned model,
                std::initializer_list<FastIsa> runs) {
    // The empty braces start every entry of runs at false, so an empty list gives a processor that
    // runs no fast build.
    CpuIdentity id{vendor, family, model, {}};
    // The enumerator's value is the index into runs, the same indexing that
    // ThisCpu.RunsWhatTheBuildsSupport reads back from the real processor.
    for (FastIsa isa : runs) id.runs[static_cast<std::size_t>(isa)] = true;
    return id;
}

// What the rule's table is about: which builds a processor runs.
const std::initializer_list<FastIsa> kAll = {FastIsa::sse2, FastIsa::avx2, FastIsa::avx512,
                                             FastIsa::avx512ymm};
// Passing an initializer_list by value copies no elements. The arrays behind these lists last as
// long as the namespace-scope objects themselves, so cpu() can read them while the tables are
// being built.
const std::initializer_list<FastIsa> kUpToAvx2 = {FastIsa::sse2, FastIsa::avx2};
const std::initializer_list<FastIsa> kBaseline = {FastIsa::sse2};

// ---- the rule ------------------------------------------------------------------

struct RuleCase {
    // Becomes the last part of the test's name, so it must be unique within the table and made of
    // letters, digits and underscores.
    const char* name;
    CpuIdentity cpu;
    // The one-ray kernel and the wide kernel together; a row fails if either half differs.
    Kernel expected;
};

// Each row is one identity and the complete kernel the rule must give. The two halves fall back
// separately: for amd_lacking_the_512_bit_build the one-ray choice drops from avx512 to avx512ymm,
// while the wide choice drops to avx2, because the 16-lane wide kernel needs FastIsa::avx512 and
// running avx512ymm does not stand in for it. A new vendor rule or build needs rows both for a
// processor that has it and for one that lacks it.
const RuleCase kRuleCases[] = {
    // Intel with AVX-512: the 256-bit build, whatever the model.
    // With it, tile streams take the 16-lane wide kernel on every vendor.
    {"intel_golden_cove_xeon", cpu(CpuVendor::intel, 6, 167, kAll),
     withWide(kAvx512Ymm, WideIsa::avx512)},
    {"intel_sapphire_rapids", cpu(CpuVendor::intel, 6, 143, kAll),
     withWide(kAvx512Ymm, WideIsa::avx512)},
    {"intel_skylake_server", cpu(CpuVendor::intel, 6, 85, kAll),
     withWide(kAvx512Ymm, WideIsa::avx512)},
    {"intel_of_another_family", cpu(CpuVendor::intel, 19, 1, kAll),
     withWide(kAvx512Ymm, WideIsa::avx512)},
    // AVX2 without AVX-512: the 8-lane wide kernel.
    {"intel_without_avx512", cpu(CpuVendor::intel, 6, 151, kUpToAvx2),
     withWide(kAvx2, WideIsa::avx2)},
    // The baseline alone: no wide kernel.
    {"intel_baseline_only", cpu(CpuVendor::intel, 6, 15, kBaseline), kSse2},
    // AMD with AVX-512: the 512-bit build, on Zen 4 and on Zen 5.
    {"amd_zen4", cpu(CpuVendor::amd, 25, 17, kAll), withWide(kAvx512, WideIsa::avx512)},
    {"amd_zen5", cpu(CpuVendor::amd, 26, 2, kAll), withWide(kAvx512, WideIsa::avx512)},
    {"amd_of_a_later_family", cpu(CpuVendor::amd, 27, 0, kAll), withWide(kAvx512, WideIsa::avx512)},
    {"amd_zen3", cpu(CpuVendor::amd, 25, 33, kUpToAvx2), withWide(kAvx2, WideIsa::avx2)},
    {"amd_zen2", cpu(CpuVendor::amd, 23, 49, kUpToAvx2), withWide(kAvx2, WideIsa::avx2)},
    {"amd_baseline_only", cpu(CpuVendor::amd, 16, 2, kBaseline), kSse2},
    // Another vendor: the 512-bit build, as before there was a choice.
    {"other_vendor_with_avx512", cpu(CpuVendor::other, 6, 143, kAll),
     withWide(kAvx512, WideIsa::avx512)},
    {"other_vendor_with_avx2", cpu(CpuVendor::other, 7, 59, kUpToAvx2),
     withWide(kAvx2, WideIsa::avx2)},
    {"other_vendor_baseline_only", cpu(CpuVendor::other, 6, 15, kBaseline), kSse2},
    // No fast build at all (a processor that is not x86-64): the portable core.
    {"no_fast_build", cpu(CpuVendor::other, 0, 0, {}), kPortable},
    {"intel_running_no_fast_build", cpu(CpuVendor::intel, 6, 167, {}), kPortable},
    // A preferred build the processor lacks gives way to the next; a wide
    // build runs where the one-ray build of the same extensions runs.
    {"intel_lacking_the_256_bit_build",
     cpu(CpuVendor::intel, 6, 143, {FastIsa::sse2, FastIsa::avx2, FastIsa::avx512}),
     withWide(kAvx512, WideIsa::avx512)},
    {"amd_lacking_the_512_bit_build",
     cpu(CpuVendor::amd, 26, 2, {FastIsa::sse2, FastIsa::avx2, FastIsa::avx512ymm}),
     withWide(kAvx512Ymm, WideIsa::avx2)},
    {"avx2_without_the_baseline", cpu(CpuVendor::amd, 25, 33, {FastIsa::avx2}),
     withWide(kAvx2, WideIsa::avx2)},
};

class KernelRule : public testing::TestWithParam<RuleCase> {};

// Runs the rule on a made-up identity, so every row gives the same result whatever machine the
// tests run on.
TEST_P(KernelRule, ChoosesByVendorAndBuilds) {
    const RuleCase& c = GetParam();
    const Kernel chosen = tracer::chooseKernel(c.cpu);
    EXPECT_EQ(chosen, c.expected);
    // Checked apart from the table: a kernel using instructions the processor lacks would stop the
    // program with an illegal instruction, so the choice must also pass kernelRuns for the same
    // identity.
    EXPECT_TRUE(tracer::kernelRuns(chosen, c.cpu));
}

// The lambda puts the row's name in the test's name, so a failure reads
// Identities/KernelRule.ChoosesByVendorAndBuilds/amd_zen4 rather than ending in a bare index.
INSTANTIATE_TEST_SUITE_P(Identities, KernelRule, testing::ValuesIn(kRuleCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- the names --------------------------------------------------------------

TEST(KernelNames, AreThoseTheVariableTakes) {
    // Comparing the whole list pins the spelling, the number and the order of the entries in
    // kKernels. The wide names are not among them; the tests below reach those through withWide
    // and through the variable's values.
    std::vector<std::string_view> names;
    for (Kernel k : tracer::kKernels) names.push_back(tracer::kernelName(k));
    EXPECT_EQ(names,
              (std::vector<std::string_view>{"portable", "sse2", "avx2", "avx512", "avx512-ymm"}));
    // The string_view makes this a comparison of characters, not of addresses.
    EXPECT_EQ(std::string_view(tracer::kKernelVariable), "PATHTRACER_KERNEL");
}

// A wide kernel's name says nothing about its one-ray half, so a name alone does not give the
// kernel back: in kSwitchCases "avx512-wide" means kAvx512 with the wide kernel on kZen5, but
// kAvx512Ymm with it on kGoldenCove.
TEST(KernelNames, OfAWideKernelNameItAndWithoutItTheOneRayKernel) {
    const Kernel wide = withWide(kAvx512Ymm, WideIsa::avx512);
    EXPECT_EQ(tracer::kernelName(wide), "avx512-wide");
    // No row of the rule gives this pair; it shows that the name comes from the wide half even
    // when the one-ray half is the portable core.
    EXPECT_EQ(tracer::kernelName(withWide(kPortable, WideIsa::avx2)), "avx2-wide");
    // Two ways to the one-ray name must agree: dropping the wide half and then naming, or asking
    // for the one-ray name directly.
    EXPECT_EQ(tracer::kernelName(tracer::oneRayOnly(wide)), "avx512-ymm");
    EXPECT_EQ(tracer::oneRayKernelName(wide), "avx512-ymm");
}

struct SwitchCase {
    const char* name;
    std::optional<std::string> value;  // none: the variable is not set
    CpuIdentity cpu;
    std::optional<Kernel> expected;  // none: the error below
    // Left at its default in rows that expect a kernel, where the test does not read it.
    Error error;
};

// These identities are computed at start-up by cpu(). Objects of one source file are initialized
// in the order they are written, so they must stay above the tables that copy them.
const CpuIdentity kZen5 = cpu(CpuVendor::amd, 26, 2, kAll);
const CpuIdentity kGoldenCove = cpu(CpuVendor::intel, 6, 167, kAll);
const CpuIdentity kAvx2Machine = cpu(CpuVendor::intel, 6, 151, kUpToAvx2);
const CpuIdentity kNotX86 = cpu(CpuVendor::other, 0, 0, {});

// Two failures are told apart. A name that exists but needs a build the processor lacks is
// UnsupportedKernel: "avx512-wide" on kAvx2Machine, which runs only sse2 and avx2. A text that is
// no kernel's name is UnknownKernel, and matching is exact, so a different case, a space at either
// end, a prefix or an extra letter all fail. A one-ray name such as "avx2" gives that kernel with
// no wide half, even where the rule would add one.
const SwitchCase kSwitchCases[] = {
    {"unset_amd_takes_the_rule", std::nullopt, kZen5, withWide(kAvx512, WideIsa::avx512), {}},
    {"unset_intel_takes_the_rule",
     std::nullopt,
     kGoldenCove,
     withWide(kAvx512Ymm, WideIsa::avx512),
     {}},
    {"unset_without_fast_builds", std::nullopt, kNotX86, kPortable, {}},
    {"portable", "portable", kZen5, kPortable, {}},
    {"sse2", "sse2", kZen5, kSse2, {}},
    {"avx2", "avx2", kZen5, kAvx2, {}},
    {"avx512", "avx512", kGoldenCove, kAvx512, {}},
    {"avx512_ymm", "avx512-ymm", kZen5, kAvx512Ymm, {}},
    {"portable_runs_anywhere", "portable", kNotX86, kPortable, {}},
    {"avx2_on_an_avx2_machine", "avx2", kAvx2Machine, kAvx2, {}},
    // A wide kernel's name: that kernel, with the rule's one-ray kernel.
    {"avx512_wide", "avx512-wide", kZen5, withWide(kAvx512, WideIsa::avx512), {}},
    {"avx512_wide_on_intel", "avx512-wide", kGoldenCove, withWide(kAvx512Ymm, WideIsa::avx512), {}},
    {"avx2_wide", "avx2-wide", kZen5, withWide(kAvx512, WideIsa::avx2), {}},
    {"avx2_wide_on_an_avx2_machine", "avx2-wide", kAvx2Machine, withWide(kAvx2, WideIsa::avx2), {}},
    {"avx512_wide_on_an_avx2_machine", "avx512-wide", kAvx2Machine, std::nullopt,
     Error::UnsupportedKernel},
    {"avx2_wide_without_fast_builds", "avx2-wide", kNotX86, std::nullopt, Error::UnsupportedKernel},
    {"wide_alone", "wide", kZen5, std::nullopt, Error::UnknownKernel},
    {"wide_without_dash", "avx512wide", kZen5, std::nullopt, Error::UnknownKernel},
    {"wide_of_the_256_bit_build", "avx512-ymm-wide", kZen5, std::nullopt, Error::UnknownKernel},
    {"avx512_on_an_avx2_machine", "avx512", kAvx2Machine, std::nullopt, Error::UnsupportedKernel},
    {"avx512_ymm_on_an_avx2_machine", "avx512-ymm", kAvx2Machine, std::nullopt,
     Error::UnsupportedKernel},
    {"sse2_without_fast_builds", "sse2", kNotX86, std::nullopt, Error::UnsupportedKernel},
    {"empty", "", kZen5, std::nullopt, Error::UnknownKernel},
    {"upper_case", "AVX2", kZen5, std::nullopt, Error::UnknownKernel},
    {"trailing_space", "avx512 ", kZen5, std::nullopt, Error::UnknownKernel},
    {"leading_space", " sse2", kZen5, std::nullopt, Error::UnknownKernel},
    {"underscore", "avx512_ymm", kZen5, std::nullopt, Error::UnknownKernel},
    {"a_prefix", "avx", kZen5, std::nullopt, Error::UnknownKernel},
    {"longer", "avx512-ymmx", kZen5, std::nullopt, Error::UnknownKernel},
    {"zmm", "zmm", kZen5, std::nullopt, Error::UnknownKernel},
    {"reference", "reference", kZen5, std::nullopt, Error::UnknownKernel},
    // An unknown name is unknown whatever the processor runs.
    {"unknown_without_fast_builds", "neon", kNotX86, std::nullopt, Error::UnknownKernel},
};

class KernelSwitch : public testing::TestWithParam<SwitchCase> {};

TEST_P(KernelSwitch, TakesExactlyTheNamesTheProcessorRuns) {
    const SwitchCase& c = GetParam();
    // Passes the value in the form std::getenv returns it: a null pointer when the variable is not
    // set, which selects the rule's choice, and a pointer to "" when it is set to nothing, which
    // is an unknown name.
    const auto got = tracer::kernelForRun(c.value ? c.value->c_str() : nullptr, c.cpu);
    if (c.expected) {
        // ASSERT rather than EXPECT, because the next line dereferences the result. The message is
        // evaluated only on failure, when there is an error to read.
        ASSERT_TRUE(got.has_value()) << errorName(got.error());
        EXPECT_EQ(*got, *c.expected);
    } else {
        // The mirror case: the message dereferences the result only when the assertion fails,
        // which is exactly when it holds a kernel.
        ASSERT_FALSE(got.has_value()) << tracer::kernelName(*got);
        EXPECT_EQ(got.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, KernelSwitch, testing::ValuesIn(kSwitchCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct ErrorLineCase {
    const char* name;
    // Comes out unchanged at the start of the line; the rows use both a bare "error: " and one
    // with a program's name before it.
    std::string_view prefix;
    Error error;
    std::string_view value;
    CpuIdentity cpu;
    std::string_view expected;
};

// The unknown-name message lists every kernel, even for kNotX86, while the unsupported one lists
// only what the given identity runs: portable, sse2, avx2 and avx2-wide for kAvx2Machine. Newline,
// carriage return, tab and 0x7f each become one question mark, so the message stays on one line;
// bytes from 0x80 up pass through. The literal is split after \x7f because a hex escape takes
// every hex digit that follows, and the e would join it.
const ErrorLineCase kErrorLineCases[] = {
    {"unknown", "error: ", Error::UnknownKernel, "foo", kZen5,
     "error: UnknownKernel: PATHTRACER_KERNEL=foo: the kernels are portable, sse2, avx2, "
     "avx512, avx512-ymm, avx2-wide, avx512-wide"},
    {"unknown_lists_every_kernel_on_any_processor",
     "pathtracer-render: error: ", Error::UnknownKernel, "", kNotX86,
     "pathtracer-render: error: UnknownKernel: PATHTRACER_KERNEL=: the kernels are portable, "
     "sse2, avx2, avx512, avx512-ymm, avx2-wide, avx512-wide"},
    {"unsupported_lists_what_runs", "pathtracer-render: error: ", Error::UnsupportedKernel,
     "avx512", kAvx2Machine,
     "pathtracer-render: error: UnsupportedKernel: PATHTRACER_KERNEL=avx512: this processor "
     "cannot run it; it runs portable, sse2, avx2, avx2-wide"},
    {"unsupported_without_fast_builds", "error: ", Error::UnsupportedKernel, "avx2", kNotX86,
     "error: UnsupportedKernel: PATHTRACER_KERNEL=avx2: this processor cannot run it; it runs "
     "portable"},
    {"control_characters_stay_on_the_line", "error: ", Error::UnknownKernel,
     "a\nb\rc\td\x7f"
     "e",
     kZen5,
     "error: UnknownKernel: PATHTRACER_KERNEL=a?b?c?d?e: the kernels are portable, sse2, avx2, "
     "avx512, avx512-ymm, avx2-wide, avx512-wide"},
    {"other_bytes_as_they_are", "error: ", Error::UnknownKernel, "\xc3\xa9 =x", kZen5,
     "error: UnknownKernel: PATHTRACER_KERNEL=\xc3\xa9 =x: the kernels are portable, sse2, avx2, "
     "avx512, avx512-ymm, avx2-wide, avx512-wide"},
};

class KernelErrorLine : public testing::TestWithParam<ErrorLineCase> {};

TEST_P(KernelErrorLine, NamesTheValueAndWhatWouldDo) {
    const ErrorLineCase& c = GetParam();
    // Compares the complete text, so any change of wording, order or separator must be made in the
    // table too. The view is used within the same expression, while the returned temporary still
    // exists.
    EXPECT_EQ(tracer::kernelErrorLine(c.prefix, c.error, c.value, c.cpu).view(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Lines, KernelErrorLine, testing::ValuesIn(kErrorLineCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- this processor -----------------------------------------------------------

// The first processor's line of /proc/cpuinfo that starts with `key`, its
// value after ": ".
std::optional<std::string> cpuinfoField(const std::string& key) {
    // If the file cannot be opened the loop does not run and the result is empty, which the caller
    // turns into a skipped test.
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) != 0) continue;
        const std::size_t colon = line.find(": ");
        // Must come before the next check: on a line without ": " that ends in blanks, both
        // searches would give npos and compare equal, and the substr below would start at a
        // wrapped-around position.
        if (colon == std::string::npos) continue;
        // Only blanks may stand between the key and the colon. For the key "model", the line
        // "model name : ..." passes the prefix test, but its first non-blank after the key is the
        // n, so it is passed over and the real model line is found.
        if (line.find_first_not_of(" \t", key.size()) != colon) continue;
        return line.substr(colon + 2);
    }
    return std::nullopt;
}

TEST(ThisCpu, IsWhatTheOperatingSystemReports) {
    const auto vendor = cpuinfoField("vendor_id");
    const auto family = cpuinfoField("cpu family");
    const auto model = cpuinfoField("model");
    // Other systems and processors lack these fields; there is nothing to compare with, so the
    // test skips instead of failing.
    if (!vendor || !family || !model) GTEST_SKIP() << "no x86 /proc/cpuinfo to compare with";
    const CpuIdentity id = tracer::thisCpu();
    const CpuVendor expectedVendor = *vendor == "GenuineIntel"   ? CpuVendor::intel
                                     : *vendor == "AuthenticAMD" ? CpuVendor::amd
                                                                 : CpuVendor::other;
    EXPECT_EQ(id.vendor, expectedVendor) << *vendor;
    // The kernel prints the combined family in decimal, for example 25 for a base family of 15
    // plus an extended family of 10, so thisCpu() must combine the parts the same way. Comparing
    // as text needs no parsing.
    EXPECT_EQ(std::to_string(id.family), *family);
    EXPECT_EQ(std::to_string(id.model), *model);
}

TEST(ThisCpu, RunsWhatTheBuildsSupport) {
    const CpuIdentity id = tracer::thisCpu();
    for (FastIsa isa : tracer::kFastIsas) {
        // Holds the flags in the identity, which the rule reads, against the direct question to
        // each build; if they disagreed, the rule could choose a build that does not run here.
        EXPECT_EQ(id.runs[static_cast<std::size_t>(isa)], tracer::fastIsaSupported(isa))
            << tracer::fastIsaName(isa);
    }
    EXPECT_TRUE(tracer::kernelRuns(kPortable, id));
}

// ---- the kernel renderPixel runs ----------------------------------------------

TEST(KernelInUse, IsTheRuleChoiceUnlessSwitched) {
    // Expects that no earlier test in the same process has left another kernel in use; the test
    // below puts the rule's choice back for this reason.
    EXPECT_EQ(tracer::kernelInUse(), tracer::chooseKernel(tracer::thisCpu()));
}

TEST(KernelInUse, SwitchesToEveryKernelThisCpuRuns) {
    const CpuIdentity id = tracer::thisCpu();
    for (Kernel k : tracer::kKernels) {
        // Kernels this processor cannot run are passed over, so how many are exercised depends on
        // the machine.
        if (!tracer::kernelRuns(k, id)) continue;
        tracer::useKernel(k);
        EXPECT_EQ(tracer::kernelInUse(), k);
        // Two generators start from the same state: one feeds the reference integrator, the other
        // the kernel under test. They carry on from pixel to pixel without being reset.
        tracer::Xoshiro256pp oracle = tracer::randInitialState;
        tracer::Xoshiro256pp used = tracer::randInitialState;
        for (std::int32_t x = 0; x < 8; ++x) {
            const std::uint32_t expected = tracer::renderPixelReference(oracle, x, 3, 16, 12, 3);
            ASSERT_EQ(tracer::renderPixelWithKernelInUse(used, x, 3, 16, 12, 3), expected)
                << tracer::kernelName(k) << " pixel " << x;
            // Equal pixels are not enough: a kernel that drew one number too many or too few would
            // shift the random sequence for every later pixel, so the generator states must match
            // as well.
            ASSERT_EQ(used, oracle) << tracer::kernelName(k) << " pixel " << x;
        }
    }
    // The kernel in use outlives this test, so the rule's choice, with its wide half, is put back
    // for the tests that follow.
    tracer::useKernel(tracer::chooseKernel(id));
    EXPECT_EQ(tracer::kernelInUse(), tracer::chooseKernel(id));
}

}  // namespace
