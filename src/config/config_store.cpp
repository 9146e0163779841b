#include "config/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/rulevalues.h"
#include "config/section.h"
#include "config/xml.h"
#include "log/log.h"
#include "main/settings.h"
#include "util/clock.h"
#include "util/held_lock.h"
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

}  // namespace

int (*config_url_loader)(const std::string &url, int clear) = nullptr;

int config_load(int clear, const std::string &path) {
    if (is_url(path)) {
        if (config_url_loader) return config_url_loader(path, clear);
        putlog(LOG_ERRORS, "config_load: configurations from URLs are not available");
        return 0;
    }

    HeldLock guard(documentlock);
    auto loaded = std::make_unique<tinyxml2::XMLDocument>();
    if (!xml_load_file(*loaded, path)) {
        putlog(LOG_ERRORS, "config_load: cannot load %s: %s", path.c_str(), loaded->ErrorStr());
        return 0;
    }
    if (!loaded->FirstChildElement(CONFIG_ROOT)) {
        putlog(LOG_ERRORS, "config_load: %s has no %s root element", path.c_str(), CONFIG_ROOT);
        return 0;
    }
    document = std::move(loaded);
    sections_load(clear);
    if (!slave) documentsynctime = clock_now();
    return 1;
}

std::string config_check(const std::string &path) {
    if (is_url(path)) return {};
    tinyxml2::XMLDocument loaded;
    if (!xml_load_file(loaded, path))
        return std::string("cannot load ") + path + ": " + loaded.ErrorStr();
    if (!loaded.FirstChildElement(CONFIG_ROOT))
        return path + " has no " + CONFIG_ROOT + " root element";
    for (auto &[name, section] : Section::map) {
        std::string problem = section->check(loaded);
        if (!problem.empty()) return problem;
    }
    return modules_missing(loaded);
}

std::string config_modules_missing(const std::string &path) {
    if (is_url(path)) return {};
    tinyxml2::XMLDocument loaded;
    if (loaded.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) return {};
    return modules_missing(loaded);
}

int config_text_load(std::string_view text, const std::string &source, int clear) {
    HeldLock guard(documentlock);
    auto loaded = std::make_unique<tinyxml2::XMLDocument>();
    if (loaded->Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS ||
        !loaded->FirstChildElement(CONFIG_ROOT)) {
        putlog(LOG_ERRORS, "config_url_load: the document from %s is not a configuration",
               source.c_str());
        return 0;
    }
    // A document fetched from a master keeps the time of this proxy's own
    // last change: the master's copy is not a change made here.
    document = std::move(loaded);
    sections_load(clear);
    return 1;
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

bool config_save(const std::string &path) {
    HeldLock guard(documentlock);
    config_xml_build();

    // Written beside the file and renamed over it, so a failed write never
    // leaves a truncated configuration behind.
    std::string temporary = path + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd == -1) {
        putlog(LOG_ERRORS, "config_save: cannot create %s: %s", temporary.c_str(), strerror(errno));
        return false;
    }
    struct stat old;
    fchmod(fd, stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0640);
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
    if (written && rename(temporary.c_str(), path.c_str()) == 0) return true;
    putlog(LOG_ERRORS, "config_save: cannot write %s: %s", path.c_str(), strerror(errno));
    unlink(temporary.c_str());
    return false;
}

void config_changed() {
    HeldLock guard(documentlock);
    documentsynctime = clock_now();
}
