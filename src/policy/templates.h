// Templates: the pages the proxy sends in place of (or before) a normal
// response — block and error pages, the progress page, the proxy
// auto-configuration file, and the images, stylesheet and script of the web
// interface. A configured entry of the "templates" section (a file or the
// output of a program, chosen by profiles) replaces the built-in page of the
// same name from PAGES.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/rule_head.h"
#include "config/rulevalues.h"
#include "config/section.h"
#include "http/refusal.h"

struct CONNECTION_T;
class Filebuf;

// One built-in page.
struct TemplatePage {
    const char *name;          // null ends the table
    const char *body;          // bytes
    const char *content_type;  // MIME type sent with the page
    long length;               // -1: `body` is NUL-terminated text
    bool parse;                // @name@ variables are substituted
};

// The built-in pages, ended by an entry with a null name.
extern const TemplatePage PAGES[];

// `Template::type` values.
constexpr int TEMPLATE_FILE = 0;
constexpr int TEMPLATE_PROGRAM = 1;

// Longest output a template program may produce, and how long it may run.
constexpr size_t TEMPLATE_PROGRAM_MAX = 4 * 1024 * 1024;
constexpr int TEMPLATE_PROGRAM_TIMEOUT = 10;

// One configured template entry, copied from an entry of "page".
class Template : public RuleHead {
  public:
    explicit Template(const Item &item);

    std::string name;
    std::string source;
    std::string mimetype;
    int code = 0;
    int type = TEMPLATE_FILE;
    bool parse = false;
};

// How a page may be produced.
enum TemplateSource : int {
    TEMPLATE_PAGES_ONLY = 0,    // files and built-in pages ("/template/", URL commands)
    TEMPLATE_ALLOW_PROGRAM = 1  // also program templates: the proxy itself answers
};

class TemplateSection : public Section {
  public:
    TemplateSection();
    void update() override;

    // Answers the client with the page `name`: status `code`, or the code of
    // the configured entry that gave the page. True when the page was sent,
    // false when nothing was sent (no such page, a client that is gone, or
    // a CONNECT request, whose tunnel never carries a page).
    bool send(const char *name, CONNECTION_T *connection, int code);
    // Returns the page `name` for this connection (its content type set, its
    // variables substituted when the page asks for it), or null when there
    // is none. When `code` is given and a configured entry matched, the
    // entry's status code is stored there. A program entry runs only with
    // TEMPLATE_ALLOW_PROGRAM.
    std::unique_ptr<Filebuf> get(CONNECTION_T *connection, const char *name, int *code,
                                 TemplateSource source = TEMPLATE_PAGES_ONLY);
    // True when a configured entry named `name` applies to the connection's
    // profiles (built-in pages do not count).
    bool configured(CONNECTION_T *connection, const char *name);
    // Appends the page `name` to `out`; false when there is none.
    bool insert(CONNECTION_T *connection, Filebuf *out, const char *name);

  private:
    // The built-in page, with the HTML header and stylesheet before an HTML
    // page; null when PAGES has no such name.
    std::unique_ptr<Filebuf> builtin_get(CONNECTION_T *connection, const std::string &name);

    std::vector<Template> templates;  // entry order; guarded by the section lock
};

// The single instance, created by config().
extern TemplateSection *template_section;

// Runs `command` (split like a shell command line, no shell) with no input
// and `environment` ("NAME=value" entries) as its whole environment, through
// the program runner; returns what it wrote to its standard output, or
// nothing (logged) when it could not be started, ran longer than `seconds`
// (it is then stopped) or wrote more than `limit` bytes.
std::optional<std::string> template_program_run(const std::string &command,
                                                std::vector<std::string> environment, int seconds,
                                                size_t limit);

// template_send(), the page sender every floor uses, is declared in
// http/refusal.h.

// Where a request goes, host and path, as views and log lines name it.
std::string request_place(const CONNECTION_T *connection);
// Diagnostic views (the URL commands that show how a request was judged):
// the page's head with the interface style sheet and `title` (already HTML),
// then the body the caller adds.
Filebuf view_page_start(CONNECTION_T *connection, const std::string &title);
// The table cell that names the entry which decided a request: "None" when
// nothing matched, "Global Policy" for a section's policy (no entry).
void view_rule_cell(Filebuf &page, bool matched, const Item *source);
// Answers the request with a view page, logged as the proxy's own 200.
void view_page_send(CONNECTION_T *connection, const Filebuf &page);
