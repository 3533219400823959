#include <cerrno>

#include <gtest/gtest.h>

#include "src/support/error.hpp"

TEST(ErrorNames, PrintAsTheirEnumerator) {
    EXPECT_EQ(errorName(Error::OutOfMemory), "OutOfMemory");
    EXPECT_EQ(errorName(Error::Overflow), "Overflow");
    EXPECT_EQ(errorName(Error::InvalidCharacter), "InvalidCharacter");
    EXPECT_EQ(errorName(Error::DisplayNotFound), "DisplayNotFound");
    EXPECT_EQ(errorName(Error::ConnectionSetupNeedsAuthenticate),
              "ConnectionSetupNeedsAuthenticate");
    EXPECT_EQ(errorName(Error::ThreadQuotaExceeded), "ThreadQuotaExceeded");
}

TEST(ErrorNames, ErrnoValuesMapToTheirNames) {
    EXPECT_EQ(errorFromErrno(ENOENT), Error::FileNotFound);
    EXPECT_EQ(errorFromErrno(ECONNREFUSED), Error::ConnectionRefused);
    EXPECT_EQ(errorFromErrno(EACCES), Error::AccessDenied);
    EXPECT_EQ(errorFromErrno(EPIPE), Error::BrokenPipe);
    EXPECT_EQ(errorFromErrno(EXDEV), Error::Unexpected);
    EXPECT_EQ(errorFromThreadErrno(EAGAIN), Error::ThreadQuotaExceeded);
    EXPECT_EQ(errorFromThreadErrno(ENOMEM), Error::SystemResources);
    EXPECT_EQ(errorFromThreadErrno(EPERM), Error::LockedMemoryLimitExceeded);
}
