// Content types by file-name extension, as a mime.types file lists them:
// one type per line followed by its extensions, "#" starting a comment.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

// The system's table of content types by extension.
inline constexpr const char SYSTEM_MIME_TYPES[] = "/etc/mime.types";

class MimeTypes {
  public:
    MimeTypes() = default;
    // Reads the file; one that cannot be read leaves the table empty (and
    // says so in the diagnostic log).
    explicit MimeTypes(const std::string &path);
    // Takes the lines of a mime.types text. An extension listed twice keeps
    // its first type.
    void add(std::string_view text);
    // The type of the extension of the last path segment of `name` (after
    // its last "."; a name that only starts with "." has none), compared
    // without case; empty when the table does not list it.
    std::string find(std::string_view name) const;
    size_t size() const { return by_extension.size(); }

  private:
    std::unordered_map<std::string, std::string> by_extension;
};
