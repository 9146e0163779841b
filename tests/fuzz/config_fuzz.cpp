// Configuration documents (a file, or one fetched from a master): the XML,
// the section cursor and every section's field loading against the
// program's schema. A document that checks clean loads, and what the
// sections then write out checks clean, loads again and writes the same
// configuration element.
// The sections here take their fields but build no rules: building rules
// opens files and directories.
#include <tinyxml2.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "config/config_store.h"
#include "config/section.h"
#include "config/xml.h"
#include "fuzz_support.h"

namespace {

class FieldsOnly : public Section {
  public:
    explicit FieldsOnly(const std::string &name) : Section(name) {}
    void update() override {}
};

void sections_create() {
    // Kept for the whole run, as the program keeps its sections.
    static auto *sections = new std::vector<std::unique_ptr<FieldsOnly>>;
    if (!sections->empty()) return;
    sectionxml = new tinyxml2::XMLDocument;
    CHECK(sectionxml->LoadFile(QV_SOURCE_ROOT "etc/section.xml") == tinyxml2::XML_SUCCESS);
    for (const tinyxml2::XMLElement *section =
             sectionxml->FirstChildElement("section")->FirstChildElement();
         section; section = section->NextSiblingElement())
        sections->push_back(std::make_unique<FieldsOnly>(section->Name()));
}

std::string problems(tinyxml2::XMLDocument &parsed) {
    for (auto &[name, section] : Section::map) {
        std::vector<ValueFlaw> flaws = section->check(parsed);
        if (!flaws.empty())
            return flaws.front().load_text.empty() ? "flawed" : flaws.front().load_text;
    }
    return {};
}

// The configuration element as text (what lies outside it is not kept).
std::string root_text(const tinyxml2::XMLDocument &parsed) {
    tinyxml2::XMLPrinter printer;
    parsed.FirstChildElement(CONFIG_ROOT)->Accept(&printer);
    return printer.CStr();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    sections_create();
    std::string_view text = fuzz_text(data, size);
    tinyxml2::XMLDocument parsed;
    if (parsed.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return 0;
    if (!parsed.FirstChildElement(CONFIG_ROOT)) return 0;
    // The cursor over every element the document names.
    for (const tinyxml2::XMLElement *section =
             parsed.FirstChildElement(CONFIG_ROOT)->FirstChildElement();
         section; section = section->NextSiblingElement()) {
        try {
            XmlElement cursor(parsed, section->Name());
            for (const tinyxml2::XMLElement *child = section->FirstChildElement(); child;
                 child = child->NextSiblingElement()) {
                XmlElement entries(parsed, section->Name(), child->Name());
                for (int n = 0; entries.full() && n < 64; n++, entries.next()) {
                    entries.string_read("comment");
                    try {
                        entries.check_active("comment");
                    } catch (const ConfigError &) {
                    }
                }
            }
        } catch (const ConfigError &) {
        }
    }
    if (!problems(parsed).empty()) return 0;
    CHECK(config_text_load(text, "fuzz", 1) == 1);
    std::string saved = config_xml_text(false);
    tinyxml2::XMLDocument reread;

    CHECK(reread.Parse(saved.c_str(), saved.size()) == tinyxml2::XML_SUCCESS);
    CHECK(problems(reread).empty());
    CHECK(config_text_load(saved, "fuzz", 1) == 1);
    tinyxml2::XMLDocument saved_again;
    std::string text_again = config_xml_text(false);
    CHECK(saved_again.Parse(text_again.c_str(), text_again.size()) == tinyxml2::XML_SUCCESS);
    CHECK(root_text(saved_again) == root_text(reread));
    config_xml_text(true);
    return 0;
}
