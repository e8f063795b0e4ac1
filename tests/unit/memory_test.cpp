#include <gtest/gtest.h>

#include <cstdint>
#include <regex>

#include "driver/driver.h"

// Asking for more than the address space ends the process with status 70 and
// the one out-of-memory line, whichever allocator asked.
TEST(OutOfMemory, StopsWithStatus70) {
    // volatile: the compiler must not see (and refuse) the impossible size.
    volatile size_t huge = SIZE_MAX - 64;
    EXPECT_EXIT(xmalloc(huge), testing::ExitedWithCode(70),
                "(^|\n)corvc: out of memory \\(asking for [0-9]+ bytes\\) -- stopping\n$");
    EXPECT_EXIT(xrealloc(nullptr, huge), testing::ExitedWithCode(70), "out of memory");
    EXPECT_EXIT(::operator delete(::operator new(huge)), testing::ExitedWithCode(70), "out of memory");
}

TEST(StepLog, OnlyWithDbgAndInItsFormat) {
    diag_set_verbose(0);
    testing::internal::CaptureStderr();
    diag_info("read %s: %zu bytes", "x.cv", (size_t)12);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    diag_set_verbose(1);
    testing::internal::CaptureStderr();
    diag_info("read %s: %zu bytes", "x.cv", (size_t)12);
    std::string line = testing::internal::GetCapturedStderr();
    diag_set_verbose(0);
    EXPECT_TRUE(std::regex_match(line, std::regex("\\[info +[0-9]+\\.[0-9] ms\\] read x\\.cv: 12 bytes\n")))
        << line;
}
