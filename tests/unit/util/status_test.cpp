// Status and error tables.
#include "util/status.h"

#include <gtest/gtest.h>

namespace {

// 418 is not in the table and reads "Unknown". Negative codes -1 to -4 pick template names.
// qvane_ldaperror keeps a separate table in which 7 reads "OK".
TEST(Status, NamesAndCodes) {
    EXPECT_STREQ(code_to_error(418), "Unknown");
    EXPECT_STREQ(code_to_error(503), "Connection Failed");
    EXPECT_STREQ(code_to_error(407), "Proxy Authentication Required");
    EXPECT_STREQ(error_to_template(-4), "badauth");
    EXPECT_STREQ(error_to_template(-3), "nodns");
    EXPECT_STREQ(error_to_template(-2), "noconnect");
    EXPECT_STREQ(error_to_template(-1), "unknown");
    EXPECT_STREQ(qvane_ldaperror(-1), "Authentication could not be performed");
    EXPECT_STREQ(qvane_ldaperror(7), "OK");
}

}  // namespace
