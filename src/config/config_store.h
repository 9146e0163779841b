// The configuration document: loading it from a file or a URL into every
// section, and building and saving it from the sections.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tinyxml2 {
class XMLDocument;
}

// The configuration document last loaded; saves update it. Guarded by
// `documentlock`, which is always taken before any section lock.
extern std::unique_ptr<tinyxml2::XMLDocument> document;
extern std::mutex documentlock;
// Time of the last change of the configuration (load from the file or an
// edit); guarded by `documentlock`. Synchronisation from a master compares it.
extern time_t documentsynctime;

// Set while the configuration is being loaded at start-up: outbound
// connections made then (a configuration fetched from a URL or a master) use
// a fixed time-out and no interface selection.
extern std::atomic<bool> loading;

// Loads the configuration from `path` into every section, in name order; a
// section the document lacks keeps its values. A path with a scheme ("a:b")
// is fetched as a URL. With `clear` the sections' entries are replaced,
// otherwise the document's entries are appended. Returns 1 when the document
// was read and applied, 0 (with a log line, nothing changed) when it could
// not be read, parsed or has no "quillvane" root. A value that does not fit
// its field stops the process ("flawed XML file").
int config_load(int clear, const std::string &path);

// Fetches and loads a configuration from a URL (config_url_load of
// configuration sync, set by start-up); null: URLs are not loaded.
extern int (*config_url_loader)(const std::string &url, int clear);

// Reads the file `path` and tests every section's values without taking
// them. Returns what is wrong, as text for an operator (the file cannot be
// read or parsed, has no root element, a value does not fit its field, or it
// needs a module that is not loaded: see config_modules_missing); empty when
// the file may be loaded. A URL is not tested (empty).
std::string config_check(const std::string &path);

// What module the configuration file `path` needs that is not loaded: it
// gives entries to a section only a module provides (ICAP servers without
// libicap.so), which would then do nothing. The text names the module
// directory; empty when nothing is missing or the file cannot be read
// (config_load says why).
std::string config_modules_missing(const std::string &path);

// Loads a configuration document given as text; `source` names it in log
// lines. Returns 1 when it was parsed and applied, 0 (logged, nothing
// changed) when it is not a configuration.
int config_text_load(std::string_view text, const std::string &source, int clear);

// Makes every section write itself into `document` (created when there is
// none). The caller holds documentlock.
void config_xml_build();

// Rebuilds the document and returns its XML text (the configuration served
// to a synchronisation slave or shown to an operator). With `mask` every
// secret reads "[hidden]"; the document itself keeps the real values.
std::string config_xml_text(bool mask);

// Rebuilds the document and writes it to `path` (replacing the file at once,
// never leaving half a file). Returns true when the file was written.
bool config_save(const std::string &path);

// Sets documentsynctime to now under documentlock (after an edit).
void config_changed();
