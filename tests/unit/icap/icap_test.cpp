// The ICAP client's reading of Encapsulated values, and its schema.
#include "icap/icap.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

namespace {

struct Case {
    const char *text;
    Encapsulation expected;
};

TEST(Encapsulation, OffsetsByName) {
    const Case cases[] = {
        {"res-hdr=0, res-body=161", {.res_hdr = 0, .res_body = 161}},
        {"req-hdr=0, null-body=170", {.req_hdr = 0, .null_body = 170}},
        {"req-hdr=0, res-hdr=137, res-body=296", {.req_hdr = 0, .res_hdr = 137, .res_body = 296}},
        // Any case, blanks, unknown parts and bad numbers.
        {"RES-HDR=0,   Res-Body=5", {.res_hdr = 0, .res_body = 5}},
        {"opt-body=3, res-hdr=x, req-body=-4, null-body=99999999999", {}},
        {"", {}},
        {",,,", {}},
    };
    for (const Case &c : cases) {
        Encapsulation got = ICAPSection::encapsulation_parse(c.text);
        EXPECT_EQ(got.req_hdr, c.expected.req_hdr) << c.text;
        EXPECT_EQ(got.res_hdr, c.expected.res_hdr) << c.text;
        EXPECT_EQ(got.req_body, c.expected.req_body) << c.text;
        EXPECT_EQ(got.res_body, c.expected.res_body) << c.text;
        EXPECT_EQ(got.null_body, c.expected.null_body) << c.text;
    }
}

// The module carries its section's schema beside it; the program's schema
// describes the same section for the forms and the configuration tools.
TEST(IcapSchema, TheModulesSchemaIsTheProgramsSection) {
    tinyxml2::XMLDocument module_schema, program_schema;
    ASSERT_EQ(module_schema.LoadFile(QV_SOURCE_ROOT "modules/icap/icap.xml"),
              tinyxml2::XML_SUCCESS);
    ASSERT_EQ(program_schema.LoadFile(QV_ETC_DIR "section.xml"), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement *in_module =
        module_schema.FirstChildElement("section")->FirstChildElement("icap");
    const tinyxml2::XMLElement *in_program =
        program_schema.FirstChildElement("section")->FirstChildElement("icap");
    ASSERT_TRUE(in_module && in_program);
    tinyxml2::XMLPrinter module_text, program_text;
    in_module->Accept(&module_text);
    in_program->Accept(&program_text);
    EXPECT_STREQ(module_text.CStr(), program_text.CStr());
}

}  // namespace
