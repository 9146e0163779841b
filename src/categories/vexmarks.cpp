/*
 * Gives requests category scores for their host and adds or removes profiles by the configured
 * rules. categorise fills a request's score array once, through site_lookup: the cache first, then
 * the table of recent misses, then joining a lookup already running for that site or running the
 * query on a DNS offload thread and handing its result to the waiters. check_profiles then walks
 * the rules under the section's read lock. cachedump runs as a background loop: it loads the hints
 * files and the cache file once, looks up the sites of a feed that vexmarks_feed_create makes from
 * an access log, then writes the cache out at each interval.
 */
#include "categories/vexmarks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <unordered_set>

#include "cache/header_t.h"
#include "config/fields/vexmarks.h"
#include "http/connection_t.h"
#include "log/log.h"
#include "util/clock.h"
#include "util/held_lock.h"
#include "util/interface_host.h"
#include "util/offload.h"
#include "util/settings.h"
#include "util/text.h"
#include "util/wait.h"

// The entry points at the end do nothing while this is null.
VEXMARKS_Section *vexmarks_section = nullptr;

namespace {

// Blanks and tabs only; an all-blank text gives an empty string.
std::string trimmed(const std::string &text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A whole decimal number (an optional sign and digits, nothing else).
bool whole_number(const std::string &text, int &value) {
    std::string number = trimmed(text);
    if (number.empty()) return false;
    try {
        // A text string_to_int refuses leaves value unchanged.
        value = string_to_int(number);
    } catch (const ConfigError &) {
        return false;
    }
    return true;
}

}  // namespace

// The last dash splits, and a dash at the start is a sign: "-5" gives -5 to -5, "10-20" gives 10
// to 20, "5-" fails on its empty second half.
bool vexmarks_score_range(const std::string &text, int &minimum, int &maximum) {
    std::string range = trimmed(text);
    size_t dash = range.rfind('-');
    if (dash == std::string::npos || dash == 0) {
        if (!whole_number(range, minimum)) return false;
        maximum = minimum;
        return true;
    }
    return whole_number(range.substr(0, dash), minimum) &&
           whole_number(range.substr(dash + 1), maximum);
}

// Blank category names are skipped; every other name is kept as its index, even a negative one,
// which check_profiles reports. score_valid is worked out once here.
VexmarkRule::VexmarkRule(const Item &item)
    : RuleHead(item, {.enabled = VEXMARKS_RULE_ENABLED,
                      .comment = VEXMARKS_RULE_COMMENT,
                      .ldapprofiles = VEXMARKS_RULE_LDAPPROFILES,
                      .profiles = VEXMARKS_RULE_PROFILES}),
      logprofiles(item.flag(VEXMARKS_RULE_LOGPROFILES)),
      score_text(trimmed(item.text(VEXMARKS_RULE_SCORE))),
      addprofiles(item.list(VEXMARKS_RULE_ADDPROFILES)),
      removeprofiles(item.list(VEXMARKS_RULE_REMOVEPROFILES)) {
    for (const std::string &name : item.list(VEXMARKS_RULE_CATEGORIES)) {
        std::string category = trimmed(name);
        if (!category.empty()) categories.push_back(vexmarks_category_index(category));
    }
    score_valid = vexmarks_score_range(score_text, minimum, maximum);
}

VEXMARKS_Section::VEXMARKS_Section() : Section("Vexmarks") {
    // A pointer to the field's value, so the enabled checks read the current setting without a
    // copy.
    enabled = &field_get(VEXMARKS_ENABLED).value;
    SectionWriteLock lock(*this);
    update();
}

// Rebuilds the rules from the "rule" subsection; without that subsection rules stays empty and
// check_profiles returns at once.
void VEXMARKS_Section::update() {
    active = *enabled != 0;
    rules.clear();
    const Subsection *subsection = subsection_get("rule");
    if (!subsection) return;
    for (const Item &item : subsection->items) {
        rules.emplace_back(item);
        const VexmarkRule &rule = rules.back();
        // Said once here as well: a rule that cannot fire is a mistake.
        if (!rule.score_text.empty() && !rule.score_valid)
            putlog(LOG_WARNINGS | LOG_PROFILES,
                   "Vexmarks: rule \"%s\": score range \"%s\" is neither a number nor a range",
                   log_escape(rule.comment).c_str(), log_escape(rule.score_text).c_str());
    }
}

// Copies the text under the read lock, so the caller keeps a string that a reload cannot change.
std::string VEXMARKS_Section::hintsdirectory_get() const {
    SectionReadLock lock(*this);
    return field_get(VEXMARKS_HINTSDIRECTORY).text;
}

std::string VEXMARKS_Section::zone_get() const {
    SectionReadLock lock(*this);
    return field_get(VEXMARKS_ZONE).text;
}

void VEXMARKS_Section::categorise(CONNECTION_T *connection, bool second) {
    if (!enabled_now()) return;
    const HEADER *request = connection->req.request.get();
    if (!request || request->host.empty() || equal_nocase(request->host, INTERFACE_HOSTNAME))
        return;
    RequestState &req = connection->req;
    // A negative first score means this request has no scores yet; once they are copied in, later
    // passes go straight to check_profiles.
    int *stored = req.categories;
    if (stored[0] < 0) {
        // Profiles may be evaluated under another section's lock (the access
        // rules'): then only what is known without waiting counts, and a
        // later call asks.
        bool may_query = wait_locks_held() == 0;
        // A site this request found without categories is not looked up
        // again by its later profile passes, unless the service may now be
        // asked where it could not before.
        if (req.categories_missed == request->host && (req.categories_missed_queried || !may_query))
            return;
        // Example: a first pass under the access rules' lock misses without asking the service
        // (queried false); a later pass with no lock held may ask and tries again, but after a
        // miss that did ask, the same host is not looked up again.
        std::optional<VexmarkScores> scores = site_lookup(request->host, may_query);
        if (!scores) {
            req.categories_missed = request->host;
            req.categories_missed_queried = may_query;
            return;
        }
        std::copy(scores->begin(), scores->end(), stored);
    }
    check_profiles(connection, second);
}

void VEXMARKS_Section::check_profiles(CONNECTION_T *connection, bool second) {
    RequestState &req = connection->req;
    // check_profiles may also be called without categorise, so it keeps to the same rule: nothing
    // is done without scores.
    if (req.categories[0] < 0) return;
    const char *host = req.request ? req.request->host.c_str() : "";
    const char *ip = connection->ip.c_str();
    std::vector<std::string> &profiles = req.profiles.items;
    // Taken after the score check; enabled and the rules are read again under it, since update may
    // have changed them.
    SectionReadLock lock(*this);
    if (!*enabled || rules.empty()) return;
    for (const VexmarkRule &rule : rules) {
        if (!rule.enabled) continue;
        // The first pass skips conditional rules; the second skips rules whose profile conditions
        // do not hold, judged on the profiles as earlier rules have left them.
        if (second ? !rule.applies_to(req.ldap_profiles, req.profiles) : rule.conditional())
            continue;
        if (rule.categories.empty()) {
            if (rule.logprofiles)
                putlog(LOG_ERRORS, "vexmarks: [IP:%s] malformed entry: category not specified.",
                       ip);
            continue;
        }
        if (rule.score_text.empty() || !rule.score_valid) {
            if (rule.logprofiles)
                putlog(LOG_ERRORS, "vexmarks: [IP:%s] malformed entry: score range %s.", ip,
                       rule.score_text.empty() ? "not specified" : "not understood");
            continue;
        }
        // A rule fires when any valid category's score lies within minimum and maximum, both
        // included: for 40-60 and scores 30 and 55 it fires on the second.
        bool fires = false;
        for (int index : rule.categories) {
            if (index < 0) {
                if (rule.logprofiles)
                    putlog(LOG_ERRORS, "vexmarks: [IP:%s] malformed specification of category", ip);
                continue;
            }
            int score = req.categories[index];
            if (score >= rule.minimum && score <= rule.maximum) {
                fires = true;
                break;
            }
        }
        if (!fires) continue;
        for (const std::string &name : rule.addprofiles) {
            // Empty names and names already present are not added twice.
            if (name.empty() || std::find(profiles.begin(), profiles.end(), name) != profiles.end())
                continue;
            profiles.push_back(name);
            if (rule.logprofiles)
                StringList::show_p(std::string("Vexmarks: host:") + host + " Added: ", name);
        }
        for (const std::string &name : rule.removeprofiles) {
            // Every copy of the name goes at once; the log line is written only when there was
            // one.
            auto kept = std::remove(profiles.begin(), profiles.end(), name);
            if (kept == profiles.end()) continue;
            profiles.erase(kept, profiles.end());
            if (rule.logprofiles)
                StringList::show_p(std::string("Vexmarks: host:") + host + " Removed: ", name);
        }
    }
}

std::optional<VexmarkScores> VEXMARKS_Section::site_lookup(std::string_view host, bool may_query) {
    std::string_view site = vexmarks_site_name(host);
    if (site.empty()) return std::nullopt;
    // The cache is asked even when querying is not allowed, so a site already known is answered
    // under any lock.
    if (std::optional<VexmarkScores> found = cache.find(site)) return found;
    if (!may_query) return std::nullopt;
    std::string zone = zone_get();
    if (zone.empty()) return std::nullopt;

    std::string key(site);
    string_tolower(key);
    std::shared_ptr<PendingLookup> lookup;
    uint64_t ticket = 0;
    bool asking = false;
    {
        HeldLock guard(pending_lock);
        if (auto known = unknown.find(key); known != unknown.end()) {
            // A recent miss is not asked again until its time has passed; then its entry is
            // dropped and the lookup proceeds.
            if (clock_now() < known->second) return std::nullopt;
            unknown.erase(known);
        }
        if (auto running = pending.find(key); running != pending.end()) {
            lookup = running->second;
            // Joins the lookup already running for this site instead of sending a second query.
            ticket = lookup->finished.ticket();
        } else {
            // Another request may have finished the lookup since the miss.
            if (std::optional<VexmarkScores> found = cache.find(site)) return found;
            lookup = std::make_shared<PendingLookup>();
            pending.emplace(key, lookup);
            asking = true;
        }
    }
    if (!asking) {
        for (;;) {
            // done and the ticket are both read under pending_lock, where Finish sets done, and
            // each wake checks done again. The scores come back nullopt when the asking request's
            // lookup failed.
            lookup->finished.wait(ticket, -1);
            HeldLock guard(pending_lock);
            if (lookup->done) return lookup->scores;
            ticket = lookup->finished.ticket();
        }
    }

    // Whatever ends this request (a cancelled fiber included), the waiting
    // ones learn the result.
    struct Finish {
        VEXMARKS_Section &section;
        const std::string &key;
        PendingLookup &lookup;
        // Finish is declared after key and lookup, so it runs before they are destroyed. The entry
        // is erased under the lock before the notify, so a woken waiter sees done and the next
        // request for that key starts a new lookup.
        ~Finish() {
            {
                HeldLock guard(section.pending_lock);
                lookup.done = true;
                section.pending.erase(key);
            }
            lookup.finished.notify_all();
        }
    } finish{*this, key, *lookup};

    VexmarkLookup result;
    try {
        offload(OffloadKind::Dns, [&] { result = query(site, zone); });
    } catch (const std::system_error &) {
        result.outcome = VexmarkLookup::FAILED;
        result.why = "no resolver thread";
    }
    lookup->scores = lookup_record(site, key, result);
    return lookup->scores;
}

std::optional<VexmarkScores> VEXMARKS_Section::lookup_record(std::string_view site,
                                                             const std::string &key,
                                                             const VexmarkLookup &result) {
    std::string name(site);
    if (result.outcome == VexmarkLookup::SCORES) {
        cache.store(site, result.scores);
        putlog(LOG_DEBUGGING | LOG_PROFILES, "vexmarks: cache[%zu]: Added :%s", cache.size(),
               name.c_str());
        return result.scores;
    }
    if (result.outcome == VexmarkLookup::NO_CATEGORY)
        putlog(LOG_ERRORS, "Vexmarks: failed to lookup site: %s", name.c_str());
    else
        putlog(LOG_ERRORS, "Vexmarks: failed to lookup site: %s: %s", name.c_str(),
               result.why.c_str());
    time_t now = clock_now();
    // A site with no category and a failed query wait different times before they are asked again.
    time_t until =
        now + (result.outcome == VexmarkLookup::NO_CATEGORY ? VEXMARKS_NO_CATEGORY_SECONDS
                                                            : VEXMARKS_FAILED_SECONDS);
    HeldLock guard(pending_lock);
    // The miss table is bounded: expired entries go first, and if it is still full every entry is
    // dropped, so those sites are only asked again.
    if (unknown.size() >= VEXMARKS_UNKNOWN_MAX) {
        std::erase_if(unknown, [now](const auto &entry) { return entry.second <= now; });
        // Still full: what is forgotten is only asked again.
        if (unknown.size() >= VEXMARKS_UNKNOWN_MAX) unknown.clear();
    }
    unknown[key] = until;
    return std::nullopt;
}

// Drops the site's miss entry, so the next request asks the service, and its cached scores; the
// result is cache.remove's.
bool VEXMARKS_Section::site_forget(std::string_view host) {
    std::string_view site = vexmarks_site_name(host);
    if (site.empty()) return false;
    std::string key(site);
    string_tolower(key);
    {
        HeldLock guard(pending_lock);
        unknown.erase(key);
    }
    return cache.remove(site);
}

void VEXMARKS_Section::vexmark_filetocache_insert() {
    // call_once loads the files a single time for the section, however often this is called.
    std::call_once(loaded, [this] {
        std::string directory = hintsdirectory_get();
        if (directory.empty()) return;
        // A write the last run could not finish.
        unlink((directory + "/" + VEXMARKS_CACHE_FILE + ".new").c_str());
        auto read = [this](const std::string &path) {
            VexmarkFileRead got = vexmarks_file_read(path, cache);
            if (got.opened) {
                putlog(LOG_DEBUGGING | LOG_PROFILES, "Vexmarks: read from %s, records: %zu",
                       path.c_str(), got.records);
                if (got.malformed > 0)
                    putlog(LOG_WARNINGS | LOG_PROFILES, "Vexmarks: %s: %zu malformed lines skipped",
                           path.c_str(), got.malformed);
            }
            return got;
        };

        std::vector<std::string> hints;
        if (DIR *listing = opendir(directory.c_str())) {
            while (struct dirent *entry = readdir(listing)) {
                std::string name = entry->d_name;
                size_t dot = name.rfind('.');
                // Keeps the names whose text from the last dot on equals VEXMARKS_HINT_SUFFIX;
                // names without a dot are skipped. stat follows links, so a link to a regular file
                // is read too.
                if (dot == std::string::npos || name.compare(dot, name.npos, VEXMARKS_HINT_SUFFIX))
                    continue;
                std::string path = directory + "/" + name;
                struct stat st;
                if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) hints.push_back(path);
            }
            closedir(listing);
        } else {
            putlog(LOG_ERRORS, "Vexmarks: hints directory: %s, does not exist", directory.c_str());
        }
        // One order whatever the directory's: a later file wins.
        std::sort(hints.begin(), hints.end());
        for (const std::string &path : hints) {
            VexmarkFileRead got = read(path);
            if (!got.opened)
                putlog(LOG_ERRORS,
                       "[system: open_1:%d:%s], in %s, failed to open private cache: %s", got.error,
                       strerror(got.error), "vexmark_filetocache_insert", path.c_str());
        }
        // The cache file last: what the service said most recently wins.
        std::string path = directory + "/" + VEXMARKS_CACHE_FILE;
        VexmarkFileRead got = read(path);
        if (!got.opened)
            putlog(LOG_WARNINGS | LOG_PROFILES,
                   "[system: open_2:%d:%s], in %s, failed to open ccs cache: %s", got.error,
                   strerror(got.error), "vexmark_filetocache_insert", path.c_str());
    });
}

bool VEXMARKS_Section::vexmark_dnstofile_insert(bool final) {
    // write_lock keeps writes one at a time. The final call still writes, but every call after it
    // returns false without writing; with no changes nothing is written and the result is true.
    HeldLock guard(write_lock);
    if (stopped) return false;
    if (final) stopped = true;
    if (cache.changes() == 0) return true;
    return vexmarks_file_write(hintsdirectory_get(), cache);
}

void VEXMARKS_Section::feed_lookup() {
    // Lines are cut at a CR and at most VEXMARKS_FEED_MAX sites are taken; the file is then
    // deleted, so each feed is read only once.
    if (feedfile.empty()) return;
    std::vector<std::string> sites;
    int fd = open(feedfile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        putlog(LOG_DEBUGGING, "[system: open_2:%d:%s], in %s, failed to open vmfeed: %s", error,
               strerror(error), "vexmarks_cachedump", feedfile.c_str());
        return;
    }
    vexmarks_lines_read(fd, VEXMARKS_FEED_LINE_MAX, [&](std::optional<std::string_view> line) {
        if (!line) return true;
        std::string_view site = vexmarks_site_name(line->substr(0, line->find('\r')));
        if (!site.empty()) sites.emplace_back(site);
        return sites.size() < VEXMARKS_FEED_MAX;
    });
    close(fd);
    unlink(feedfile.c_str());
    putlog(LOG_DEBUGGING, "Vexmarks: read from vmfeed:%s, records: %zu", feedfile.c_str(),
           sites.size());
    auto next_write =
        std::chrono::steady_clock::now() + std::chrono::seconds(VEXMARKS_WRITE_SECONDS);
    for (const std::string &site : sites) {
        // may_query is true here: the loop runs off the event loops, holding no section lock, and
        // a miss goes into the miss table as it does for requests.
        site_lookup(site, true);
        // A slow service does not hold the periodic write back.
        if (std::chrono::steady_clock::now() >= next_write) {
            if (enabled_now()) vexmark_dnstofile_insert();
            next_write =
                std::chrono::steady_clock::now() + std::chrono::seconds(VEXMARKS_WRITE_SECONDS);
        }
    }
}

void VEXMARKS_Section::cachedump() {
    while (!enabled_now()) p_sleep_ms(10000);
    vexmark_filetocache_insert();
    feed_lookup();
    for (;;) {
        p_sleep_ms(VEXMARKS_WRITE_SECONDS * 1000);
        if (enabled_now()) vexmark_dnstofile_insert();
    }
}

void vexmarks_first(CONNECTION_T *connection) {
    if (vexmarks_section) vexmarks_section->categorise(connection, false);
}

void vexmarks_second(CONNECTION_T *connection) {
    if (vexmarks_section) vexmarks_section->categorise(connection, true);
}

void vexmarks_shutdown(bool final) {
    if (vexmarks_section) vexmarks_section->vexmark_dnstofile_insert(final);
}

void vexmarks_feed_create(const std::string &access_log, const std::string &feed) {
    if (access_log.empty() || feed.empty()) return;
    // A feed the last run did not read, or one another program left: kept.
    struct stat st;
    // lstat, so even a link at the feed's path leaves the feed alone.
    if (lstat(feed.c_str(), &st) == 0) return;
    int in = open(access_log.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    std::unordered_set<std::string> hosts;
    std::string text;
    vexmarks_lines_read(in, VEXMARKS_ACCESS_LINE_MAX, [&](std::optional<std::string_view> line) {
        if (!line) return true;
        // The seventh field, "scheme://host:port/...".
        size_t start = 0;
        for (int field = 0; field < 6 && start != std::string_view::npos; field++) {
            start = line->find(' ', start);
            if (start != std::string_view::npos) start++;
        }
        if (start == std::string_view::npos) return true;
        std::string_view url = line->substr(start, line->find(' ', start) - start);
        size_t scheme = url.find("://");
        if (scheme == std::string_view::npos) return true;
        std::string_view rest = url.substr(scheme + 3);
        size_t colon = rest.find(':');
        if (colon == std::string_view::npos || rest.find('/') < colon) return true;
        std::string_view site = vexmarks_site_name(rest.substr(0, colon));
        // The set keeps each site once; every new one goes into the text after a newline.
        if (site.empty() || !hosts.emplace(site).second) return true;
        text += '\n';
        text += site;
        return hosts.size() < VEXMARKS_FEED_MAX;
    });
    close(in);
    if (hosts.empty()) return;
    // O_EXCL and O_NOFOLLOW: the file is made fresh, never written through an existing file or
    // link.
    int out = open(feed.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) return;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(out, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool whole = done == text.size() && fsync(out) == 0;
    close(out);
    // A short write or a failed fsync removes the file, so feed_lookup never reads a partial feed.
    if (!whole) unlink(feed.c_str());
}
