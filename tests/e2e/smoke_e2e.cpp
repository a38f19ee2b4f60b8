// The paths the build hands to the end-to-end tests: a wrong one would make every
// program test fail for a reason that has nothing to do with the program.
#include <unistd.h>

#include "harness.h"

namespace {

TEST(HarnessConfig, ProgramAndClockLibraryExist) {
    EXPECT_EQ(::access(e2e::programPath, X_OK), 0) << e2e::programPath;
    EXPECT_EQ(::access(e2e::faketimePath, R_OK), 0) << e2e::faketimePath;
}

}  // namespace
