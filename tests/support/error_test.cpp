/*
 * Checks the text and errno conversions of the Error enum. One test walks the enumerators by
 * number and compares each errorName result with a hand-kept table, where the index is the
 * enumerator's value. The table therefore has to change together with the enum: an entry added,
 * removed or moved on one side only fails the test. The other test samples the two errno
 * conversions, one general and one for thread errors.
 */
#include <array>
#include <cerrno>
#include <cstddef>
#include <set>
#include <string_view>

#include <gtest/gtest.h>

#include "src/support/error.hpp"

// Every enumerator of Error, in declaration order, spelled as in the source.
constexpr std::array kEnumeratorSpellings{
    "OutOfMemory",
    "Overflow",
    "InvalidCharacter",
    "DisplayNotFound",
    "DisplayParseError",
    "ProtocolNotSupported",
    "ProtocolWriteError",
    "ProtocolReadError",
    "ProtocolClosed",
    "ConnectionSetupFailed",
    "ConnectionSetupNeedsAuthenticate",
    "ConnectionSetupUnknownReply",
    "ConnectionSetupInvalidReply",
    "ResourceIdsExhausted",
    "RequestRefused",
    "UnsupportedVisual",
    "AccessDenied",
    "FileNotFound",
    "IsDir",
    "NotDir",
    "NotRegularFile",
    "NameTooLong",
    "ConnectionRefused",
    "ConnectionTimedOut",
    "NetworkUnreachable",
    "UnknownHostName",
    "ConnectionResetByPeer",
    "BrokenPipe",
    "WouldBlock",
    "InputOutput",
    "ProcessFdQuotaExceeded",
    "SystemFdQuotaExceeded",
    "AddressFamilyNotSupported",
    "NoSpaceLeft",
    "ReadOnlyFileSystem",
    "ThreadQuotaExceeded",
    "SystemResources",
    "LockedMemoryLimitExceeded",
    "UnknownArgument",
    "MissingValue",
    "ZeroSize",
    "UnknownImageFormat",
    "InvalidRegion",
    "RegionWithOneThread",
    "OutputIsTerminal",
    "CheckpointWithOneThread",
    "CheckpointMismatch",
    "CheckpointCorrupt",
    "CheckpointTooNew",
    "UnknownKernel",
    "UnsupportedKernel",
    "UnknownPreset",
    "TwoModes",
    "OptionWithoutMode",
    "OptionOfImage",
    "ZeroRuns",
    "Unexpected",
};

TEST(ErrorNames, PrintAsTheirEnumerator) {
    // Error::Unexpected is the last enumerator, so the list above covers them all.
    constexpr auto last = static_cast<std::size_t>(Error::Unexpected);
    // With 57 spellings, Unexpected must have the value 56. A mismatch ends the test here, before
    // the loop could index past the table.
    ASSERT_EQ(kEnumeratorSpellings.size(), last + 1);
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i <= last; ++i) {
        // The cast relies on the enumerators being numbered from 0 without gaps.
        const auto e = static_cast<Error>(i);
        const std::string_view name = errorName(e);
        EXPECT_FALSE(name.empty()) << "enumerator " << i;
        EXPECT_EQ(name, kEnumeratorSpellings[i]) << "enumerator " << i;
        // insert gives false in second when the name is already in the set, so two enumerators
        // sharing a name are reported.
        EXPECT_TRUE(seen.insert(name).second) << "enumerator " << i << " repeats " << name;
    }
}

TEST(ErrorNames, ErrnoValuesMapToTheirNames) {
    EXPECT_EQ(errorFromErrno(ENOENT), Error::FileNotFound);
    EXPECT_EQ(errorFromErrno(ECONNREFUSED), Error::ConnectionRefused);
    EXPECT_EQ(errorFromErrno(EACCES), Error::AccessDenied);
    EXPECT_EQ(errorFromErrno(EPIPE), Error::BrokenPipe);
    // An errno value without an error of its own falls back to Unexpected.
    EXPECT_EQ(errorFromErrno(EXDEV), Error::Unexpected);
    // Thread errors have their own conversion, in which EAGAIN means a thread quota and EPERM a
    // locked memory limit.
    EXPECT_EQ(errorFromThreadErrno(EAGAIN), Error::ThreadQuotaExceeded);
    EXPECT_EQ(errorFromThreadErrno(ENOMEM), Error::SystemResources);
    EXPECT_EQ(errorFromThreadErrno(EPERM), Error::LockedMemoryLimitExceeded);
}
