// The interface's menu pages. Each appends to the page buffer; whatever it
// reads under a lock (a section, the cache, the log ring, the DNS cache, the
// pools) it copies and lets go before the page is sent. Every value that
// came from a request, an origin, a DNS name or a file is escaped.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/ldap_profile.h"
#include "auth/ldap_secret.h"
#include "cache/cache.h"
#include "cache/header_t.h"
#include "config/config_store.h"
#include "config/section.h"
#include "http/clientpool.h"
#include "http/connection_t.h"
#include "log/log.h"
#include "log/stats.h"
#include "net/global_t.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "policy/urlblacklist.h"
#include "util/clock.h"
#include "util/formats.h"
#include "util/held_lock.h"
#include "util/html.h"
#include "util/offload.h"
#include "util/regexp.h"
#include "util/settings.h"
#include "util/wait.h"
#include "web/interface_sources.h"
#include "web/pages.h"

namespace {

// Rows a listing shows at most; a search over more stops there.
constexpr size_t LISTING_MAX = 5000;

// Alternates the row styles by position: index 0 gives "listeven" and index 1 gives "listodd".
const char *row_class(size_t index) {
    return index % 2 ? "listodd" : "listeven";
}

// The first row spans all `columns`. `head` goes in as given, so callers pass text that is fixed
// or already escaped.
void table_start(Filebuf &page, const char *id, const std::string &head, int columns) {
    page.Addf(
        "<table class=\"dialog\" id=\"%s\"><tr><td class=\"listhead\" align=\"center\" "
        "colspan=\"%d\">%s</td></tr>\n",
        id, columns, head.c_str());
}

void head_row(Filebuf &page, std::initializer_list<const char *> names) {
    page.Add("<tr class=\"listhead1\">");
    for (const char *name : names) page.Addf("<td>%s</td>", name);
    page.Add("</tr>\n");
}

// `text` goes into the paragraph unescaped. Callers run any part that came from outside through
// html() first.
void message(Filebuf &page, const std::string &text, bool warning = false) {
    page.Addf("<p class=\"%s\" align=\"center\">%s</p>\n", warning ? "warning" : "sectiondesc",
              text.c_str());
}

void not_built(Filebuf &page, const char *what) {
    page.Addf(
        "<table class=\"centerdialog\"><tr><td class=\"dialoghead\">%s</td></tr><tr><td>This "
        "proxy has no %s yet: the page fills in when it is built.</td></tr></table>\n",
        what, what);
}

// A search pattern from the form: compiled case-insensitive (matches run
// under the pattern match limit), or a message when it does not compile.
regex_ptr pattern_compile(Filebuf &page, const std::string &text) {
    // An empty field gives a null pattern, which matches() accepts for every text. A pattern that
    // does not compile also gives null, so callers tell the two cases apart by checking whether
    // the field was empty.
    if (text.empty()) return nullptr;
    regex_ptr pattern = reg_compile(text.c_str(), REG_FLAG_ICASE);
    if (!pattern) message(page, "The pattern " + html(text) + " is not a valid expression", true);
    return pattern;
}

// True when there is no pattern, or when reg_exec returns 0, which means a match.
bool matches(const regex_ptr &pattern, std::string_view text) {
    return !pattern || reg_exec(pattern.get(), text) == 0;
}

std::string age_text(time_t since) {
    // Age in seconds. A zero start time, or a start that is not before now, gives "0" instead of a
    // negative number. For example, since 100 and now 160 give "60".
    time_t now = clock_now();
    return std::to_string(since && now > since ? now - since : 0);
}

// ---- pages ----

void page_connections(Filebuf &page, PageRequest &) {
    // The rows arrive as a vector of values, so building the table below reads no live connection.
    std::vector<InterfaceConnectionRow> rows = interface_connections();
    table_start(page, "connections",
                "Transferring Total Active Connections: " + std::to_string(rows.size()), 6);
    head_row(page, {"Client ID", "IP", "Requests", "Method", "URL", "Age"});
    size_t index = 0;
    for (const InterfaceConnectionRow &row : rows) {
        // An empty method or URL is shown as "NONE", not as an empty cell.
        page.Addf(
            "<tr class=\"%s\"><td>%u</td><td>%s</td><td>%d</td><td>%s</td><td>%s</td>"
            "<td>%s</td></tr>\n",
            row_class(index++), row.client_id, html(row.ip).c_str(), row.requests,
            html(row.method.empty() ? "NONE" : row.method).c_str(),
            html(row.url.empty() ? "NONE" : row.url).c_str(), age_text(row.start).c_str());
    }
    page.Add("</table><br>\n");
    // The clients waiting for a request header: new ones and idle keep-alive ones.
    if (global && global->clientpool) {
        // The client pool writes its own HTML into a string, which is appended whole. This step is
        // skipped when there is no global state or no client pool.
        std::string pool;
        global->clientpool->show_connections(pool);
        page.Add(pool);
    }
}

void page_dnscache(Filebuf &page, PageRequest &) {
    struct Row {
        std::string name, address;
        time_t time;
    };
    std::vector<Row> rows;
    {
        // The entries are copied while the cache lock is held, and the lock is released at the
        // closing brace. Sorting and escaping then run after the lock is gone.
        DNS_CACHE *cache = dns_cache();
        HeldLock guard(cache->lock);
        for (const auto &bucket : cache->table->buckets)
            for (const auto &entry : bucket) {
                // Reaching the cap ends each bucket's loop, so at most LISTING_MAX entries are
                // copied, taken in bucket order.
                if (rows.size() >= LISTING_MAX) break;
                // An entry without data shows an empty address.
                rows.push_back({entry.name, entry.data ? *entry.data : "", entry.time});
            }
    }
    // Sorting by host name happens after the cap. A cut listing therefore holds the first entries
    // met in bucket order, shown alphabetically, not the alphabetically first entries overall.
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.name < b.name; });
    table_start(page, "dnscache", "DNS cache: " + std::to_string(rows.size()) + " entries", 3);
    head_row(page, {"Hostname", "IP address", "Age"});
    size_t index = 0;
    for (const Row &row : rows)
        page.Addf("<tr class=\"%s\"><td>%s</td><td>%s</td><td>%s</td></tr>\n", row_class(index++),
                  html(row.name).c_str(), html(row.address).c_str(), age_text(row.time).c_str());
    page.Add("</table>\n");
}

// Header names are compared without regard to case, so "cookie" and "PROXY-AUTHORIZATION" are
// hidden too.
bool secret_line(const std::string &name) {
    for (const char *secret : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"})
        if (strcasecmp(name.c_str(), secret) == 0) return true;
    return false;
}

void header_table(Filebuf &page, const char *head, const std::vector<HTTP_HEADER> &lines) {
    // The heading text is used both as the table id and as its visible head.
    table_start(page, head, head, 2);
    head_row(page, {"Type", "Value"});
    size_t index = 0;
    // For the names secret_line picks, the value shows as "[hidden]"; the header name itself is
    // always shown.
    for (const HTTP_HEADER &line : lines)
        page.Addf("<tr class=\"%s\"><td>%s</td><td>%s</td></tr>\n", row_class(index++),
                  html(line.name).c_str(),
                  secret_line(line.name) ? "[hidden]" : html(line.value).c_str());
    page.Add("</table><br>\n");
}

void page_headers(Filebuf &page, PageRequest &request) {
    // Shows the headers of the request that asked for this page. request.connection and its parsed
    // request are dereferenced without a check.
    const HEADER &header = *request.connection->req.request;
    header_table(page, "Unfiltered", header.lines);
    // When the header was never filtered, the second table repeats the unfiltered lines.
    header_table(page, "Filtered",
                 (header.header_flags & HEADER_FILTERED) ? header.filtered_lines : header.lines);
}

// The form's fields again as hidden inputs (a confirmation that posts them).
void hidden_fields(Filebuf &page, const CGIMap &form) {
    // Every field except "token" is posted again. The confirming form opens with form_post, which
    // brings the session's token, so the token appears only once.
    for (const auto &[name, value] : form) {
        if (name == "token") continue;
        page.Addf("<input type=\"hidden\" name=\"%s\" value=\"%s\">", html(name).c_str(),
                  html(value).c_str());
    }
}

// The section forms' own <form> tags gain the session's form token.
void forms_add_token(Filebuf &page, size_t from, const PageRequest &request) {
    // Copies the page from `from` onward and replaces each exact occurrence of the bare config
    // post tag with form_post's tag plus its token field. It then truncates the buffer back to
    // `from` and appends the result. A form tag written with other attributes or spacing is left
    // as it is.
    std::string text(page.view().substr(from));
    const std::string tag = "<form method=\"post\" action=\"config\">";
    std::string with_token = form_post(request, "config");
    std::string out;
    size_t at = 0;
    // The search resumes after each tag it finds, and the text between matches is copied
    // unchanged.
    for (size_t found; (found = text.find(tag, at)) != std::string::npos; at = found + tag.size()) {
        out.append(text, at, found - at);
        out += with_token;
    }
    // Keeps the tail after the last match, or the whole text when nothing matched.
    out.append(text, at, std::string::npos);
    page.Resize(from);
    page.Add(out);
}

// A form that posts the fields of `form` again with one more field set, for
// the operator to confirm what the page could not do without asking.
void confirm_form(Filebuf &page, const PageRequest &request, const CGIMap &form,
                  const std::string &question, const char *extra_field) {
    // `question` is written unescaped. page_config escapes the action and section names it puts
    // into it.
    page.Add(
        "<table class=\"centerdialog\"><tr><td class=\"dialoghead\">Confirm</td></tr><tr><td>");
    page.Add(form_post(request, "config"));
    hidden_fields(page, form);
    // The extra field, sent as "on", is what tells the action code the operator confirmed.
    // page_config passes "confirm" after a lockout warning, and passes none when the action lacked
    // this session's post.
    if (extra_field) page.Addf("<input type=\"hidden\" name=\"%s\" value=\"on\">", extra_field);
    page.Addf("%s <input type=\"submit\" value=\"Confirm\">", question.c_str());
    page.Add("</form></td></tr></table><br>\n");
}

void page_config(Filebuf &page, PageRequest &request) {
    const CGIMap &form = request.form;
    // The section selector and the search by option name and value.
    page.Add("<table class=\"dialog\"><tr><td class=\"listhead\" colspan=\"2\">Sections</td></tr>");
    page.Add("<tr><td colspan=\"2\">");
    // Links to every section in the map's order, with the name escaped both in the query and in
    // the link text.
    for (const auto &[name, section] : Section::map)
        page.Addf("<a href=\"config?section=%s\">%s</a> ", html(name).c_str(), html(name).c_str());
    page.Add("</td></tr>");
    page.Addf(
        "<tr><td><form method=\"get\" action=\"config\">Section <input type=\"text\" "
        "name=\"section\" value=\"%s\"> Option name <input type=\"text\" name=\"matchname\" "
        "value=\"%s\"> Option value <input type=\"text\" name=\"matchvalue\" value=\"%s\"> "
        "<input type=\"submit\" value=\"Search\"></form></td></tr></table><br>\n",
        html(form.get("section")).c_str(), html(form.get("matchname")).c_str(),
        html(form.get("matchvalue")).c_str());

    const std::string &name = form.get("section");
    // With no section chosen and both search fields empty, the page ends after the selector. If
    // either search field is filled, every section renders its own matches.
    if (name.empty()) {
        // A search without a section looks through all of them.
        if (form.get("matchname").empty() && form.get("matchvalue").empty()) return;
        // Each section writes straight into the page. The offset kept here lets forms_add_token
        // rewrite only what the sections wrote.
        size_t from = page.size;
        for (const auto &[section_name, section] : Section::map)
            section->interface(page, form, request.connection, {});
        forms_add_token(page, from, request);
        return;
    }
    auto found = Section::map.find(name);
    if (found == Section::map.end()) {
        message(page, "No section " + html(name), true);
        return;
    }
    Section &section = *found->second;
    const std::string &action = form.get("action");
    std::vector<std::string> errors;
    // Without may_act the action never runs and `errors` stays empty, so the section below is
    // shown unchanged under the confirmation.
    if (!action.empty() && !request.may_act) {
        // A link or a form from elsewhere: nothing changes without a post
        // of this session's form; the operator confirms it here.
        confirm_form(page, request, form,
                     "Carry out \"" + html(action) + "\" in the " + html(name) + " section?",
                     nullptr);
    } else if (!action.empty()) {
        // The edit takes the section's write lock and then documentlock: on
        // the offload pool, so the loop keeps serving meanwhile.
        std::string warning;
        // The captured errors and warning are read right after this call, so both are filled by
        // the time offload returns.
        offload(OffloadKind::Interface,
                [&] { errors = section.interface_action(form, request.connection, &warning); });
        // A warning comes before any errors. The page then asks again with "confirm" set instead
        // of reporting success.
        if (!warning.empty()) {
            // It would lock the operator out: not made until confirmed.
            message(page, html(warning) + ". The change was not made.", true);
            confirm_form(page, request, form, "Make it anyway? You may lose this web interface.",
                         "confirm");
        } else if (errors.empty()) {
            message(page, "Changed in the running configuration. Save it to keep it.");
        } else if (action != "global") {
            // The global form shows its own messages.
            for (const std::string &error : errors) message(page, html(error), true);
        }
    }
    bool editing = action == "add" || action == "edit";
    size_t from = page.size;
    // The dialog is shown when it is asked for, and again after a failed add or edit so the
    // entries can be corrected. The copy forces "dialog" to "show" so the section renders in that
    // mode.
    if (form.get("dialog") == "show" || (!errors.empty() && editing)) {
        CGIMap dialog = form;
        if (!errors.empty()) dialog["dialog"] = "show";
        section.interface_dialog(page, dialog, request.connection, {});
    } else {
        // Only the "global" action hands its errors to the section's view. This matches the
        // earlier step that does not print them for that action.
        section.interface(page, form, request.connection,
                          action == "global" ? errors : std::vector<std::string>{});
    }
    forms_add_token(page, from, request);
}

void page_save(Filebuf &page, PageRequest &request) {
    const std::string &filename = request.form.get("filename");
    // Saving needs may_act and a file name. Otherwise the form is shown, prefilled with
    // configfile.
    if (request.may_act && !filename.empty()) {
        bool saved = false;
        offload(OffloadKind::Interface, [&] { saved = config_save(filename); });
        message(page, saved ? "File saved" : "Saved failed", !saved);
        return;
    }
    page.Add(
        "<table class=\"centerdialog\"><tr><td class=\"dialoghead\">Save "
        "settings</td></tr><tr><td>");
    page.Add(form_post(request, "save"));
    page.Addf(
        "File <input type=\"text\" name=\"filename\" size=\"60\" value=\"%s\"> <input "
        "type=\"submit\" value=\"Save\"></form></td></tr></table>\n",
        html(configfile).c_str());
}

void page_load(Filebuf &page, PageRequest &request) {
    const std::string &filename = request.form.get("filename");
    if (request.may_act && !filename.empty()) {
        // Any value of "overwrite" other than "no", including a missing field, clears the
        // configuration before the load. `clear` is 1 or 0.
        int clear = request.form.get("overwrite") != "no";
        int loaded = 0;
        std::string problem;
        // Every value is tested before any is taken: a flawed file or URL
        // is refused with its reason and the running configuration stays.
        offload(OffloadKind::Interface, [&] { loaded = config_load(clear, filename, &problem); });
        message(page, loaded ? "File loaded" : "Load failed", !loaded);
        if (!problem.empty()) message(page, html(problem), true);
        return;
    }
    page.Add(
        "<table class=\"centerdialog\"><tr><td class=\"dialoghead\">Load "
        "settings</td></tr><tr><td>");
    page.Add(form_post(request, "load"));
    page.Addf(
        "File <input type=\"text\" name=\"filename\" size=\"60\" value=\"%s\"> Overwrite "
        "<select name=\"overwrite\"><option value=\"yes\" selected>yes</option><option "
        "value=\"no\">no</option></select> <input type=\"submit\" "
        "value=\"Load\"></form></td></tr></table>\n",
        html(configfile).c_str());
}

void page_log(Filebuf &page, PageRequest &request) {
    const CGIMap &form = request.form;
    LOGBUFFER *ring = log_ring();
    if (!ring) {
        message(page, "No log ring", true);
        return;
    }
    if (request.may_act) {
        // Clearing and resizing run only with may_act and before the lines are copied, so the
        // listing below already reflects them.
        if (form.get("clear") == "on") logbuffer_clear(ring);
        // atoi turns non-numeric text into 0, so such text or a value of 0 or less leaves the
        // capacity alone. Larger values are capped, so 250000 keeps 100000 lines.
        int size = atoi(form.get("size").c_str());
        if (size > 0) logbuffer_resize(ring, std::min(size, 100000));
    }
    regex_ptr pattern = pattern_compile(page, form.get("pattern"));
    std::vector<std::string> lines;
    int capacity;
    {
        // Nothing here may log: a line added would wait for this lock.
        LockHeldMark mark;
        pthread_rwlock_rdlock(&ring->lock);
        capacity = ring->capacity;
        // The walk goes from the newest line toward older ones, so the table shows the newest
        // first, at most LISTING_MAX lines.
        for (LOGBUFFER_LINE *line = ring->newest; line && lines.size() < LISTING_MAX;
             line = line->older)
            lines.push_back(line->text);
        pthread_rwlock_unlock(&ring->lock);
    }
    page.Add("<table class=\"dialog\"><tr><td>");
    page.Add("<form method=\"get\" action=\"log\">");
    page.Addf(
        "Pattern <input type=\"text\" name=\"pattern\" value=\"%s\"> <input type=\"submit\" "
        "value=\"Show\"></form>",
        html(form.get("pattern")).c_str());
    // The pattern filter uses a plain get form. Clearing and resizing go through a post form that
    // carries the session token.
    page.Add(form_post(request, "log"));
    page.Addf(
        "Lines kept <input type=\"text\" name=\"size\" size=\"8\" value=\"%d\"> Clear <input "
        "type=\"checkbox\" name=\"clear\"> <input type=\"submit\" value=\"Apply\"></form>",
        capacity);
    page.Add("</td></tr></table><br>\n");
    table_start(page, "log", "Log entries", 1);
    size_t index = 0;
    // An invalid pattern hides every line instead of showing them all. pattern_compile has already
    // printed why.
    bool bad_pattern = !form.get("pattern").empty() && !pattern;
    for (const std::string &line : lines) {
        if (bad_pattern || !matches(pattern, line)) continue;
        page.Addf("<tr class=\"%s\"><td>%s</td></tr>\n", row_class(index++), html(line).c_str());
    }
    page.Add("</table>\n");
}

// An integer percentage rounded down, or "-" when the whole is zero. For example, 30 of 200 gives
// "15%".
std::string percent_of(uint64_t part, uint64_t whole) {
    return whole ? std::to_string(part * 100 / whole) + "%" : "-";
}

const char *const MONTHS[] = {"January",   "February", "March",    "April",
                              "May",       "June",     "July",     "August",
                              "September", "October",  "November", "December"};

// One time bound of the cache search: fields `prefix` + month, day, year,
// hour, minute. Missing fields, or the box `any` ticked, mean the start of
// time for an "after" bound and the present minute for a "before" bound.
time_t time_bound(const CGIMap &form, const std::string &prefix, const char *any, bool after) {
    time_t now = clock_now();
    // For a "before" bound, the open end is the last second of the current minute. For example,
    // now = 1000 gives 1000 - 40 + 59 = 1019.
    time_t open_end = after ? 0 : now - now % 60 + 59;
    // The "any" box and an empty year both mean an open bound, whatever the other fields hold.
    if (form.has(prefix + any) || form.get(prefix + "year").empty()) return open_end;
    struct tm when = {};
    when.tm_isdst = -1;
    when.tm_year = atoi(form.get(prefix + "year").c_str()) - 1900;
    when.tm_mon = 0;
    const std::string &month = form.get(prefix + "month");
    // Month names are matched without regard to case. An unknown or empty month stays January.
    for (int i = 0; i < 12; i++)
        if (strcasecmp(month.c_str(), MONTHS[i]) == 0) when.tm_mon = i;
    // An empty day means the 1st. An empty hour or minute reads as 0 through atoi.
    when.tm_mday = form.get(prefix + "day").empty() ? 1 : atoi(form.get(prefix + "day").c_str());
    when.tm_hour = atoi(form.get(prefix + "hour").c_str());
    when.tm_min = atoi(form.get(prefix + "minute").c_str());
    // A "before" bound covers the whole chosen minute; an "after" bound starts at second 0.
    if (!after) when.tm_sec = 59;
    // mktime reads the fields as local time, and tm_isdst -1 lets it decide daylight saving.
    // Out-of-range fields are normalized, so day 32 rolls into the next month.
    time_t bound = mktime(&when);
    // If mktime fails, the bound falls back to the same open end as an empty year.
    return bound == static_cast<time_t>(-1) ? open_end : bound;
}

// Prefills each field from the form. The box is ticked by the same test time_bound uses for an
// open bound, so a first visit shows every bound open.
void time_bound_row(Filebuf &page, const CGIMap &form, const char *label, const std::string &prefix,
                    const char *any, const char *any_label) {
    page.Addf("<tr><td>%s</td><td><select name=\"%smonth\">", label, prefix.c_str());
    for (const char *month : MONTHS)
        page.Addf("<option%s>%s</option>", form.get(prefix + "month") == month ? " selected" : "",
                  month);
    page.Add("</select>");
    for (const char *part : {"day", "year", "hour", "minute"})
        page.Addf(" %s <input type=\"text\" name=\"%s%s\" size=\"4\" value=\"%s\">", part,
                  prefix.c_str(), part, html(form.get(prefix + part)).c_str());
    page.Addf(" <label><input type=\"checkbox\" name=\"%s%s\"%s> %s</label></td></tr>",
              prefix.c_str(), any,
              form.has(prefix + any) || form.get(prefix + "year").empty() ? " checked" : "",
              any_label);
}

// `text` with the bytes a URI may not carry (controls, spaces, quotes,
// angle brackets, non-ASCII ...) percent-encoded; everything else, "%"
// included, stays as it is.
std::string uri_text(const std::string &text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // Control bytes, space, bytes from 0x7f up and the listed punctuation become %XX with
        // upper-case hex. For example, a space becomes "%20" and a quote becomes "%22".
        if (byte <= 0x20 || byte >= 0x7f || strchr("\"<>\\^`{|}", c)) {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// The object's URL in the form of the "cache" URL command, which shows the
// stored copy; empty for keys that are no plain URL.
std::string cache_command_url(const std::string &key) {
    size_t scheme = key.find("://");
    // The "://" must start within the first 16 characters; otherwise the key gets no link and is
    // left out of the page's list and deletion.
    if (scheme == std::string::npos || scheme > 15) return {};
    return uri_text(key.substr(0, scheme) + "://xx--cache." + key.substr(scheme + 3));
}

void page_cache(Filebuf &page, PageRequest &request) {
    if (!cache_section) {
        not_built(page, "cache");
        return;
    }
    const CGIMap &form = request.form;
    size_t bytes = cache_section->mem_bytes_get();
    uint32_t memsize = cache_section->memsize_get();
    table_start(page, "cachesummary", "Cache", 4);
    head_row(page, {"Store", "Entries", "Bytes", "Used"});
    page.Addf("<tr class=\"listeven\"><td>Memory cache</td><td>%d</td><td>%s</td><td>%s</td></tr>",
              cache_section->mem_objects_get(), filesize(bytes).c_str(),
              percent_of(bytes, memsize).c_str());
    page.Add("</table><br>\n");

    regex_ptr pattern = pattern_compile(page, form.get("pattern"));
    bool all_sizes =
        form.has("allsizes") || (form.get("minsize").empty() && form.get("maxsize").empty());
    size_t minsize = all_sizes ? 0 : strtoull(form.get("minsize").c_str(), nullptr, 10);
    // Sizes are not filtered when "allsizes" is ticked or both fields are empty. A minimum with an
    // empty maximum has no upper limit. strtoull reads non-numeric text as 0.
    size_t maxsize = all_sizes || form.get("maxsize").empty()
                         ? static_cast<size_t>(-1)
                         : strtoull(form.get("maxsize").c_str(), nullptr, 10);
    time_t modified_after = time_bound(form, "ma", "epoch", true);
    time_t modified_before = time_bound(form, "mb", "curtime", false);
    time_t accessed_after = time_bound(form, "aa", "epoch", true);
    time_t accessed_before = time_bound(form, "ab", "curtime", false);
    // Deleting needs may_act and the "Delete matching" button. Without may_act that button only
    // redisplays the form, because of the return below.
    bool remove = request.may_act && form.has("delete");

    page.Add(form_post(request, "cache"));
    page.Add("<table class=\"dialog\">");
    page.Addf(
        "<tr><td>URL pattern</td><td><input type=\"text\" name=\"pattern\" size=\"60\" "
        "value=\"%s\"></td></tr>",
        html(form.get("pattern")).c_str());
    time_bound_row(page, form, "Modified after", "ma", "epoch", "any time");
    time_bound_row(page, form, "Modified before", "mb", "curtime", "now");
    time_bound_row(page, form, "Accessed after", "aa", "epoch", "any time");
    time_bound_row(page, form, "Accessed before", "ab", "curtime", "now");
    page.Addf(
        "<tr><td>Size</td><td>from <input type=\"text\" name=\"minsize\" size=\"8\" "
        "value=\"%s\"> to <input type=\"text\" name=\"maxsize\" size=\"8\" value=\"%s\"> "
        "bytes <label><input type=\"checkbox\" name=\"allsizes\"%s> all sizes</label></td></tr>"
        "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" name=\"show\" "
        "value=\"Show\"> <input type=\"submit\" name=\"delete\" value=\"Delete matching\">"
        "</td></tr></table></form><br>\n",
        html(form.get("minsize")).c_str(), html(form.get("maxsize")).c_str(),
        all_sizes ? " checked" : "");
    // Nothing is listed until "Show" or an allowed delete is sent.
    if (!form.has("show") && !remove) return;
    // A pattern that does not compile finds (and deletes) nothing.
    if (!form.get("pattern").empty() && !pattern) return;

    // objects_list returns at most LISTING_MAX objects and the filters run afterwards, so objects
    // beyond that count are neither shown nor deleted.
    std::vector<CacheSection::ObjectInfo> objects = cache_section->objects_list(LISTING_MAX);
    table_start(page, "cache", "Cache entries", 5);
    head_row(page, {"URL", "Size", "Memory", "Disk", "Users"});
    int listed = 0, in_use = 0;
    for (const CacheSection::ObjectInfo &object : objects) {
        if (object.size < minsize || object.size > maxsize) continue;
        if (object.mtime < modified_after || object.mtime > modified_before) continue;
        if (object.atime < accessed_after || object.atime > accessed_before) continue;
        // Objects with users, or still being written, are counted and skipped, never listed or
        // deleted. The check comes before the URL match, so `in_use` counts them within the size
        // and time bounds whatever their URL.
        if (object.users > 0 || (object.flags & CACHE_WRITING)) {
            in_use++;
            continue;
        }
        std::string link = cache_command_url(object.key);
        // The key, not the link, is matched against the pattern.
        if (link.empty() || !matches(pattern, object.key)) continue;
        // A delete invalidates each match and counts it in `listed` without writing a row, so the
        // table stays empty and the message says "deleted".
        if (remove) {
            cache_section->invalidate_key(object.key);
            listed++;
            continue;
        }
        page.Addf(
            "<tr class=\"%s\"><td><a href=\"%s\">%s</a></td><td>%s</td><td>%s</td><td>%s</td>"
            "<td>%d</td></tr>\n",
            row_class(static_cast<size_t>(listed)), html(link).c_str(), html(object.key).c_str(),
            filesize(object.size).c_str(), (object.flags & CACHE_MEM) ? "yes" : "no",
            (object.flags & CACHE_DISK) ? "yes" : "no", object.users);
        listed++;
    }
    page.Add("</table>\n");
    message(page, std::string(remove ? "deleted " : "listed ") + std::to_string(listed) +
                      " files, another " + std::to_string(in_use) + " files that were in use");
}

void page_pool(Filebuf &page, PageRequest &) {
    std::vector<ServerPool::EntryInfo> entries;
    if (global && global->serverpool) entries = global->serverpool->list();
    table_start(page, "pool",
                "Idle Outbound Connections in Pool: " + std::to_string(entries.size()), 6);
    head_row(page, {"Protocol", "Host", "Port", "Username", "Age", "Privacy"});
    size_t index = 0;
    // The owner POOL_COMMON shows as "common", and any other owner as its number. An entry without
    // a user shows "(none)".
    for (const ServerPool::EntryInfo &entry : entries)
        page.Addf(
            "<tr class=\"%s\"><td>%s</td><td>%s</td><td>%d</td><td>%s</td><td>%s</td>"
            "<td>%s</td></tr>\n",
            row_class(index++), html(entry.scheme).c_str(), html(entry.host).c_str(), entry.port,
            entry.user ? html(*entry.user).c_str() : "(none)", age_text(entry.time).c_str(),
            entry.owner == POOL_COMMON ? "common" : std::to_string(entry.owner).c_str());
    page.Add("</table>\n");
}

void page_prefetch(Filebuf &page, PageRequest &request) {
    const std::string &url = request.form.get("url");
    // The queueing result is printed above the form.
    if (request.may_act && !url.empty())
        message(page, html(url) + ": " + html(interface_prefetch_queue(request.connection, url)));
    page.Add(
        "<table class=\"centerdialog\"><tr><td class=\"dialoghead\">Prefetch a URL</td></tr>"
        "<tr><td>");
    page.Add(form_post(request, "prefetch"));
    page.Add(
        "URL <input type=\"text\" name=\"url\" size=\"60\"> <input type=\"submit\" "
        "value=\"Prefetch\"></form></td></tr></table>\n");
    // The queue is read after any new URL was queued above, so that URL can already appear.
    std::vector<std::string> queued = interface_prefetch_list();
    table_start(page, "prefetch", "Prefetch queue: " + std::to_string(queued.size()), 1);
    head_row(page, {"URL"});
    size_t index = 0;
    for (const std::string &entry : queued)
        page.Addf("<tr class=\"%s\"><td>%s</td></tr>\n", row_class(index++), html(entry).c_str());
    page.Add("</table>\n");
}

void page_stats(Filebuf &page, PageRequest &) {
    page.Add("<table width=\"100%\">");
    global_stats().Display(&page);
    page.Add("</table>\n");
}

// The form field of a category's checkbox.
std::string category_field(const std::string &category) {
    // For example, the category "ads" gives the field "category:ads".
    return "category:" + category;
}

// One row per listed domain and path of the ticked categories whose domain
// matches "domain" and whose path matches "file" (a whole domain shows the
// path "/"), at most LISTING_MAX. The scan reads the published tables
// without a lock and lets the loop's other fibers run now and then.
void urlbl_rows(Filebuf &page, const Blacklist &blacklist, const CGIMap &form) {
    regex_ptr domain_pattern = pattern_compile(page, form.get("domain"));
    regex_ptr path_pattern = pattern_compile(page, form.get("file"));
    // An invalid domain or path pattern ends here, before the table is opened. pattern_compile has
    // already printed why.
    if ((!form.get("domain").empty() && !domain_pattern) ||
        (!form.get("file").empty() && !path_pattern))
        return;
    constexpr size_t YIELD_EVERY = 4096;
    table_start(page, "urlbl", "URL blacklist entries", 3);
    head_row(page, {"Category", "Domain", "Path"});
    size_t rows = 0, scanned = 0;
    bool capped = false;
    for (const BlacklistCategory &category : blacklist.categories) {
        // Only categories whose checkbox field was sent are scanned.
        if (!form.has(category_field(category.name()))) continue;
        std::string category_html = html(category.name());
        auto row = [&](std::string_view domain, std::string_view path) {
            // Once LISTING_MAX rows are written, the next matching row sets `capped` instead of
            // being written. So `capped` means at least one more row matched.
            if (rows == LISTING_MAX) {
                capped = true;
                return;
            }
            page.Addf("<tr class=\"%s\"><td>%s</td><td>%s</td><td>%s</td></tr>\n",
                      row_class(rows++), category_html.c_str(), html(std::string(domain)).c_str(),
                      html(std::string(path)).c_str());
        };
        category.each([&](std::string_view domain, const std::vector<std::string_view> &paths) {
            // Every 4096 domains, counted across all categories, the fiber yields with p_yield so
            // the loop's other fibers run during a long scan.
            if (++scanned % YIELD_EVERY == 0) p_yield();
            if (!matches(domain_pattern, domain)) return true;
            // A domain listed without paths stands for the whole domain, so it is tested against
            // the path pattern as "/".
            if (paths.empty() && matches(path_pattern, "/")) row(domain, "/");
            for (std::string_view path : paths)
                if (matches(path_pattern, path)) row(domain, path);
            // Returning false stops this category's walk once the cap is hit, and the outer loop
            // breaks right after.
            return !capped;
        });
        if (capped) break;
    }
    page.Add("</table>\n");
    message(page, capped ? "The first " + std::to_string(rows) + " rows are shown"
                         : std::to_string(rows) + " rows");
}

void page_urlbl(Filebuf &page, PageRequest &request) {
    if (!urlbl_section) {
        not_built(page, "URL blacklist");
        return;
    }
    const CGIMap &form = request.form;
    // The tables and rules as published: a load meanwhile does not change
    // them under the scan.
    std::shared_ptr<const URLBLRules> rules = urlbl_section->rules_get();
    const Blacklist &blacklist = *rules->blacklist;
    constexpr size_t PER_ROW = 8;
    bool show = form.has("show");
    page.Add("<form method=\"get\" action=\"urlbl\"><table class=\"dialog\" id=\"urlblsearch\">");
    page.Addf("<tr><td class=\"listhead\" colspan=\"%zu\">Categories: %zu</td></tr>\n", PER_ROW,
              blacklist.categories.size());
    size_t count = blacklist.categories.size();
    for (size_t i = 0; i < count; i++) {
        // Before any search ("show" absent), every box is ticked; after one, only the boxes that
        // were sent.
        const std::string &name = blacklist.categories[i].name();
        // Every category is ticked until a search says otherwise.
        bool ticked = !show || form.has(category_field(name));
        // With eight boxes per row, a row opens when i % 8 == 0 and closes when i % 8 == 7 or at
        // the last category. So 10 categories give rows of 8 and 2.
        if (i % PER_ROW == 0) page.Add("<tr>");
        page.Addf("<td><label><input type=\"checkbox\" name=\"%s\"%s> %s</label></td>",
                  html(category_field(name)).c_str(), ticked ? " checked" : "", html(name).c_str());
        if (i % PER_ROW == PER_ROW - 1 || i + 1 == count) page.Add("</tr>\n");
    }
    page.Addf(
        "<tr><td colspan=\"%zu\">Domain <input type=\"text\" name=\"domain\" value=\"%s\"> "
        "Path <input type=\"text\" name=\"file\" value=\"%s\"> <input type=\"submit\" "
        "name=\"show\" value=\"Show\"></td></tr>\n</table></form><br>\n",
        PER_ROW, html(form.get("domain")).c_str(), html(form.get("file")).c_str());
    if (show) urlbl_rows(page, blacklist, form);
}

void page_ldap(Filebuf &page, PageRequest &request) {
    interface_page_ldap(page, request.form, form_post(request, "ldap"));
}

// Turns the directory service account's password into the form the "ldap"
// section stores. Only a post from our own page is read: the password is
// never put in a URL.
void page_password(Filebuf &page, PageRequest &request) {
    page.Add(form_post(request, "password"));
    page.Add(
        "<table class=\"dialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\">Encrypt the "
        "directory service account's password</td></tr>\n<tr><td>Password</td><td><input "
        "type=\"password\" name=\"password\" autocomplete=\"off\"></td></tr>\n<tr "
        "class=\"dialogfoot\"><td colspan=\"2\"><input type=\"submit\" "
        "value=\"Encrypt\"></td></tr>\n</table></form>\n");
    std::string key = ldap_secret_key_path();
    page.Add("<p>The password is encrypted with AES-256-GCM under a random key kept in " +
             html(key.empty() ? std::string("the file beside the configuration file") : key) +
             " (made by the first encryption, readable by the proxy only). Put the encrypted "
             "text into the <b>bindpassword</b> field of the directory entry. A slave that takes "
             "the ldap section from this proxy needs a copy of that key file. A value without "
             "the " +
             html(LDAP_SECRET_PREFIX) + " prefix is used as the password as written.</p>\n");
    // Encryption runs only with may_act and a posted password field. A plain visit shows just the
    // form and the notes.
    if (!request.may_act || !request.form.has("password")) return;
    const std::string &password = request.form.get("password");
    if (password.empty()) {
        page.Add("<p class=\"error\">No password given.</p>\n");
        return;
    }
    std::string why;
    // On failure no value comes back and `why` holds the reason, which is shown escaped.
    std::optional<std::string> sealed = ldap_secret_encrypt(password, why);
    if (!sealed) {
        page.Add("<p class=\"error\">" + html(why) + "</p>\n");
        return;
    }
    page.Add(
        "<p>Encrypted password: <input type=\"text\" readonly size=\"80\" id=\"encrypted\" "
        "value=\"" +
        html(*sealed) + "\"></p>\n");
}

}  // namespace

// Each entry is a path, a menu title and a handler. The all-null entry ends the table for code
// that walks it.
const PageEntry INTERFACE_PAGES[] = {
    {"/connections", "Active connections", page_connections},
    {"/stats", "Statistics", page_stats},
    {"/dnscache", "DNS cache", page_dnscache},
    {"/headers", "Show headers", page_headers},
    {"/cache", "View cache entries", page_cache},
    {"/pool", "Connection pool", page_pool},
    {"/prefetch", "Prefetch queue", page_prefetch},
    {"/urlbl", "URL blacklist", page_urlbl},
    {"/config", "Config", page_config},
    {"/log", "View log entries", page_log},
    {"/save", "Save settings", page_save},
    {"/load", "Load settings", page_load},
    {"/ldap", "Show LDAP Profiles", page_ldap},
    {"/password", "Encrypt Password", page_password},
    {"/vexmark", "Test Vexmarks", page_vexmark},
    {nullptr, nullptr, nullptr},
};

std::string html(const std::string &text) {
    return string_to_html(text, 0);
}

std::string form_post(const PageRequest &request, const std::string &action) {
    // Opens a post form to `action` with a hidden "token" field that carries request.form_token.
    // hidden_fields leaves that field out so it is not sent twice, and forms_add_token puts this
    // tag into the section forms.
    return "<form method=\"post\" action=\"" + html(action) +
           "\"><input type=\"hidden\" name=\"token\" value=\"" + html(request.form_token) + "\">";
}
