// The configuration document: loading it from a file or a URL into every
// section, and building and saving it from the sections.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
}
class Section;

// The configuration document last loaded; saves update it. Guarded by
// `documentlock`, which is always taken before any section lock.
extern std::unique_ptr<tinyxml2::XMLDocument> document;
extern std::mutex documentlock;
// Time of the last change of the configuration (load from the file or an
// edit; every change moves it on by at least a second); guarded by
// `documentlock`. Synchronisation from a master compares it.
extern time_t documentsynctime;

// Set while the configuration is being loaded at start-up: outbound
// connections made then (a configuration fetched from a URL or a master) use
// a fixed time-out and no interface selection.
extern std::atomic<bool> loading;

// Loads the configuration from `path` into every section, in name order; a
// section the document lacks keeps its values. A path with a scheme ("a:b")
// is fetched as a URL; any other path must name a regular file. With `clear`
// the sections' entries are replaced, otherwise the document's entries are
// appended. Every value is tested before any is taken: returns 1 when the
// document was read and applied; 0 when it could not be read or parsed, has
// no "quillvane" root, holds a value that does not fit its field, or gives
// entries to a section whose module is not loaded. Then
// nothing changes, and `problem` (when given) says why, for an operator; the
// reason is also logged.
int config_load(int clear, const std::string &path, std::string *problem = nullptr);

// Fetches and loads a configuration from a URL (config_url_load of
// configuration sync, set by start-up); null: URLs are not loaded. Returns
// and reports as config_load does.
extern int (*config_url_loader)(const std::string &url, int clear, std::string *problem);

// Loads a configuration document given as text; `source` names it in log
// lines and in `problem`. Returns and reports as config_load does, without
// changing documentsynctime (a document fetched from a master is not a change
// made here).
int config_text_load(std::string_view text, const std::string &source, int clear,
                     std::string *problem = nullptr);

// Parses `text` into `parsed` and tests every section's values in it (the
// test the load makes first), taking nothing. Returns every problem, for an
// operator: "section S, entry N, field F: must be TYPE, is VALUE", a parse
// error with its line, a missing root, entries for a module that is not
// loaded. Empty: every section would take the document.
std::vector<std::string> config_check(std::string_view text, const std::string &source,
                                      tinyxml2::XMLDocument &parsed);
// config_check of the file at `path` (a regular file only); a file that
// cannot be read is one problem.
std::vector<std::string> config_file_check(const std::string &path);

// Makes `parsed` (which config_check passed) the document and loads
// `sections` from it, their entries replaced. Does not change
// documentsynctime.
void config_document_take(std::unique_ptr<tinyxml2::XMLDocument> parsed,
                          const std::vector<Section *> &sections);

// Longest configuration file or fetched document that is read.
constexpr size_t CONFIG_TEXT_MAX = 64 * 1024 * 1024;

// Makes every section write itself into `document` (created when there is
// none). The caller holds documentlock.
void config_xml_build();

// Rebuilds the document and returns its XML text (the configuration served
// to a synchronisation slave or shown to an operator). With `mask` every
// secret reads "[hidden]"; the document itself keeps the real values.
std::string config_xml_text(bool mask);

// Rebuilds the document and writes it to `path`, replacing the file at once
// (never leaving half a file). A symbolic link is followed: the file it
// names is replaced and the link stays. Refused (logged, false) when `path`
// names something other than a regular file, or a link to nothing. Returns
// true when the file was written.
bool config_save(const std::string &path);

// Sets documentsynctime to now under documentlock (after an edit), at least a
// second past its last value.
void config_changed();
