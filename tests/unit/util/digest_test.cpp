// Message digests.
#include "util/digest.h"

#include <gtest/gtest.h>

namespace {

TEST(Digest, Md5) {
    EXPECT_EQ(md5_string(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_string("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // A digest that begins with "0" keeps its leading zeros.
    EXPECT_EQ(md5_string("363"), "00411460f7c92d2124a67ea0f4cb5f85");
}

}  // namespace
