/*
 * Builds the diagnostic pages that URL commands ask for: template variables, profiles, cookies,
 * headers, raw and tree views of a body, cache details, transfer limits, a proxy connect-back test
 * and a named template. Every page is framed by view_page_start and view_page_send, mostly through
 * view_send, and RowClass alternates row styles within one page. Text taken from requests,
 * responses, bodies and the cache is escaped before it reaches the page. Credential and cookie
 * values are shown as "[hidden]". The url_command_*_view functions choose a page from the commands
 * present and return whether one was sent.
 */
#include "policy/views.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "cache/cache.h"
#include "http/answer.h"
#include "http/connection_t.h"
#include "http/http_header.h"
#include "http/urlcommand.h"
#include "log/log.h"
#include "net/network.h"
#include "net/socket.h"
#include "policy/cookie_header.h"
#include "policy/policy_hooks.h"
#include "policy/templates.h"
#include "util/compat.h"
#include "util/filebuf.h"
#include "util/formats.h"
#include "util/hstream.h"
#include "util/html.h"
#include "util/interface_host.h"
#include "util/times.h"
#include "util/url.h"
#include "util/wait.h"

namespace {

// Page text of a value from a request, a response or a body.
std::string escaped(const std::string &text) {
    return string_to_html(text, 3);
}

// A body as page text, escaped piece by piece: a large body lets the
// loop's other fibers run between the pieces.
std::string escaped_body(std::string_view body) {
    // For example, a 150000-byte body is escaped in three pieces starting at 0, 65536 and 131072,
    // with two yields between them.
    constexpr size_t PIECE = 65536;
    std::string out;
    for (size_t at = 0; at < body.size(); at += PIECE) {
        // There is no yield before the first piece, so a small body is escaped without giving up
        // the fiber.
        if (at != 0) p_yield();
        out += string_to_html(body.substr(at, PIECE), 0);
    }
    return out;
}

// The title's place: host and path of the request, escaped.
std::string place(const CONNECTION_T *connection) {
    return escaped(request_place(connection));
}

// A view page: the frame with the style sheet, the outer centring table and
// an inner table of class `table_class` (none when empty), around `rows`.
void view_send(CONNECTION_T *connection, const std::string &title, const std::string &table_class,
               const std::string &rows) {
    Filebuf page = view_page_start(connection, title);
    page.Add("</head><body>\n<table width=\"100%\"><tr><td align=\"center\">\n");
    // An empty class leaves out the inner table. show_filebuf relies on this to send its pre block
    // directly.
    if (!table_class.empty()) page.Add("<table class=\"" + table_class + "\">\n");
    page.Add(rows);
    if (!table_class.empty()) page.Add("</table>\n");
    page.Add("</td></tr></table>\n</body></html>\n");
    view_page_send(connection, page);
}

// Alternating row classes, the first row "listeven".
struct RowClass {
    bool odd = false;
    const char *next() {
        // The first call returns "listeven" and later calls alternate.
        const char *name = odd ? "listodd" : "listeven";
        odd = !odd;
        return name;
    }
};

std::string row(RowClass &rows, const std::string &name, const std::string &value) {
    return std::string("<tr class=\"") + rows.next() + "\"><td>" + name + "</td><td>" + value +
           "</td></tr>\n";
}

// Template variables that hold a credential or a cookie: a header group's
// Authorization, Proxy-Authorization, Cookie or Set-Cookie line.
bool secret_variable(const std::string &name) {
    size_t open = name.find('[');
    // The npos test comes first, so an empty name never reaches back().
    if (open == std::string::npos || name.back() != ']') return false;
    // The length leaves out both brackets. For "H[cookie]" (size 9, '[' at 1), 9 - 1 - 2 = 6 gives
    // "cookie", which is then compared without regard to case.
    std::string field = name.substr(open + 1, name.size() - open - 2);
    static const char *const secret[] = {"authorization", "proxy-authorization", "cookie",
                                         "cookie2",       "set-cookie",          "set-cookie2"};
    for (const char *candidate : secret)
        if (strcasecmp(field.c_str(), candidate) == 0) return true;
    return false;
}

std::string date_cell(time_t when) {
    return escaped(gmt_format(when));
}

// Rows of one profile list, "(none)" for an empty one.
std::string profile_rows(RowClass &rows, const StringList &profiles) {
    std::string out;
    for (const std::string &profile : profiles)
        out += std::string("<tr class=\"") + rows.next() + "\"><td>" + escaped(profile) +
               "</td></tr>\n";
    // The "(none)" row still takes the next row class, so the alternation continues into the
    // following list.
    if (profiles.empty())
        out += std::string("<tr class=\"") + rows.next() + "\"><td>(none)</td></tr>\n";
    return out;
}

}  // namespace

void show_variables(CONNECTION_T *connection) {
    std::string rows = "<tr class=\"listhead\"><td><b>Name</b></td><td><b>Value</b></td></tr>\n";
    RowClass classes;
    for (const auto &[name, value] : connection->req.variables.all())
        rows += row(classes, escaped(name), secret_variable(name) ? "[hidden]" : escaped(value));
    view_send(connection, "Variables for " + place(connection), "list", rows);
}

void show_profiles(CONNECTION_T *connection) {
    std::string title = "Active profiles for " + place(connection);
    RowClass classes;
    std::string rows = "<tr class=\"listhead\"><td align=\"center\">" + title + "</td></tr>\n" +
                       profile_rows(classes, connection->req.profiles);
    // "_NA_" stands in for a connection with no LDAP DN.
    std::string dn = connection->ldap_dn.empty() ? "_NA_" : connection->ldap_dn;
    rows += "<tr class=\"listhead\"><td align=\"center\">LDAP profiles for " +
            escaped(connection->username) + " LDAP DN: <B>" + escaped(dn) + "</B></td></tr>\n" +
            profile_rows(classes, connection->req.ldap_profiles);
    view_send(connection, title, "list", rows);
}

void show_cookies(CONNECTION_T *connection) {
    std::string title = "Cookies for " + place(connection);
    std::string rows;
    // Each matching header line gets its own nested dialog table, followed by a blank spacer row.
    auto table = [&rows](const char *heading, const CookieHeader &cookie) {
        rows += std::string(
                    "<tr><td align=\"center\"><table class=\"dialog\">\n"
                    "<tr><td colspan=\"2\" class=\"dialoghead\" align=\"center\">") +
                heading + "</td></tr>\n";
        // Expires, Domain and Path rows appear only when the cookie carries them.
        if (cookie.expires_set)
            rows += "<tr><td>Expires</td><td>" + escaped(cookie_date_format(cookie.expires)) +
                    "</td></tr>\n";
        if (!cookie.domain.empty())
            rows += "<tr><td>Domain</td><td>" + escaped(cookie.domain) + "</td></tr>\n";
        if (!cookie.path.empty())
            rows += "<tr><td>Path</td><td>" + escaped(cookie.path) + "</td></tr>\n";
        // Names only: a cookie's value is a secret like a password.
        for (const CookiePair &pair : cookie.pairs)
            rows += "<tr><td>" + escaped(pair.name) + "</td><td>[hidden]</td></tr>\n";
        rows += "</table></td></tr> <tr><td><br></td></tr>\n";
    };
    if (const HEADER *request = connection->req.request.get())
        for (const HTTP_HEADER &line : request->lines)
            if (line.name == "Cookie" || line.name == "Cookie2")
                table("Sent cookie", CookieHeader(line.value, CookieLine::Request));
    if (const HEADER *response = connection->req.response.get())
        for (const HTTP_HEADER &line : response->lines)
            if (line.name == "Set-Cookie" || line.name == "Set-Cookie2")
                table("Received cookie", CookieHeader(line.value, CookieLine::Response));
    Filebuf page = view_page_start(connection, title);
    page.Add(
        "</head><body>\n<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" "
        "width=\"100%\">\n" +
        rows + "</table></body></html>\n");
    view_page_send(connection, page);
}

void show_headers(CONNECTION_T *connection) {
    const HEADER *request = connection->req.request.get();
    const HEADER *response = connection->req.response.get();
    // A missing request or response gives an empty pre block, not an error.
    std::string rows = "<tr class=\"dialoghead\"><td>Client header</td></tr>\n<tr><td><pre>" +
                       string_to_html(request ? header_log_text(request->raw) : "", 0) +
                       "</pre></td></tr>\n<tr class=\"dialoghead\"><td>Server header</td></tr>\n" +
                       "<tr><td><pre>" +
                       string_to_html(response ? header_log_text(response->raw) : "", 0) +
                       "</pre></td></tr>\n";
    view_send(connection, "HTTP headers to/from " + place(connection), "bigdialog", rows);
}

void policy::show_filebuf(CONNECTION_T *connection, const Filebuf &body) {
    view_send(connection, "Raw contents of " + place(connection), "",
              "<pre>" + escaped_body(body.view()) + "</pre>\n");
}

void show_htmltree(CONNECTION_T *connection, const Filebuf &body) {
    view_send(connection, "HTML tree for " + place(connection), "list",
              html_tree_rows(body.view()));
}

void cache_show(CONNECTION_T *connection) {
    // The request header must exist, because it is dereferenced without a test.
    const HEADER &request = *connection->req.request;
    std::string title =
        "Cache information for " + escaped(request.proto + "://" + request.host + ":" +
                                           std::to_string(request.port) + request.file);
    std::string rows = "<tr class=\"dialoghead\"><td colspan=\"2\">" + title + "</td></tr>\n";
    RowClass classes;
    // The cache is opened in offline mode. Without a cache section, or without a stored object,
    // the page says "Nothing found".
    CACHEMAP *object =
        cache_section
            ? cache_section->cache_open({}, cache_section->key_for(request), {}, CACHE_MODE_OFFLINE)
            : nullptr;
    if (!object) {
        rows += "<tr><td colspan=\"2\">Nothing found</td></tr>\n";
        view_send(connection, title, "bigdialog", rows);
        return;
    }
    // The reference keeps the object; the section's accessors read it
    // under the cache mutex.
    rows +=
        row(classes, "Size", std::to_string(cache_section->get_cachemap_size(object)) + " bytes");
    rows += row(classes, "Retrieved", date_cell(cache_section->get_mtime(object)));
    // A zero last-modified time leaves out the row, and so do zero expiry times.
    if (time_t modified = cache_section->get_lmtime(object))
        rows += row(classes, "Last modified", date_cell(modified));
    if (object->expires) rows += row(classes, "Expires", date_cell(object->expires));
    if (object->lm_expires) rows += row(classes, "Fresh until", date_cell(object->lm_expires));
    rows += row(classes, "Minimum age", std::to_string(object->minage));
    rows += row(classes, "Maximum age", std::to_string(object->maxage));
    rows += row(classes, "Validate age", std::to_string(object->defaultage));
    rows += row(classes, "Last-Modified time factor", std::to_string(object->lmfactor));
    rows += row(classes, "MD5 sum", escaped(object->md5));
    rows += row(classes, "Flags", escaped(flag_string(cache_section->flag_get(object))));
    // The stored header's cookies belong to whoever fetched the page.
    std::string header = header_log_text(cache_section->cachemap_headers(object));
    // The object is closed only after its last accessor call. Everything after this line uses text
    // already copied out.
    cache_section->cache_close(object, false);
    rows +=
        "<tr class=\"dialoghead\"><td colspan=\"2\">Header</td></tr>\n<tr><td colspan=\"2\"><pre>" +
        string_to_html(header, 0) + "</pre></td></tr>\n";
    view_send(connection, title, "bigdialog", rows);
}

void limits_show(CONNECTION_T *connection) {
    std::string title = "Transfer limits for " + place(connection);
    std::string rows = "<tr class=\"dialoghead\"><td colspan=\"2\">" + title + "</td></tr>\n";
    RowClass classes;
    rows += row(classes, "Download limit", escaped(filesize(connection->download_limit)));
    rows += row(classes, "Upload limit", escaped(filesize(connection->upload_limit)));
    view_send(connection, title, "bigdialog", rows);
}

std::string proxy_test(CONNECTION_T *connection) {
    // Every failure in the test returns an empty string, which show_proxytest reports as a failed
    // connect-back.
    Socket *server = connection->server.get();
    if (!server || server->fd < 0) return {};
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (getsockname(server->fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) return {};
    // Setting port 0 makes bind pick a free port on the same local address the upstream socket
    // uses.
    if (local.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&local)->sin_port = 0;
    else if (local.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port = 0;
    else
        return {};
    int listener = socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) return {};
    // The guard closes the listener on every return, including after a successful accept.
    struct ListenerClose {
        int fd;
        ~ListenerClose() { close(fd); }
    } listener_close{listener};
    // The second getsockname learns the port that bind chose.
    if (bind(listener, reinterpret_cast<sockaddr *>(&local), length) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return {};
    char address[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (local.ss_family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&local);
        inet_ntop(AF_INET, &in->sin_addr, address, sizeof(address));
        port = ntohs(in->sin_port);
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&local);
        inet_ntop(AF_INET6, &in6->sin6_addr, address, sizeof(address));
        port = ntohs(in6->sin6_port);
    }

    // The request now asks the parent for this listening socket.
    HEADER &request = *connection->req.request;
    // An IPv6 address is put in brackets so that it is read as a host and not as a host and port.
    request.host = local.ss_family == AF_INET6 ? "[" + std::string(address) + "]" : address;
    request.file = "/";
    request.port = port;
    header_complete(request);
    // Keep-alive to the parent is turned off so that the test request's connection is not reused.
    connection->keepalive_server = 0;
    if (!header_send(request, connection, Direction::REQUEST, HEADER_TO_PROXY)) return {};
    server->Flush();

    struct pollfd watch = {listener, POLLIN, 0};
    // The timeout is in seconds and p_poll takes milliseconds, so 10 s becomes 10000. Any result
    // other than one ready descriptor ends the test.
    if (p_poll(&watch, 1, connection->connect_timeout * 1000) != 1) return {};
    int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return {};
    // The connection that came back stands in for the upstream socket while
    // one header is read from it.
    std::unique_ptr<Socket> back = std::make_unique<Socket>(accepted);
    // The swap puts the accepted socket in place for header_get and then puts the upstream socket
    // back. The accepted socket is destroyed with back on return.
    connection->server.swap(back);
    std::optional<std::string> text =
        header_get(connection, Direction::RESPONSE, connection->timeout);
    connection->server.swap(back);
    return text ? *text : std::string();
}

void show_proxytest(CONNECTION_T *connection) {
    std::string title = "Proxy test for " + place(connection);
    std::string rows;
    if (connection->req.proxy_type != PROXY_HTTP) {
        rows = "<tr><td>Not forwarding through HTTP proxy</td></tr>\n";
    } else {
        std::string parent =
            escaped(connection->req.proxy_host) + ":" + std::to_string(connection->req.proxy_port);
        std::string received = proxy_test(connection);
        if (!received.empty())
            rows = "<tr><td>Headers received from " + parent + "</td></tr>\n<tr><td><pre>" +
                   string_to_html(header_log_text(received), 0) + "</pre></td></tr>\n";
        else
            rows = "<tr><td>" + parent + " failed to connect back</td></tr>\n";
        // The parent still owes the answer to the test request.
        connection->keepalive_server = 0;
    }
    view_send(connection, title, "centerdialog", rows);
}

void template_command_send(CONNECTION_T *connection) {
    const URL_COMMAND *command = url_command_find(connection, "template");
    // With no template command or an empty value, the name is "unknown".
    std::string name = command && !command->value.empty() ? command->value : "unknown";
    int entry_code = -1;
    std::unique_ptr<Filebuf> page =
        template_section ? template_section->get(connection, name.c_str(), &entry_code) : nullptr;
    // An unknown name falls back once to the "unknown" template, and X-Template reports the name
    // that was actually sent.
    if (!page && name != "unknown") {
        name = "unknown";
        page = template_section ? template_section->get(connection, name.c_str(), &entry_code)
                                : nullptr;
    }
    if (!page) {
        // When no page exists, nothing is sent and the client connection is closed.
        connection->keepalive_client = 0;
        return;
    }
    // Only a template status between 100 and 599 is used. For example, -1 or 0 becomes 200, and
    // 404 is kept.
    int status = entry_code >= 100 && entry_code <= 599 ? entry_code : 200;
    answer_send(connection, {.code = status,
                             .content_type = page->content_type,
                             .body = page->view(),
                             .lines = {{1, "X-Template", name}},
                             .log = AnswerLog::Page});
}

bool policy::url_command_response_view(CONNECTION_T *connection) {
    // When a request carries several commands, the first one tested here wins: cookies, then
    // mimeprofiles, then variables.
    if (url_command_find(connection, "cookies")) {
        show_cookies(connection);
        return true;
    }
    if (url_command_find(connection, "mimeprofiles")) {
        show_profiles(connection);
        return true;
    }
    if (url_command_find(connection, "variables")) {
        show_variables(connection);
        return true;
    }
    return false;
}

bool policy::url_command_header_view(CONNECTION_T *connection) {
    if (!url_command_find(connection, "headers")) return false;
    show_headers(connection);
    return true;
}

bool policy::url_command_body_view(CONNECTION_T *connection, const Filebuf &body) {
    // raw takes precedence over htmltree when both are present.
    if (url_command_find(connection, "raw")) {
        policy::show_filebuf(connection, body);
        return true;
    }
    if (url_command_find(connection, "htmltree")) {
        show_htmltree(connection, body);
        return true;
    }
    return false;
}
