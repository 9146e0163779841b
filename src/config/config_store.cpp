#include "config/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/rulevalues.h"
#include "config/section.h"
#include "config/xml.h"
#include "log/log.h"
#include "util/clock.h"
#include "util/held_lock.h"
#include "util/settings.h"
#include "util/text.h"

std::unique_ptr<tinyxml2::XMLDocument> document;
std::mutex documentlock;
time_t documentsynctime = 0;
std::atomic<bool> loading{false};

namespace {

// A path that splits at ':' into at least two non-empty parts names a URL.
bool is_url(const std::string &path) {
    return string_break(path, ':').size() >= 2;
}

// Reads the whole configuration file at `path` into `text`. Only a regular
// file is read, and it is opened without blocking: a FIFO or a device named
// by mistake must not hold the caller (the interface's single lane) for ever.
// Returns what is wrong, empty on success.
std::string file_read(const std::string &path, std::string &text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd == -1) return "cannot open " + path + ": " + strerror(errno);
    struct stat info;
    std::string problem;
    if (fstat(fd, &info) != 0) {
        problem = "cannot read " + path + ": " + strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        problem = path + " is not a regular file";
    } else if (static_cast<uint64_t>(info.st_size) > CONFIG_TEXT_MAX) {
        problem = path + " is larger than " + std::to_string(CONFIG_TEXT_MAX) + " bytes";
    } else {
        text.resize(static_cast<size_t>(info.st_size));
        size_t done = 0;
        while (done < text.size()) {
            ssize_t got = read(fd, text.data() + done, text.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                problem = "cannot read " + path + ": " + strerror(errno);
                break;
            }
            if (got == 0) break;
            done += static_cast<size_t>(got);
        }
        text.resize(done);
    }
    close(fd);
    return problem;
}

// Sections that only a loadable module provides.
struct ModuleSection {
    const char *section;     // its element
    const char *subsection;  // the element of its entries
    const char *entries;     // what the entries are, for the message
    const char *module;      // the file that provides the section
};
constexpr ModuleSection MODULE_SECTIONS[] = {
    {"icap", "server", "ICAP servers", "libicap.so"},
};

// An element is on unless its BOOL "enabled" child says false.
bool element_enabled(const tinyxml2::XMLElement &element) {
    const tinyxml2::XMLElement *enabled = element.FirstChildElement("enabled");
    const char *text = enabled ? enabled->GetText() : nullptr;
    return !text || strcmp(text, "false") != 0;
}

// Entries the document gives a section whose module is not loaded would do
// nothing at all (ICAP servers that scan nothing): what is missing, or empty.
std::string modules_missing(const tinyxml2::XMLDocument &loaded) {
    const tinyxml2::XMLElement *root = loaded.FirstChildElement(CONFIG_ROOT);
    for (const ModuleSection &needed : MODULE_SECTIONS) {
        if (!root || Section::map.count(needed.section)) continue;
        const tinyxml2::XMLElement *section = root->FirstChildElement(needed.section);
        if (!section || !element_enabled(*section)) continue;
        for (const tinyxml2::XMLElement *entry = section->FirstChildElement(needed.subsection);
             entry; entry = entry->NextSiblingElement(needed.subsection))
            if (element_enabled(*entry))
                return std::string("the configuration names ") + needed.entries +
                       ", but their module " + needed.module +
                       " is not loaded: it is not in the module directory " + moduledir;
    }
    return {};
}

// What tinyxml2 found wrong with a text, with its line, for an operator.
std::string parse_problem(const tinyxml2::XMLDocument &parsed, const std::string &source) {
    std::string what = parsed.ErrorName();
    if (what.rfind("XML_ERROR_", 0) == 0) what = what.substr(strlen("XML_ERROR_"));
    for (char &c : what) c = c == '_' ? ' ' : static_cast<char>(tolower(c));
    // ErrorStr ends with the detail after "Line number=N: ", when it has one.
    std::string full = parsed.ErrorStr();
    size_t line_mark = full.find("Line number=");
    size_t detail = line_mark == std::string::npos ? line_mark : full.find(": ", line_mark);
    if (detail != std::string::npos) what += " (" + full.substr(detail + 2) + ")";
    std::string place = "cannot parse " + source;
    if (parsed.ErrorLineNum() > 0) place += ", line " + std::to_string(parsed.ErrorLineNum());
    return place + ": " + what;
}

// One thing wrong with a document, told two ways: the load's report and the
// configuration test's.
struct DocumentProblem {
    std::string load_text;
    std::string check_text;
};

// Parses `text` into `parsed` and tests every section's values in it without
// taking them. Returns every problem; empty when every section would take
// the document.
std::vector<DocumentProblem> document_problems(std::string_view text, const std::string &source,
                                               tinyxml2::XMLDocument &parsed) {
    if (parsed.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS)
        return {
            {"cannot load " + source + ": " + parsed.ErrorStr(), parse_problem(parsed, source)}};
    if (!parsed.FirstChildElement(CONFIG_ROOT)) {
        std::string why = source + " has no " + CONFIG_ROOT + " root element";
        return {{why, why}};
    }
    std::vector<DocumentProblem> problems;
    for (auto &[name, section] : Section::map)
        for (ValueFlaw &flaw : section->check(parsed))
            problems.push_back({std::move(flaw.load_text), std::move(flaw.check_text)});
    std::string missing = modules_missing(parsed);
    if (!missing.empty()) problems.push_back({missing, missing});
    return problems;
}

// The first problem of a document in the load's words; empty when there is
// none.
std::string document_check(std::string_view text, const std::string &source,
                           tinyxml2::XMLDocument &parsed) {
    std::vector<DocumentProblem> problems = document_problems(text, source, parsed);
    return problems.empty() ? std::string() : problems.front().load_text;
}

// Marks a change of the configuration; the caller holds documentlock. The
// time moves on by at least a second, so that a slave, which compares these
// times (whole seconds in Last-Modified), sees a change made in the same
// second as the one before it.
void document_changed() {
    documentsynctime = std::max(clock_now(), documentsynctime + 1);
}

// Loads every section from `document`; the caller holds documentlock.
void sections_load(int clear) {
    for (auto &[name, section] : Section::map) {
        try {
            section->load(*document, clear);
        } catch (const ConfigError &) {
            // The document has no element for this section: it keeps its values.
        }
    }
}

int refused(const char *caller, const std::string &why, std::string *problem) {
    putlog(LOG_ERRORS, "%s: %s", caller, why.c_str());
    if (problem) *problem = why;
    return 0;
}

// Drops text outside the root element: it is no configuration, and the
// parser would not read back the form in which it is written out.
void stray_text_remove(tinyxml2::XMLDocument &loaded) {
    for (tinyxml2::XMLNode *node = loaded.FirstChild(); node;) {
        tinyxml2::XMLNode *next = node->NextSibling();
        if (node->ToText()) loaded.DeleteChild(node);
        node = next;
    }
}

// Checks and applies a document; the caller holds documentlock.
int document_apply(std::string_view text, const std::string &source, int clear,
                   std::string *problem, const char *caller) {
    auto loaded = std::make_unique<tinyxml2::XMLDocument>();
    std::string why = document_check(text, source, *loaded);
    if (!why.empty()) return refused(caller, why, problem);
    stray_text_remove(*loaded);
    document = std::move(loaded);
    sections_load(clear);
    return 1;
}

}  // namespace

int (*config_url_loader)(const std::string &url, int clear, std::string *problem) = nullptr;

int config_load(int clear, const std::string &path, std::string *problem) {
    if (is_url(path)) {
        if (config_url_loader) return config_url_loader(path, clear, problem);
        return refused("config_load", "configurations from URLs are not available", problem);
    }
    std::string text;
    std::string why = file_read(path, text);
    if (!why.empty()) return refused("config_load", why, problem);

    HeldLock guard(documentlock);
    if (!document_apply(text, path, clear, problem, "config_load")) return 0;
    if (!slave) document_changed();
    return 1;
}

int config_text_load(std::string_view text, const std::string &source, int clear,
                     std::string *problem) {
    HeldLock guard(documentlock);
    // A document fetched from a master keeps the time of this proxy's own
    // last change: the master's copy is not a change made here.
    return document_apply(text, source, clear, problem, "config_url_load");
}

std::vector<std::string> config_check(std::string_view text, const std::string &source,
                                      tinyxml2::XMLDocument &parsed) {
    std::vector<std::string> texts;
    for (DocumentProblem &problem : document_problems(text, source, parsed))
        texts.push_back(std::move(problem.check_text));
    return texts;
}

std::vector<std::string> config_file_check(const std::string &path) {
    std::string text;
    std::string why = file_read(path, text);
    if (!why.empty()) return {why};
    tinyxml2::XMLDocument parsed;
    return config_check(text, path, parsed);
}

void config_document_take(std::unique_ptr<tinyxml2::XMLDocument> parsed,
                          const std::vector<Section *> &sections) {
    stray_text_remove(*parsed);
    HeldLock guard(documentlock);
    document = std::move(parsed);
    for (Section *section : sections) {
        try {
            section->load(*document, 1);
        } catch (const ConfigError &) {
            // Checked by the caller: the document has every section it names.
        }
    }
}

void config_xml_build() {
    if (!document || !document->FirstChildElement(CONFIG_ROOT)) {
        document = std::make_unique<tinyxml2::XMLDocument>();
        document->InsertEndChild(document->NewElement(CONFIG_ROOT));
    }
    for (auto &[name, section] : Section::map) section->save(*document);
}

std::string config_xml_text(bool mask) {
    HeldLock guard(documentlock);
    config_xml_build();
    tinyxml2::XMLPrinter printer;
    if (!mask) {
        document->Print(&printer);
        return printer.CStr();
    }
    tinyxml2::XMLDocument copy;
    document->DeepCopy(&copy);
    for (auto &[name, section] : Section::map) section->save(copy, true);
    copy.Print(&printer);
    return printer.CStr();
}

namespace {

// The file a save replaces: `path` itself, or the file a symbolic link at
// `path` names (the link stays a link). Empty, with `problem` set, when the
// path names something other than a regular file, or a link to nothing.
std::string save_target(const std::string &path, std::string &problem) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return path;  // a new file
        problem = strerror(errno);
        return {};
    }
    std::string target = path;
    if (S_ISLNK(info.st_mode)) {
        char *resolved = realpath(path.c_str(), nullptr);
        if (!resolved) {
            problem = std::string("the link names no file: ") + strerror(errno);
            return {};
        }
        target = resolved;
        free(resolved);
        if (stat(target.c_str(), &info) != 0) {
            problem = strerror(errno);
            return {};
        }
    }
    if (!S_ISREG(info.st_mode)) {
        problem = "not a regular file";
        return {};
    }
    return target;
}

}  // namespace

bool config_save(const std::string &path) {
    HeldLock guard(documentlock);
    config_xml_build();

    std::string problem;
    std::string target = save_target(path, problem);
    if (target.empty()) {
        putlog(LOG_ERRORS, "config_save: cannot write %s: %s", path.c_str(), problem.c_str());
        return false;
    }
    // Written beside the file and renamed over it, so a failed write never
    // leaves a truncated configuration behind.
    std::string temporary = target + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd == -1) {
        putlog(LOG_ERRORS, "config_save: cannot create %s: %s", temporary.c_str(), strerror(errno));
        return false;
    }
    struct stat old;
    fchmod(fd, stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0640);
    FILE *file = fdopen(fd, "w");
    if (!file) {
        close(fd);
        unlink(temporary.c_str());
        return false;
    }
    bool written = document->SaveFile(file) == tinyxml2::XML_SUCCESS;
    written = fflush(file) == 0 && written;
    written = fsync(fileno(file)) == 0 && written;
    written = fclose(file) == 0 && written;
    if (written && rename(temporary.c_str(), target.c_str()) == 0) return true;
    putlog(LOG_ERRORS, "config_save: cannot write %s: %s", path.c_str(), strerror(errno));
    unlink(temporary.c_str());
    return false;
}

void config_changed() {
    HeldLock guard(documentlock);
    document_changed();
}
