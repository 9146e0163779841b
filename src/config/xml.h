// Cursor over the configuration document: the element of one section, or the
// entries of one of its subsections in document order.
#pragma once

#include <string>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

// Root element of the configuration document.
constexpr const char *CONFIG_ROOT = "quillvane";

// Loads `path` into `document` as XMLDocument::LoadFile does, through a
// close-on-exec descriptor (a program started meanwhile inherits none).
// Returns true on success; otherwise the document holds the error.
bool xml_load_file(tinyxml2::XMLDocument &document, const std::string &path);

// Returns the element of section `name` below the root. A document without
// the root is fatal (callers check the root when they parse); a missing
// section element throws ConfigError.
tinyxml2::XMLElement *section_select(tinyxml2::XMLDocument &document, const std::string &name);

class XmlElement {
  public:
    // Positions on the section's element; element_get() gives "". Throws
    // ConfigError when the document has no element for the section.
    XmlElement(tinyxml2::XMLDocument &document, const std::string &section);
    // Positions on the first entry named `subsection` inside the section's
    // element; none leaves the cursor empty. Throws ConfigError when the
    // section element is missing.
    XmlElement(tinyxml2::XMLDocument &document, const std::string &section,
               const std::string &subsection);

    // True while positioned on an element.
    bool full() const { return current != nullptr; }
    // Moves to the next sibling with the same name.
    void next();
    // True when the element has a child named `name`.
    bool has(const std::string &name) const;
    // Text of the first child element named `name`; empty when the child or
    // its text is missing.
    std::string string_read(const std::string &name) const;
    // The `active` attribute of the first child named `name`: absent or "true"
    // (any case) gives 1, "false" (any case) 0. Another value, or a missing
    // child, throws ConfigError.
    int check_active(const std::string &name) const;

    // The element the cursor is on, or nullptr.
    const tinyxml2::XMLElement *element() const { return current; }
    const std::string &section_get() const { return section; }
    const std::string &element_get() const { return subsection; }
    // Which entry of its subsection the cursor is on, counting from 1; 0 on
    // the section's own element.
    int entry_get() const { return entry; }

  private:
    tinyxml2::XMLElement *current = nullptr;
    std::string section;
    std::string subsection;
    int entry = 0;
};
