/*
 * Produces and sends the proxy's own pages. A page named by the caller comes from the first
 * configured "templates" entry whose name and profiles match: a file, or a program's output split
 * into a response header and a body. Without such an entry, it comes from the built-in PAGES
 * table. get() copies that entry under the read lock, so file reads and program runs happen
 * outside it. builtin_get() puts the shared HTML head and stylesheet before HTML pages through
 * insert(), so a configured stylesheet wins. send() first ends a CONNECT's keep-alive and reads
 * away an unread body, then answers through answer_send(); the view helpers build diagnostic
 * pages.
 */
#include "policy/templates.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/fields/templates.h"
#include "http/answer.h"
#include "http/connection_t.h"
#include "http/http_header.h"
#include "http/refusal.h"
#include "http/transfer.h"
#include "log/log.h"
#include "log/logentry.h"
#include "net/socket.h"
#include "policy/policy_hooks.h"
#include "policy/profiles.h"
#include "util/clock.h"
#include "util/filebuf.h"
#include "util/html.h"
#include "util/program.h"
#include "util/text.h"
#include "util/times.h"

TemplateSection *template_section = nullptr;

namespace {

// Longest template file name, as the operator may write it.
constexpr size_t TEMPLATE_PATH_MAX = 255;
// Largest template file read.
constexpr size_t TEMPLATE_FILE_MAX = 16 * 1024 * 1024;

// The empty profile list used when there is no connection, so applies_to() still gets references;
// it is static, so those references outlive the call.
const StringList no_profiles;

// Linear, case-insensitive scan that stops at the table's null-named entry; the first match wins,
// so a later duplicate name is never reached.
const TemplatePage *page_find(const std::string &name) {
    for (const TemplatePage *page = PAGES; page->name; page++)
        if (strcasecmp(page->name, name.c_str()) == 0) return page;
    return nullptr;
}

// A length of -1 means NUL-terminated text measured with strlen; a length of 0 adds nothing, which
// is how the "empty" page yields an empty buffer.
void page_add(Filebuf &out, const TemplatePage &page) {
    size_t length = page.length < 0 ? strlen(page.body) : static_cast<size_t>(page.length);
    if (length) out.Add(page.body, length);
}

// Only a prefix is compared, so "text/html; charset=utf-8" also counts as HTML; the result tells
// variables_parse whether the page is HTML.
bool is_html(const std::string &content_type) {
    return strncasecmp(content_type.c_str(), "text/html", 9) == 0;
}

}  // namespace

// A command that splits into no words returns nothing before any program is started; a run that
// does not complete is logged with its first word and the runner's failure text.
std::optional<std::string> template_program_run(const std::string &command,
                                                std::vector<std::string> environment, int seconds,
                                                size_t limit) {
    ProgramRequest request;
    request.argv = cmdline_parse(command);
    if (request.argv.empty()) return std::nullopt;
    request.environment = std::move(environment);
    request.timeout_seconds = seconds;
    request.output_limit = limit;
    ProgramResult run = program_run(request);
    if (!run.complete()) {
        putlog(LOG_TEMPLATES | LOG_ERRORS, "template program %s %s", request.argv[0].c_str(),
               program_failure_text(request, run).c_str());
        return std::nullopt;
    }
    return std::move(run.output);
}

// The enabled, comment and profile fields go to RuleHead, which applies_to() later tests against
// the connection's profiles.
Template::Template(const Item &item)
    : RuleHead(item, {.enabled = TEMPLATES_PAGE_ENABLED,
                      .comment = TEMPLATES_PAGE_COMMENT,
                      .ldapprofiles = TEMPLATES_PAGE_LDAPPROFILES,
                      .profiles = TEMPLATES_PAGE_PROFILES}),
      name(item.text(TEMPLATES_PAGE_NAME)),
      source(item.text(TEMPLATES_PAGE_SOURCE)),
      mimetype(item.text(TEMPLATES_PAGE_MIMETYPE)),
      code(item.number(TEMPLATES_PAGE_CODE)),
      type(item.number(TEMPLATES_PAGE_TYPE)),
      parse(item.flag(TEMPLATES_PAGE_PARSE)) {}

// update() expects the write lock held, so the constructor takes it before the first load.
TemplateSection::TemplateSection() : Section("templates") {
    SectionWriteLock lock(*this);
    update();
}

// Rebuilt from scratch on every update; without a "page" subsection the list stays empty and only
// built-in pages are served.
void TemplateSection::update() {
    templates.clear();
    if (const Subsection *subsection = subsection_get("page"))
        for (const Item &item : subsection->items) templates.emplace_back(item);
}

std::unique_ptr<Filebuf> TemplateSection::builtin_get(CONNECTION_T *connection,
                                                      const std::string &name) {
    const TemplatePage *page = page_find(name);
    if (!page) return nullptr;
    auto buffer = std::make_unique<Filebuf>();
    // Only a page whose type is exactly "text/html" is wrapped. The stylesheet goes through
    // insert(), which calls get() again, so a configured "interface.css" entry replaces the
    // built-in one.
    if (strcmp(page->content_type, "text/html") == 0 && strcasecmp(name.c_str(), "interface.css")) {
        // The header comes from the table itself; the stylesheet may be configured.
        page_add(*buffer, PAGES[0]);
        insert(connection, buffer.get(), "interface.css");
    }
    page_add(*buffer, *page);
    buffer->content_type = page->content_type;
    return buffer;
}

std::unique_ptr<Filebuf> TemplateSection::get(CONNECTION_T *connection, const char *name, int *code,
                                              TemplateSource source) {
    // Without a connection both lists are empty, so only entries that accept an empty profile set
    // can match.
    const StringList &ldap_profiles = connection ? connection->req.ldap_profiles : no_profiles;
    const StringList &profiles = connection ? connection->req.profiles : no_profiles;

    // The matching entry is copied so that no file read or program run holds
    // the section lock.
    std::optional<Template> entry;
    std::string path;
    {
        SectionReadLock lock(*this);
        for (const Template &candidate : templates) {
            // Entries with an empty name never match; entries are tried in configured order and
            // the first that applies to the profiles is taken.
            if (candidate.name.empty() || strcasecmp(candidate.name.c_str(), name) != 0) continue;
            if (!candidate.applies_to(ldap_profiles, profiles)) continue;
            entry = candidate;
            break;
        }
        // The base path is read under the same lock as the entry, so both come from one
        // configuration.
        path = field_get(TEMPLATES_PATH).text;
    }

    std::unique_ptr<Filebuf> page;
    bool parse = false;
    // An entry with an empty source still matched: the body then comes from the built-in page, but
    // the entry's status code is still stored below.
    if (entry && !entry->source.empty()) {
        parse = entry->parse;
        if (entry->type == TEMPLATE_FILE) {
            std::string file = entry->source;
            // Relative names are joined to the configured path, e.g. "block.html" with path
            // "/srv/t" becomes "/srv/t/block.html"; the result is then cut to 255 characters.
            if (file[0] != '/' && !path.empty()) file = path + "/" + file;
            if (file.size() > TEMPLATE_PATH_MAX) file.resize(TEMPLATE_PATH_MAX);
            page = std::make_unique<Filebuf>();
            if (page->Read(file.c_str(), TEMPLATE_FILE_MAX) < 0) {
                // Still sent, empty: the operator sees the page is missing.
                putlog(LOG_TEMPLATES | LOG_ERRORS, "could not read template file %s", file.c_str());
                page->Resize(0);
            }
            page->content_type = entry->mimetype;
        } else if (entry->type == TEMPLATE_PROGRAM && source == TEMPLATE_ALLOW_PROGRAM) {
            // The program's environment is the request's template variables.
            std::vector<std::string> environment;
            if (connection) environment = program_environment(connection->req.variables.all());
            std::optional<std::string> output =
                template_program_run(entry->source, std::move(environment),
                                     TEMPLATE_PROGRAM_TIMEOUT, TEMPLATE_PROGRAM_MAX);
            if (!output) return nullptr;
            // The header ends at the earlier of a CRLF blank line or an LF blank line. For
            // "Content-Type: text/plain\n\nhi" there is no CRLF pair, the LF pair is at 24, so
            // header_size is 26 and the body is "hi". With no blank line, the whole output is
            // taken as header and the body is empty.
            size_t end = output->find("\r\n\r\n");
            size_t skip = 4;
            if (size_t lf = output->find("\n\n"); lf != std::string::npos && lf < end) {
                end = lf;
                skip = 2;
            }
            size_t header_size = end == std::string::npos ? output->size() : end + skip;
            std::unique_ptr<HEADER> header =
                http_header_parse_response(std::string_view(*output).substr(0, header_size));
            page = std::make_unique<Filebuf>();
            page->Add(std::string_view(*output).substr(header_size));
            if (header) {
                if (!header->content_type.empty()) page->content_type = header->content_type;
                // The parsed header becomes the request's response header, and its content type,
                // when present, replaces the page's.
                if (connection) connection->req.response = std::move(header);
            }
        } else {
            // Reached by a program entry when programs are not allowed, and by any other type; the
            // result is null, with no fallback to the built-in page.
            return nullptr;
        }
    } else {
        page = builtin_get(connection, name);
        if (!page) return nullptr;
        // Cannot be null: builtin_get() just found the same name.
        parse = page_find(name)->parse;
    }

    // Variables are substituted only when there is a connection to take them from.
    if (parse && connection)
        variables_parse(connection->req.variables.all(), *page, is_html(page->content_type));
    if (entry && code) *code = entry->code;
    return page;
}

// Needs a non-null connection; built-in pages are never counted.
bool TemplateSection::configured(CONNECTION_T *connection, const char *name) {
    SectionReadLock lock(*this);
    return std::any_of(templates.begin(), templates.end(), [&](const Template &entry) {
        return strcasecmp(entry.name.c_str(), name) == 0 &&
               entry.applies_to(connection->req.ldap_profiles, connection->req.profiles);
    });
}

bool TemplateSection::insert(CONNECTION_T *connection, Filebuf *out, const char *name) {
    // Uses the default source, so program entries never produce text inserted into another page.
    std::unique_ptr<Filebuf> page = get(connection, name, nullptr);
    if (!page) return false;
    out->Add(page->data, page->size);
    return true;
}

bool TemplateSection::send(const char *name, CONNECTION_T *connection, int code) {
    // Checked before any state changes, so a gone client leaves keep-alive and the unread body
    // untouched.
    if (connection->req.flags & FLAG_CLIENT_GONE) return false;
    if (!connection->client || connection->client->closed) return false;
    HEADER *request = connection->req.request.get();
    // A refused CONNECT gets the page with an error status (a success would
    // read as an open tunnel), and the connection ends after it: the client
    // would otherwise send its tunnel bytes as the next request.
    bool tunnel = request && request->type == HEADER_CONNECT;
    if (tunnel) connection->keepalive_client = 0;
    // An unread request body would be taken for the next request.
    if (request && (request->header_flags & HEADER_BODY_UNREAD))
        http_transfer_discard(connection, Direction::REQUEST);

    int entry_code = -1;
    std::unique_ptr<Filebuf> page = get(connection, name, &entry_code, TEMPLATE_ALLOW_PROGRAM);
    if (!page) return false;
    // An entry without a usable status keeps the caller's.
    int status = entry_code >= 100 && entry_code <= 599 ? entry_code : code;
    // For a tunnel, a caller code of 407 with an entry code of 200 sends 407, and a caller code of
    // 200 sends 403.
    if (tunnel && status < 400) status = code >= 400 ? code : 403;

    // X-Template names the page that was sent.
    answer_send(connection, {.code = status,
                             .content_type = page->content_type,
                             .body = page->view(),
                             .lines = {{1, "X-Template", name}},
                             .log = AnswerLog::Page});
    putlog(LOG_TEMPLATES, "[IP:%s] sent %s", connection->ip.c_str(), name);
    return true;
}

// The status becomes the page name in decimal, e.g. 404 looks up "404".
bool policy::code_template_send(CONNECTION_T *connection, int code) {
    std::string name = std::to_string(code);
    // Checked first: sending looks for built-in pages and reads away an
    // unread request body, neither of which an origin's answer asks for.
    if (!template_section || !template_section->configured(connection, name.c_str())) return false;
    return template_section->send(name.c_str(), connection, code);
}

// Falls back to closing the connection whenever send() sent nothing.
void policy::template_send(const std::string &name, CONNECTION_T *connection, int code) {
    if (template_section && template_section->send(name.c_str(), connection, code)) return;
    // The client got no answer to this request: the connection ends.
    connection->keepalive_client = 0;
}

// Host and path joined, e.g. host "h" and file "/a" give "h/a"; empty when no request header was
// parsed.
std::string request_place(const CONNECTION_T *connection) {
    const HEADER *request = connection->req.request.get();
    return request ? request->host + request->file : std::string();
}

// The title is added without escaping, and the head is left open for the caller. The stylesheet
// comes through insert(), so a configured "interface.css" applies here too.
Filebuf view_page_start(CONNECTION_T *connection, const std::string &title) {
    Filebuf page;
    page.Add(
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>\n"
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n");
    page.Add("<title>" + title + "</title>\n");
    if (template_section) template_section->insert(connection, &page, "interface.css");
    return page;
}

// "None" means no entry matched; a match with no source item is the section's global policy;
// otherwise the item shows itself in the cell.
void view_rule_cell(Filebuf &page, bool matched, const Item *source) {
    if (!matched) {
        page.Add("<td>None</td>");
    } else if (!source) {
        page.Add("<td>Global Policy</td>");
    } else {
        page.Add("<td>");
        source->display(page, false);
        page.Add("</td>");
    }
}

// Sent as text/html with the page's bytes as the body, logged as a page.
void view_page_send(CONNECTION_T *connection, const Filebuf &page) {
    answer_send(connection,
                {.content_type = "text/html", .body = page.view(), .log = AnswerLog::Page});
}
