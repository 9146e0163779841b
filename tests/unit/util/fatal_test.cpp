/*
 * Checks that source_module cuts a path so it starts at its last src/ directory, or at modules/,
 * and leaves a bare file name as it is.
 */
#include "util/fatal.h"

#include <gtest/gtest.h>

TEST(SourceModule, StripsTheBuildTree) {
    EXPECT_STREQ(source_module("/work/main/src/log.cpp"), "src/log.cpp");
    EXPECT_STREQ(source_module("/a/src/b/src/timers.cpp"), "src/timers.cpp");
    EXPECT_STREQ(source_module("/x/modules/icap/icap.cpp"), "modules/icap/icap.cpp");
    EXPECT_STREQ(source_module("plain.cpp"), "plain.cpp");
}
