#include "web/sync.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "config/config_store.h"
#include "config/section.h"
#include "config/xml.h"
#include "http/fetch.h"
#include "log/log.h"
#include "util/base64.h"
#include "util/held_lock.h"
#include "util/interface_host.h"
#include "util/offload.h"
#include "util/settings.h"
#include "util/text.h"
#include "util/times.h"
#include "util/url.h"

int config_url_load(const std::string &url, int clear, std::string *problem) {
    // The URL may carry a password: only its host goes into the log.
    std::optional<URL> parsed = url_parse(url);
    if (!parsed) {
        putlog(LOG_ERRORS, "config_url_load: the configuration path is not a URL");
        if (problem) *problem = "the configuration path is not a URL";
        return 0;
    }
    std::unique_ptr<HTTPRESPONSE> fetched = http_fetch(url);
    if (!fetched || fetched->header->code != 200) {
        putlog(LOG_ERRORS, "config_url_load: cannot fetch from %s", parsed->host.c_str());
        if (problem) *problem = "cannot fetch from " + parsed->host;
        return 0;
    }
    return config_text_load(fetched->body.view(), parsed->host, clear, problem);
}

namespace {

// Longest login file that is read: one line of a user name and a password.
constexpr off_t SYNC_LOGIN_MAX = 4096;

// Only one synchronisation runs at a time.
std::atomic<bool> sync_running{false};

std::string master_name() {
    return masterhost + ":" + std::to_string(masterport);
}

// Seconds the master may take to accept the connection and for each wait of
// its answer: an attempt does not outlast its interval, within 5 to 30 s.
int sync_timeout() {
    return std::clamp(syncinterval, 5, 30);
}

// The master's answer to "/xml", or why there is none.
struct MasterAnswer {
    std::unique_ptr<HTTPRESPONSE> response;  // null: see `problems`
    time_t modified = 0;                     // its Last-Modified
    std::vector<std::string> problems;       // one log line each
    bool attempted = true;                   // false: no login to ask with
};

// Asks the master for its document. The master is asked as a proxy for the
// interface host's "/xml", so that -M may name it by a host name: the
// path form would have to name one of its listening addresses.
MasterAnswer master_fetch() {
    MasterAnswer answer;
    std::string master = master_name();
    if (syncuser.empty()) {
        answer.problems = {"no interface credentials for master " + master +
                           " (-W): not synchronising"};
        answer.attempted = false;
        return answer;
    }
    FetchOptions options;
    options.parent_host = masterhost;
    options.parent_port = masterport;
    options.timeout = sync_timeout();
    options.authorization = "Basic " + base64_encode(syncuser + ":" + syncpassword);
    std::unique_ptr<HTTPRESPONSE> response =
        http_fetch(std::string("http://") + INTERFACE_HOSTNAME + "/xml", options);
    if (!response) {
        answer.problems = {"No Response from " + master};
        return answer;
    }
    int code = response->header->code;
    if (code != 200) {
        answer.problems = {master + " responded with " + std::to_string(code)};
        if (code == 401 || code == 403)
            answer.problems.push_back("master " + master + " refused the interface login");
        return answer;
    }
    std::optional<time_t> modified = gmt_parse(response->header->last_modified);
    if (!modified) {
        answer.problems = {"Cannot estimate last configuration update of " + masterhost};
        return answer;
    }
    answer.modified = *modified;
    answer.response = std::move(response);
    return answer;
}

// True when `name` is one of the comma-separated names of `list` (case and
// blanks around the names ignored).
bool names(const std::string &list, const std::string &name) {
    for (std::string item : string_break(list, ',')) {
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        if (strcasecmp(item.c_str(), name.c_str()) == 0) return true;
    }
    return false;
}

// The sections this slave takes from its master (-S, -E), in registry order.
std::vector<Section *> sections_wanted() {
    std::vector<Section *> wanted;
    for (auto &[name, section] : Section::map) {
        if (!syncsections.empty() && !names(syncsections, name)) continue;
        if (names(nosyncsections, name)) continue;
        wanted.push_back(section);
    }
    return wanted;
}

constexpr const char *HIDDEN = "[hidden]";

bool hidden_child(const tinyxml2::XMLElement *element, const Field &field) {
    if (!field.secret) return false;
    const tinyxml2::XMLElement *child = element->FirstChildElement(field.name.c_str());
    const char *text = child ? child->GetText() : nullptr;
    return text && strcmp(text, HIDDEN) == 0;
}

// The first secret field `section` has as "[hidden]" in the document, as
// "section S, field F"; empty when none. A master writes its secrets so
// for a requester it does not take as an administrator: taking that text
// would replace every password with it.
std::string hidden_secret(const tinyxml2::XMLElement *element, const Section &section) {
    for (const Field &field : section.global_defaults())
        if (hidden_child(element, field))
            return "section " + section.name + ", field " + field.name;
    for (const Subsection &subsection : section.subsections)
        for (const tinyxml2::XMLElement *entry =
                 element->FirstChildElement(subsection.name.c_str());
             entry; entry = entry->NextSiblingElement(subsection.name.c_str()))
            for (const Field &field : subsection.fields)
                if (hidden_child(entry, field))
                    return "section " + section.name + ", field " + field.name;
    return {};
}

// The master's document, parsed and tested before anything takes it.
struct DocumentTest {
    std::unique_ptr<tinyxml2::XMLDocument> parsed = std::make_unique<tinyxml2::XMLDocument>();
    std::vector<Section *> sections;   // what this slave takes
    std::vector<std::string> invalid;  // what is wrong with it
    std::vector<std::string> missing;  // sections to take that it lacks
};

DocumentTest document_test(std::string_view text) {
    DocumentTest test;
    test.sections = sections_wanted();
    test.invalid = config_check(text, "the document", *test.parsed);
    const tinyxml2::XMLElement *root = test.parsed->FirstChildElement(CONFIG_ROOT);
    if (!root) return test;
    for (Section *section : test.sections) {
        const tinyxml2::XMLElement *element = root->FirstChildElement(section->name.c_str());
        if (!element) {
            test.missing.push_back(section->name);
            continue;
        }
        std::string hidden = hidden_secret(element, *section);
        if (!hidden.empty()) {
            test.invalid.push_back("the master hid its secrets (" + hidden +
                                   "): it did not take this proxy's login (-W) as an "
                                   "administrator's");
            break;
        }
    }
    return test;
}

void sync_failed() {
    putlog(LOG_ERRORS | LOG_SYNC, "failed to syncronize with master");
}

// Takes the master's document when it changed: test, load, save. Runs on the
// offload pool (or at start, before any loop runs): it takes documentlock and
// the sections' write locks for as long as the load lasts.
void document_sync(const MasterAnswer &answer) {
    time_t synced;
    {
        HeldLock guard(documentlock);
        synced = documentsynctime;
    }
    if (answer.modified == synced) {
        putlog(LOG_DEBUGGING | LOG_SYNC, "already syncronized with %s:%d at %d", masterhost.c_str(),
               masterport, static_cast<int>(synced));
        return;
    }
    DocumentTest test = document_test(answer.response->body.view());
    if (!test.invalid.empty()) {
        std::string why;
        for (const std::string &problem : test.invalid) why += (why.empty() ? "" : "; ") + problem;
        putlog(LOG_ERRORS | LOG_SYNC, "invalid data recieved from %s:%d: %s", masterhost.c_str(),
               masterport, why.c_str());
        sync_failed();
        return;
    }
    if (!test.missing.empty()) {
        // Nothing is taken from a document that lacks a section to take: the
        // slave would serve half its master's configuration and half its own.
        for (const std::string &name : test.missing)
            putlog(LOG_ERRORS | LOG_SYNC, "failed to syncronize section: %s ", name.c_str());
        putlog(LOG_ERRORS | LOG_SYNC, "failed to synchronize local configuration file %s",
               configfile.c_str());
        sync_failed();
        return;
    }

    putlog(LOG_SYNC, "syncronizing with %s:%d", masterhost.c_str(), masterport);
    config_document_take(std::move(test.parsed), test.sections);
    for (Section *section : test.sections)
        putlog(LOG_SYNC, "syncronized section: %s", section->name.c_str());
    if (!configfile.empty()) {
        if (!config_save(configfile)) {
            // The time stays: the next attempt loads and saves again.
            putlog(LOG_ERRORS | LOG_SYNC, "failed to synchronize local configuration file %s",
                   configfile.c_str());
            return;
        }
        putlog(LOG_SYNC, "synchronized local configuration file %s", configfile.c_str());
    }
    HeldLock guard(documentlock);
    documentsynctime = answer.modified;
}

}  // namespace

bool sync_login_read(const std::string &path, std::string &problem) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd == -1) {
        problem = std::string("cannot open the file: ") + strerror(errno);
        return false;
    }
    struct stat info;
    std::string text;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > SYNC_LOGIN_MAX) {
        problem = "not a regular file of at most " + std::to_string(SYNC_LOGIN_MAX) + " bytes";
    } else {
        text.resize(static_cast<size_t>(info.st_size));
        ssize_t got;
        do {
            got = read(fd, text.data(), text.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) problem = std::string("cannot read the file: ") + strerror(errno);
        text.resize(got < 0 ? 0 : static_cast<size_t>(got));
    }
    close(fd);
    if (!problem.empty()) return false;
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    // Neither part is quoted: the file holds a password.
    if (colon == 0 || colon == std::string::npos || has_control_bytes(line)) {
        problem = "the file must hold one line user:password";
        return false;
    }
    syncuser = line.substr(0, colon);
    syncpassword = line.substr(colon + 1);
    return true;
}

void config_sync(void *) {
    if (!slave) return;
    bool idle = false;
    if (!sync_running.compare_exchange_strong(idle, true)) {
        putlog(LOG_DEBUGGING | LOG_SYNC, "the last synchronisation with %s:%d still runs",
               masterhost.c_str(), masterport);
        return;
    }
    struct Release {
        ~Release() { sync_running = false; }
    } release;

    MasterAnswer answer = master_fetch();
    for (const std::string &problem : answer.problems)
        putlog(LOG_ERRORS | LOG_SYNC, "%s", problem.c_str());
    if (!answer.response) {
        if (answer.attempted) sync_failed();
        return;
    }
    if (!offload_or_skip(OffloadKind::Interface, [&answer] { document_sync(answer); }))
        sync_failed();
}

std::vector<std::string> config_sync_check() {
    MasterAnswer answer = master_fetch();
    if (!answer.response) return answer.problems;
    DocumentTest test = document_test(answer.response->body.view());
    std::vector<std::string> problems = test.invalid;
    for (const std::string &name : test.missing)
        problems.push_back("section " + name + ": missing from the master's document");
    return problems;
}
