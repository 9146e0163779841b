#include "util/mimetypes.h"

#include <gtest/gtest.h>

TEST(MimeTypes, ExtensionsOfTheLastSegment) {
    MimeTypes types;
    types.add(
        "# comment line\n"
        "text/plain\t\t\ttxt text\r\n"
        "application/gzip gz # trailing comment\n"
        "image/x-first art\n"
        "message/rfc822 eml art\n"
        "noslash foo\n"
        "application/x-empty\n");
    struct Case {
        const char *name;
        const char *type;
    } cases[] = {
        {"/pub/readme.txt", "text/plain"},
        {"/pub/README.TXT", "text/plain"},
        {"archive.tar.gz", "application/gzip"},
        {"/a.gz/readme", ""},  // the extension of a directory is not the file's
        {"/pub/.txt", ""},     // a hidden file has no extension
        {"/pub/name.", ""},
        {"/pub/picture.art", "image/x-first"},  // the first listing wins
        {"/pub/x.foo", ""},                     // a line without a type/subtype is skipped
        {"/pub/x.comment", ""},
        {"", ""},
    };
    for (const Case &test : cases) EXPECT_EQ(types.find(test.name), test.type) << test.name;
}

TEST(MimeTypes, SystemTable) {
    MimeTypes system(SYSTEM_MIME_TYPES);
    ASSERT_GT(system.size(), 100u);
    EXPECT_EQ(system.find("/x/page.html"), "text/html");
    EXPECT_EQ(system.find("/x/image.png"), "image/png");
    MimeTypes missing("/nonexistent/mime.types");
    EXPECT_EQ(missing.size(), 0u);
    EXPECT_EQ(missing.find("a.txt"), "");
}
