/*
 * Wraps tinyxml2 for reading the configuration: a file is loaded into a document, a section is
 * found as a named child of the CONFIG_ROOT element, and an XmlElement cursor either stays on that
 * section element or walks the section's same-named entries with next() while full() holds. Every
 * read goes through the cursor's current element. A missing section throws ConfigError when the
 * cursor is built; on an exhausted cursor has() is false and string_read() empty, while
 * check_active() throws.
 */
#include "config/xml.h"

#include <strings.h>
#include <tinyxml2.h>

#include <cstdio>

#include "config/rulevalues.h"
#include "util/fatal.h"

bool xml_load_file(tinyxml2::XMLDocument &document, const std::string &path) {
    FILE *file = fopen(path.c_str(), "rbe");
    // The library's own attempt names the failure in the document.
    if (!file) return document.LoadFile(path.c_str()) == tinyxml2::XML_SUCCESS;
    bool loaded = document.LoadFile(file) == tinyxml2::XML_SUCCESS;
    // LoadFile(FILE*) leaves the stream open, so it is closed here whether or not parsing
    // succeeded.
    fclose(file);
    return loaded;
}

tinyxml2::XMLElement *section_select(tinyxml2::XMLDocument &document, const std::string &name) {
    tinyxml2::XMLElement *root = document.FirstChildElement(CONFIG_ROOT);
    QV_ASSERT(root != nullptr);
    tinyxml2::XMLElement *element = root->FirstChildElement(name.c_str());
    if (!element) throw ConfigError();
    return element;
}

XmlElement::XmlElement(tinyxml2::XMLDocument &document, const std::string &section)
    : current(section_select(document, section)), section(section) {}

XmlElement::XmlElement(tinyxml2::XMLDocument &document, const std::string &section,
                       const std::string &subsection)
    : section(section), subsection(subsection), entry(1) {
    // With no matching child, current stays null and full() is false from the start, while entry
    // is already 1.
    current = section_select(document, section)->FirstChildElement(subsection.c_str());
}

void XmlElement::next() {
    if (!current) return;
    current = current->NextSiblingElement(subsection.c_str());
    // entry is counted even when the step runs off the end: after three entries it goes 1, 2, 3,
    // then 4 with current null; later calls return early and leave it at 4.
    entry++;
}

bool XmlElement::has(const std::string &name) const {
    return current && current->FirstChildElement(name.c_str()) != nullptr;
}

std::string XmlElement::string_read(const std::string &name) const {
    if (!current) return "";
    const tinyxml2::XMLElement *child = current->FirstChildElement(name.c_str());
    const char *text = child ? child->GetText() : nullptr;
    return text ? text : "";
}

int XmlElement::check_active(const std::string &name) const {
    const tinyxml2::XMLElement *child =
        current ? current->FirstChildElement(name.c_str()) : nullptr;
    // A cursor past its end and a missing child both throw here, unlike string_read(), which
    // returns empty.
    if (!child) throw ConfigError();
    const char *active = child->Attribute("active");
    // An absent attribute counts as active; strcasecmp lets "TRUE" or "True" match too.
    if (!active || strcasecmp(active, "true") == 0) return 1;
    if (strcasecmp(active, "false") == 0) return 0;
    throw ConfigError();
}
