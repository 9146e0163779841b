#include "web/interface.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "auth/access.h"
#include "auth/ldap_profile.h"
#include "config/config_store.h"
#include "http/connection_t.h"
#include "http/http_header.h"
#include "http/refusal.h"
#include "http/transfer.h"
#include "log/log.h"
#include "log/stats.h"
#include "net/network.h"
#include "net/socket.h"
#include "policy/general.h"
#include "policy/templates.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/filebuf.h"
#include "util/held_lock.h"
#include "util/html.h"
#include "util/interface_host.h"
#include "util/offload.h"
#include "util/settings.h"
#include "util/text.h"
#include "util/times.h"
#include "web/pages.h"
#include "web/session.h"

namespace {

constexpr const char *SESSION_COOKIE = "login";

// The request path P: for the path-style form, what follows "/<interface
// host>"; the query is kept.
std::string interface_path(const HEADER &request) {
    if (request.type != HEADER_ORIGIN) return request.file;
    size_t length = strlen(INTERFACE_HOSTNAME);
    if (request.file.size() > length &&
        strncasecmp(request.file.c_str() + 1, INTERFACE_HOSTNAME, length) == 0)
        return request.file.substr(1 + length);
    return request.file;
}

bool path_style(const HEADER &request) {
    size_t length = strlen(INTERFACE_HOSTNAME);
    return request.type == HEADER_ORIGIN && request.file.size() > length &&
           strncasecmp(request.file.c_str() + 1, INTERFACE_HOSTNAME, length) == 0;
}

// Splits a Host value into host and port (80 when it names none); false
// when it is no host[:port] (or [v6][:port]).
bool host_split(const std::string &value, std::string &host, int &port) {
    std::string rest;
    if (!value.empty() && value[0] == '[') {
        size_t close = value.find(']');
        if (close == std::string::npos) return false;
        host = value.substr(1, close - 1);
        rest = value.substr(close + 1);
    } else {
        size_t colon = value.find(':');
        host = value.substr(0, colon);
        rest = colon == std::string::npos ? "" : value.substr(colon);
    }
    port = 80;
    if (rest.empty()) return !host.empty();
    if (rest[0] != ':') return false;
    long number = parse_bounded(std::string_view(rest).substr(1), 65535);
    if (number <= 0) return false;
    port = static_cast<int>(number);
    return !host.empty();
}

// The address a listener is bound to, as text; empty when unknown.
std::string listener_address(int fd) {
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) != 0) return {};
    char text[INET6_ADDRSTRLEN] = "";
    const void *address =
        bound.ss_family == AF_INET6
            ? static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_addr)
            : static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(&bound)->sin_addr);
    return inet_ntop(bound.ss_family, address, text, sizeof(text)) ? text : "";
}

// True when a Host value names the interface host name, or one of this
// proxy's own listen addresses: the address and port the client reached,
// or another listener's.
bool host_names_this_proxy(const CONNECTION_T &connection, const std::string &value) {
    std::string host;
    int port = 0;
    if (!host_split(value, host, port)) return false;
    if (strcasecmp(host.c_str(), INTERFACE_HOSTNAME) == 0) return true;
    if (host == connection.interface && port == connection.port) return true;
    for (const ListenerSocket &listener : net_listeners())
        if (listener.port == port && listener_address(listener.fd) == host) return true;
    return false;
}

void log_own_answer(CONNECTION_T *connection, int status, size_t size,
                    const std::string &content_type) {
    LogEntry &log = connection->log;
    log.set_cachecode(status == 403 ? CACHECODE_TCP_DENIED : CACHECODE_TCP_MISS);
    log.set_peercode(PEERCODE_DIRECT);
    log.peer = LOG_PEER_SELF;
    log.status = status;
    log.size = size;
    log.mime = content_type;
}

// Writes a whole answer with `extra` header lines (cookies, Location).
// Returns false when the client is gone.
bool answer(CONNECTION_T *connection, int code, const std::string &content_type,
            std::string_view body, std::vector<HTTP_HEADER> extra = {},
            const std::string &last_modified = {}) {
    log_own_answer(connection, code, body.size(), content_type);
    if ((connection->req.flags & FLAG_CLIENT_GONE) || !connection->client) return false;
    std::unique_ptr<HEADER> header = header_new();
    header->type = HEADER_RESPONSE;
    header->version = 2;
    header->code = code;
    header->content_length = body.size();
    header->header_flags |= HEADER_CONTENT_LENGTH;
    header->content_type = content_type;
    header->cache_control = "no-cache";
    header->last_modified = last_modified;
    header->lines = std::move(extra);
    header->lines.push_back({1, "Date", gmt_format(clock_now())});
    // The pages may not be framed by another site's page.
    header->lines.push_back({1, "X-Frame-Options", "DENY"});
    header->lines.push_back({1, "X-Content-Type-Options", "nosniff"});

    connection->req.response.swap(header);
    HeaderWriteContext context;
    context.keepalive_client = connection->keepalive_client;
    context.keepalive_server = connection->keepalive_server;
    context.client_request_type = connection->req.request->type;
    std::string text = header_build(*connection->req.response, HEADER_TO_CLIENT, context);
    connection->keepalive_client = context.keepalive_client;
    connection->req.response.swap(header);
    if (!(connection->req.flags & FLAG_HEAD)) text.append(body);
    if (connection->client->Write(text.data(), static_cast<ssize_t>(text.size())) < 0) {
        connection->req.flags |= FLAG_CLIENT_GONE;
        connection->keepalive_client = 0;
        return false;
    }
    return true;
}

std::string cookie_value(const HEADER &request, const char *name) {
    for (const HTTP_HEADER &line : request.lines) {
        if (strcasecmp(line.name.c_str(), "Cookie") != 0) continue;
        std::string_view rest = line.value;
        while (!rest.empty()) {
            size_t end = rest.find(';');
            std::string_view pair = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            size_t equals = pair.find('=');
            if (equals != std::string_view::npos && pair.substr(0, equals) == name)
                return std::string(pair.substr(equals + 1));
        }
    }
    return {};
}

// The cookie lives as long as the browser runs: the session's time is kept
// and renewed by the proxy, which alone decides when it has expired.
HTTP_HEADER session_cookie(const std::string &token) {
    return {1, "Set-Cookie",
            std::string(SESSION_COOKIE) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict"};
}

// The interface password checked: crypt(3) hashes are slow, so on the
// offload pool.
bool password_matches(const std::string &stored, const std::string &given) {
    bool matched = false;
    offload_or_skip(OffloadKind::Auth, [&] { matched = access_password_match(stored, given); });
    return matched;
}

// How a login attempt ended.
struct LoginOutcome {
    bool granted = false;
    int wait = 0;  // > 0: not checked; the client's address must wait that long
};

// Checks a user name and password against the rule's interface login, paced
// per client address (web/session.h): an attempt too soon after a failure
// from the same address is answered without a check.
LoginOutcome login_check(CONNECTION_T *connection, const std::string &user,
                         const std::string &password) {
    std::string address = access_client_address(connection);
    LoginOutcome outcome;
    outcome.wait = login_attempt_begin(address);
    if (outcome.wait > 0) return outcome;
    outcome.granted = secret_equal(user, connection->interface_username) &&
                      password_matches(connection->interface_password, password);
    login_attempt_end(address, outcome.granted);
    if (!outcome.granted)
        putlog(LOG_WARNINGS | LOG_SECURITY, "[IP: %s] web interface: login failed",
               connection->ip.c_str());
    return outcome;
}

// Credentials of an "Authorization: Basic" line (a synchronisation slave or
// a script), checked against the rule's interface login. No credentials (or
// unreadable ones) are no attempt.
std::optional<LoginOutcome> basic_login(CONNECTION_T *connection) {
    const std::string &authorization = connection->req.request->authorization;
    if (strncasecmp(authorization.c_str(), "Basic ", 6) != 0) return std::nullopt;
    std::optional<std::string> text = from64tobits(authorization.substr(6), 1024);
    if (!text) return std::nullopt;
    const std::string &decoded = *text;
    size_t colon = decoded.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return login_check(connection, decoded.substr(0, colon), decoded.substr(colon + 1));
}

bool login_configured(const CONNECTION_T *connection) {
    return !connection->interface_username.empty() && !connection->interface_password.empty();
}

// Who is asking, once the login is settled.
struct Caller {
    std::optional<InterfaceSession> session;
    bool admin = false;
    std::vector<HTTP_HEADER> cookies;
};

// The session named by the request's cookie, when it belongs to this
// client's rule as it is now (a changed interface password ends it).
std::optional<InterfaceSession> current_session(CONNECTION_T *connection, int lifetime) {
    std::optional<InterfaceSession> session =
        session_find(cookie_value(*connection->req.request, SESSION_COOKIE), lifetime);
    if (!session) return std::nullopt;
    if (session->user != connection->interface_username ||
        session->credential != connection->interface_password)
        return std::nullopt;
    if (session->authenticated != login_configured(connection)) return std::nullopt;
    return session;
}

void head_write(Filebuf &page, CONNECTION_T *connection) {
    std::string host =
        proxyhost.empty() && general_section ? general_section->hostname_get() : proxyhost;
    page.Add(
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>\n"
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
    interface_stylesheet(connection, &page);
    page.Addf("<title>Quillvane %s web interface for %s</title></head>\n", VERSION_TEXT,
              html(host).c_str());
    page.Add("<body onmousemove=\"overhere(event)\">\n");
    // The tooltip's box and script belong in the body.
    if (template_section) template_section->insert(connection, &page, "tooltip");
    if (template_section) template_section->insert(connection, &page, "interfacehead");
    page.Add(
        "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\">\n"
        "<tr><td align=\"center\">\n");
}

void menu_write(Filebuf &page, const PageRequest &request) {
    page.Add("</td></tr><tr><td><br></td></tr>\n");
    page.Add("<tr class=\"topmenu\"><td>Top Menu</td></tr>\n<tr><td><table class=\"menu\"><tr>");
    for (const PageEntry *entry = INTERFACE_PAGES; entry->path; entry++)
        page.Addf("<td><a href=\"%s\">%s</a></td>", entry->path + 1, entry->label);
    page.Add("<td>");
    page.Add(form_post(request, "logout"));
    page.Add("<input type=\"submit\" value=\"Log out\"></form></td>");
    page.Add("</tr></table></td></tr>\n");
    page.Add("<tr><td><br></td></tr><tr><td>\n");
}

// The login form; `wait` > 0: this address must wait before its next try.
void login_form(Filebuf &page, const std::string &path, bool failed, int wait) {
    page.Addf("<form method=\"post\" action=\"%s\"><table class=\"bigdialog\">",
              html(path).c_str());
    page.Add("<tr><td class=\"dialoghead\" colspan=\"2\">Web interface login</td></tr>");
    if (wait > 0)
        page.Addf(
            "<tr><td colspan=\"2\" class=\"warning\">Too many failed logins from your address: "
            "try again in %d seconds</td></tr>",
            wait);
    else if (failed)
        page.Add("<tr><td colspan=\"2\" class=\"warning\">Wrong user name or password</td></tr>");
    page.Add(
        "<tr><td align=\"right\">User name</td><td><input type=\"text\" name=\"username\" "
        "size=\"80\" autocomplete=\"username\"></td></tr>"
        "<tr><td align=\"right\">Password</td><td><input type=\"password\" name=\"password\" "
        "size=\"80\" autocomplete=\"current-password\"></td></tr>"
        "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
        "value=\"Submit\"></td></tr></table></form>");
}

void page_finish(Filebuf &page) {
    page.Add("</td></tr></table></body></html>\n");
}

void send_page(CONNECTION_T *connection, Filebuf &page, std::vector<HTTP_HEADER> extra) {
    answer(connection, 200, "text/html; charset=utf-8", page.view(), std::move(extra));
}

// Reads a form body that is still on the connection. False (answered) when
// it is too long or did not arrive.
bool form_body_read(CONNECTION_T *connection) {
    HEADER &request = *connection->req.request;
    if (!(request.header_flags & HEADER_BODY_UNREAD)) return true;
    if ((request.header_flags & HEADER_CONTENT_LENGTH) &&
        request.content_length > INTERFACE_FORM_MAX) {
        connection->keepalive_client = 0;
        answer(connection, 413, "text/plain", "form too long\n");
        return false;
    }
    std::unique_ptr<Filebuf> body = http_transfer_filebuf(connection, Direction::REQUEST);
    request.header_flags &= ~HEADER_BODY_UNREAD;
    if (!body || (connection->req.flags & FLAG_TRANSFER_FAILED) ||
        body->size > INTERFACE_FORM_MAX) {
        connection->keepalive_client = 0;
        answer(connection, 400, "text/plain", "form body incomplete\n");
        return false;
    }
    connection->req.postbody = std::move(body);
    return true;
}

std::string now_gmt() {
    return gmt_format(clock_now());
}

// "/xml", "/ldapcache" and "/metrics": for programs. A login is a session
// cookie or Basic credentials; "/metrics" also takes the scrape token.
void machine_page(CONNECTION_T *connection, const std::string &path,
                  const AccessSection::InterfaceSettings &settings) {
    bool granted = false, admin = false;
    std::optional<LoginOutcome> basic;
    if (std::optional<InterfaceSession> session =
            current_session(connection, settings.session_seconds)) {
        granted = true;
        admin = session->authenticated;
    } else if (!login_configured(connection)) {
        granted = true;
    } else if ((basic = basic_login(connection)) && basic->granted) {
        granted = admin = true;
    }
    const std::string &authorization = connection->req.request->authorization;
    if (!granted && path == "/metrics" && !settings.metrics_token.empty() &&
        strncasecmp(authorization.c_str(), "Bearer ", 7) == 0 &&
        secret_equal(authorization.substr(7), settings.metrics_token))
        granted = true;
    if (!granted && basic && basic->wait > 0) {
        answer(connection, 429, "text/plain", "too many failed logins from your address\n",
               {{1, "Retry-After", std::to_string(basic->wait)}});
        return;
    }
    if (!granted) {
        putlog(LOG_WARNINGS | LOG_SECURITY, "[IP: %s] web interface: %s without login",
               connection->ip.c_str(), path.c_str());
        answer(connection, 401, "text/plain", "login required\n",
               {{1, "WWW-Authenticate", "Basic realm=\"Quillvane web interface\""}});
        return;
    }
    if (path == "/metrics") {
        answer(connection, 200, METRICS_CONTENT_TYPE, metrics_text());
        return;
    }
    if (path == "/ldapcache") {
        Filebuf text;
        interface_page_sendldap(text);
        connection->keepalive_client = 0;
        answer(connection, 200, "text/xml", text.view(), {}, now_gmt());
        return;
    }
    // "/xml": the document is built into text under its lock and sent after.
    // Secrets stay masked unless an administrator (or a slave with the
    // interface login) asks.
    // Built on the offload pool: documentlock may be held by a load for as
    // long as the load lasts, and a loop must not wait for it.
    time_t synced = 0;
    std::string text;
    connection->keepalive_client = 0;
    if (!offload_or_skip(OffloadKind::Interface, [&] {
            {
                HeldLock guard(documentlock);
                synced = documentsynctime;
            }
            text = config_xml_text(!admin);
        })) {
        answer(connection, 503, "text/plain", "the configuration cannot be read now\n");
        return;
    }
    answer(connection, 200, "text/xml", text, {}, gmt_format(synced));
}

}  // namespace

bool interface_named(const HEADER &request) {
    if (request.type != HEADER_ORIGIN)
        return strcasecmp(request.host.c_str(), INTERFACE_HOSTNAME) == 0;
    return path_style(request) || strcasecmp(request.host_header.c_str(), INTERFACE_HOSTNAME) == 0;
}

bool interface_request(CONNECTION_T *connection) {
    if (!connection || !connection->req.request) return false;
    HEADER &request = *connection->req.request;
    if (!interface_named(request)) return false;
    // Named by its Host header, the request goes on as absolute form.
    if (request.type == HEADER_ORIGIN && !path_style(request)) request.type = HEADER_ABSOLUTE;
    return true;
}

bool interface_check_referer(CONNECTION_T *connection) {
    const std::string &referer = connection->req.request->referer;
    if (referer.empty()) {
        putlog(LOG_WARNINGS | LOG_SECURITY, "[IP: %s] web interface request without referer",
               connection->ip.c_str());
        return false;
    }
    std::string host =
        proxyhost.empty() && general_section ? general_section->hostname_get() : proxyhost;
    for (const std::string &name : {std::string(INTERFACE_HOSTNAME), host}) {
        if (name.empty()) continue;
        std::string start = "http://" + name;
        if (referer.size() > start.size() &&
            strncasecmp(referer.c_str(), start.c_str(), start.size()) == 0 &&
            (referer[start.size()] == ':' || referer[start.size()] == '/'))
            return true;
    }
    putlog(LOG_WARNINGS | LOG_SECURITY, "[IP: %s] web interface request from invalid referer (%s)",
           connection->ip.c_str(), log_escape(referer).c_str());
    return false;
}

void interface_send_response(CONNECTION_T *connection, Filebuf *page) {
    answer(connection, 200, "text/html", page->view());
}

void interface_stylesheet(CONNECTION_T *connection, Filebuf *page) {
    if (template_section) template_section->insert(connection, page, "interface.css");
}

namespace {

// A page of another site, whose name was made to point at this proxy (DNS
// rebinding), must not reach the interface through the path form.
bool refuse_foreign_path_form(CONNECTION_T *connection, const HEADER &request) {
    if (!path_style(request) || host_names_this_proxy(*connection, request.host_header))
        return false;
    putlog(LOG_WARNINGS | LOG_SECURITY,
           "[IP: %s] web interface: path-form request for another host (%s) refused",
           connection->ip.c_str(), log_escape(request.host_header).c_str());
    refuse(connection, Refusal::NoInterface);
    return true;
}

// Templates: images and the stylesheet, to anyone; never a program.
bool answer_template(CONNECTION_T *connection, const std::string &target) {
    if (target.rfind("/template/", 0) != 0) return false;
    std::string name = target.substr(strlen("/template/"));
    name = name.substr(0, name.find('?'));
    std::unique_ptr<Filebuf> page;
    if (template_section && name.find('/') == std::string::npos)
        page = template_section->get(connection, name.c_str(), nullptr, TEMPLATE_PAGES_ONLY);
    if (!page) {
        answer(connection, 404, "text/plain", "no such template\n");
        return true;
    }
    answer(connection, 200, page->content_type.empty() ? "text/plain" : page->content_type,
           page->view());
    return true;
}

// What is answered before any page: the permission of the access rule, the
// icon, and the path form's bare host sent to the interface's root.
bool answer_before_pages(CONNECTION_T *connection, const HEADER &request, const std::string &target,
                         const std::string &path) {
    if (path != "/userstats" && !(connection->req.access_flags & ACCESS_INTERFACE)) {
        putlog(LOG_WARNINGS | LOG_SECURITY, "[IP: %s] web interface: no permission for %s",
               connection->ip.c_str(), log_escape(path).c_str());
        refuse(connection, Refusal::NoInterface);
        return true;
    }
    if (path == "/favicon.ico") {
        std::unique_ptr<Filebuf> icon =
            template_section ? template_section->get(connection, "favicon.ico", nullptr) : nullptr;
        if (icon)
            answer(connection, 200,
                   icon->content_type.empty() ? "image/x-icon" : icon->content_type, icon->view());
        else
            answer(connection, 404, "text/plain", "no icon\n");
        return true;
    }
    if (path_style(request) && (target.empty() || target[0] != '/')) {
        answer(connection, 302, "text/html", "",
               {{1, "Location", std::string("http://") + INTERFACE_HOSTNAME + "/"}});
        return true;
    }
    return false;
}

// The query's fields (they only choose what a page shows) and, for a post
// from the interface's own pages, the posted ones. False once answered.
bool read_forms(CONNECTION_T *connection, const std::string &query, bool post, bool referer_ok,
                PageRequest &page_request, CGIMap &posted) {
    if (!page_request.form.parse(query)) {
        answer(connection, 400, "text/plain", "too many form fields\n");
        return false;
    }
    if (post && referer_ok && connection->req.postbody) {
        // Form bodies carry passwords: never logged.
        putlog(LOG_REQUESTS, "web interface: POSTDATA: [hidden]");
        if (!posted.parse(connection->req.postbody->view())) {
            answer(connection, 400, "text/plain", "too many form fields\n");
            return false;
        }
    }
    return true;
}

// Only the caller's own figures.
void userstats_page(CONNECTION_T *connection, Filebuf &page) {
    if (connection->user_stats) {
        page.Add("<table width=\"100%\">");
        connection->user_stats->Display(&page);
        page.Add("</table>\n");
    }
    page_finish(page);
    send_page(connection, page, {});
}

// Settles who is asking: the session of the cookie, one made for a rule
// without a login, or the login form and its answer. False once answered.
bool open_session(CONNECTION_T *connection, int lifetime, const std::string &path,
                  const CGIMap &posted, Filebuf &page, Caller &caller) {
    caller.session = current_session(connection, lifetime);
    if (!caller.session && !login_configured(connection)) {
        // No login on this rule: a session still carries the form token.
        caller.session = session_create(connection->interface_username,
                                        connection->interface_password, false, lifetime);
        caller.cookies.push_back(session_cookie(caller.session->token));
    }
    if (caller.session) {
        caller.admin = caller.session->authenticated;
        return true;
    }
    bool tried = posted.has("username") || posted.has("password");
    LoginOutcome outcome;
    if (tried) outcome = login_check(connection, posted.get("username"), posted.get("password"));
    std::string after_login = path.size() > 1 ? path.substr(1) : "stats";
    if (outcome.granted) {
        InterfaceSession session = session_create(connection->interface_username,
                                                  connection->interface_password, true, lifetime);
        putlog(LOG_SECURITY, "[IP: %s] web interface: %s logged in", connection->ip.c_str(),
               log_escape(connection->interface_username).c_str());
        // The page is asked for again with the cookie: a reload never posts
        // the password a second time.
        answer(connection, 303, "text/html", "",
               {session_cookie(session.token), {1, "Location", after_login}});
        return false;
    }
    login_form(page, after_login, tried, outcome.wait);
    page_finish(page);
    send_page(connection, page, {});
    return false;
}

// A posted form may act only with this session's form token.
void accept_posted_form(CONNECTION_T *connection, const Caller &caller, const CGIMap &posted,
                        PageRequest &page_request) {
    if (secret_equal(posted.get("token"), caller.session->form_token)) {
        page_request.may_act = true;
        for (auto &[name, value] : posted) page_request.form[name] = value;
    } else {
        putlog(LOG_WARNINGS | LOG_SECURITY,
               "[IP: %s] web interface: form without this session's token refused",
               connection->ip.c_str());
    }
}

// The menu and the page of the path (none for the root).
void menu_page(CONNECTION_T *connection, Filebuf &page, PageRequest &page_request, Caller &caller) {
    menu_write(page, page_request);
    bool found = false;
    for (const PageEntry *entry = INTERFACE_PAGES; entry->path; entry++) {
        if (strcasecmp(entry->path, page_request.path.c_str()) != 0) continue;
        entry->function(page, page_request);
        found = true;
    }
    if (!found && page_request.path != "/")
        page.Addf("<p class=\"warning\">No page %s</p>", html(page_request.path).c_str());
    page_finish(page);
    send_page(connection, page, std::move(caller.cookies));
}

}  // namespace

void interface_handle_request(CONNECTION_T *connection) {
    HEADER &request = *connection->req.request;
    std::string target = interface_path(request);
    if (refuse_foreign_path_form(connection, request) || answer_template(connection, target))
        return;

    std::string path = target.substr(0, target.find('?'));
    std::string query = target.size() > path.size() ? target.substr(path.size() + 1) : "";
    if (answer_before_pages(connection, request, target, path)) return;

    AccessSection::InterfaceSettings settings;
    if (access_section) settings = access_section->interface_settings();
    if (settings.session_seconds <= 0) settings.session_seconds = 3600;

    if (path == "/xml" || path == "/ldapcache" || path == "/metrics") {
        machine_page(connection, path, settings);
        return;
    }

    bool post = request.method == "POST";
    if (post && !form_body_read(connection)) return;
    // Only a post can act, so only a post's origin matters.
    bool referer_ok = post && interface_check_referer(connection);

    PageRequest page_request;
    page_request.connection = connection;
    page_request.path = path;
    CGIMap posted;
    if (!read_forms(connection, query, post, referer_ok, page_request, posted)) return;

    Filebuf page;
    head_write(page, connection);
    if (path == "/userstats") {
        userstats_page(connection, page);
        return;
    }

    Caller caller;
    if (!open_session(connection, settings.session_seconds, path, posted, page, caller)) return;
    page_request.admin = caller.admin;
    page_request.form_token = caller.session->token.empty() ? "" : caller.session->form_token;
    if (post && referer_ok && !posted.empty())
        accept_posted_form(connection, caller, posted, page_request);

    if (path == "/logout" && page_request.may_act) {
        session_end(caller.session->token);
        answer(connection, 303, "text/html", "",
               {{1, "Set-Cookie",
                 std::string(SESSION_COOKIE) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"},
                {1, "Location", "stats"}});
        return;
    }
    menu_page(connection, page, page_request, caller);
}
