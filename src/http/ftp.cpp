// The FTP gateway: login, directory or file, listings, downloads.
#include "http/ftp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "cache/cache.h"
#include "config/fields/ftp.h"
#include "http/connection_t.h"
#include "http/dirlist.h"
#include "http/http_header.h"
#include "http/placeholders.h"
#include "http/processors.h"
#include "http/protocol.h"
#include "http/refusal.h"
#include "http/transfer.h"
#include "http/urlcommand.h"
#include "log/log.h"
#include "log/stats.h"
#include "net/network.h"
#include "net/socket.h"
#include "util/clock.h"
#include "util/formats.h"
#include "util/text.h"
#include "util/times.h"
#include "util/url.h"
#include "util/wait.h"

FtpSection *ftp_section = nullptr;

namespace {

// The registry reads -1 as "no handler for the scheme": a failed request,
// already answered, is handled all the same.
int ftp_handler(CONNECTION_T *connection) {
    return protocol_ftp(connection) < 0 ? 0 : 1;
}

}  // namespace

FtpSection::FtpSection() : Section("ftp"), mime_types(SYSTEM_MIME_TYPES) {
    passive = &field_get(FTP_PASSIVE).value;
    timeout = &field_get(FTP_TIMEOUT).value;
    sortorder = &field_get(FTP_SORTORDER).value;
    sortfield = &field_get(FTP_SORTFIELD).value;
    protocols.Add(ftp_handler, "ftp");
}

FtpSection::~FtpSection() {
    protocols.Remove(ftp_handler);
}

std::string FtpSection::content_type_for(std::string_view path) const {
    return mime_types.find(path);
}

int FtpSection::passive_get() const {
    return atomic_read(passive);
}

int FtpSection::timeout_get() const {
    return atomic_read(timeout);
}

int FtpSection::sortorder_get() const {
    return atomic_read(sortorder);
}

int FtpSection::sortfield_get() const {
    return atomic_read(sortfield);
}

std::string FtpSection::anonuser_get() const {
    SectionReadLock lock(*this);
    return field_get(FTP_ANONUSER).text;
}

std::string FtpSection::anonpassword_get() const {
    SectionReadLock lock(*this);
    return field_get(FTP_ANONPASSWORD).text;
}

namespace {

// Longest reply line kept; the rest of a longer line is read and dropped.
constexpr ssize_t REPLY_LINE_MAX = 1024;
// Most lines of one reply (a long multi-line banner).
constexpr int REPLY_LINES_MAX = 200;
// Most preliminary (1xx) replies taken before a command's completion reply.
constexpr int PRELIMINARY_REPLIES_MAX = 8;

int section_timeout() {
    int seconds = ftp_section ? ftp_section->timeout_get() : 60;
    return seconds > 0 ? seconds : 60;
}

bool section_passive() {
    return ftp_section ? ftp_section->passive_get() != 0 : true;
}

// The code of a reply line: three digits; `last` tells whether the line
// ends the reply ("ddd " or "ddd"), not opens a multi-line one ("ddd-").
int reply_code(const char *line, bool &last) {
    if (!isdigit(static_cast<unsigned char>(line[0])) ||
        !isdigit(static_cast<unsigned char>(line[1])) ||
        !isdigit(static_cast<unsigned char>(line[2])))
        return -1;
    last = line[3] != '-';
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// Reads one whole reply (every line of a multi-line one). Returns its code,
// or -1 when the server sent nothing usable in time; `text` gets the last
// line without its line end.
int reply_read(CONNECTION_T *connection, std::string *text = nullptr) {
    Socket *server = connection->server.get();
    if (!server) return -1;
    int seconds = section_timeout();
    int opened = -1;
    char line[REPLY_LINE_MAX];
    for (int count = 0; count < REPLY_LINES_MAX; count++) {
        ssize_t got = server->GetLine(line, sizeof(line), seconds);
        if (got < 1) return -1;
        line[strcspn(line, "\r\n")] = '\0';
        putlog(LOG_DEBUGGING | LOG_REQUESTS, "FTP: server response: %s", log_escape(line).c_str());
        bool last = false;
        int code = reply_code(line, last);
        if (opened < 0) {
            if (code < 0) return -1;
            opened = code;
            if (last) {
                if (text) *text = line;
                return code;
            }
            continue;
        }
        // Inside a multi-line reply only "ddd " with the same code ends it.
        if (code == opened && last) {
            if (text) *text = line;
            return code;
        }
    }
    return -1;
}

// Sends one command line. User data never carries a line end (checked when
// the request was read and again here).
bool command_send(CONNECTION_T *connection, const std::string &command) {
    Socket *server = connection->server.get();
    if (!server || has_control_bytes(command)) return false;
    std::string line = command + "\r\n";
    server->Blocking(true);
    if (server->Write(line.data(), static_cast<ssize_t>(line.size())) < 0) return false;
    server->Flush();
    return !server->closed;
}

// Reads replies up to the completion reply (preliminary ones skipped, a
// bounded number of them). Returns its code or -1.
int completion_read(CONNECTION_T *connection, std::string *reply = nullptr) {
    for (int preliminary = 0; preliminary <= PRELIMINARY_REPLIES_MAX; preliminary++) {
        int code = reply_read(connection, reply);
        if (code < 100 || code >= 200) return code;
    }
    return -1;
}

// Sends a command and reads its completion reply.
int command(CONNECTION_T *connection, const std::string &text, std::string *reply = nullptr) {
    if (!command_send(connection, text)) return -1;
    return completion_read(connection, reply);
}

// One end of a socket, IPv4 or IPv6.
std::optional<sockaddr_storage> socket_address(int fd, bool peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    auto *raw = reinterpret_cast<sockaddr *>(&address);
    int result = peer ? getpeername(fd, raw, &length) : getsockname(fd, raw, &length);
    if (result != 0 || (address.ss_family != AF_INET && address.ss_family != AF_INET6))
        return std::nullopt;
    return address;
}

socklen_t address_length(const sockaddr_storage &address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void port_set(sockaddr_storage &address, uint16_t port) {
    if (address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 &>(address).sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in &>(address).sin_port = htons(port);
}

std::string address_text(const sockaddr_storage &address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, text,
                  sizeof(text));
    else
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, text,
                  sizeof(text));
    return text;
}

// Whether two socket addresses name the same host (ports aside).
bool same_host(const sockaddr_storage &a, const sockaddr_storage &b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr,
                      &reinterpret_cast<const sockaddr_in6 &>(b).sin6_addr, sizeof(in6_addr)) == 0;
    return reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in &>(b).sin_addr.s_addr;
}

// A server that does not know an extended command (RFC 2428) refuses it
// with a permanent negative reply: the classic command is tried instead.
bool refused(int code) {
    return code >= 500 && code < 600;
}

// The port of a PASV reply; the address in it is never followed.
std::optional<uint16_t> pasv_port(CONNECTION_T *connection,
                                  const sockaddr_storage &server_address) {
    std::string reply;
    if (command(connection, "PASV", &reply) != 227) return std::nullopt;
    size_t open = reply.find('(');
    if (open == std::string::npos) return std::nullopt;
    size_t close = reply.find(')', open);
    std::optional<sockaddr_in> named = ftpport_parse(std::string_view(reply).substr(
        open + 1, close == std::string::npos ? std::string::npos : close - open - 1));
    if (!named) {
        putlog(LOG_ERRORS | LOG_NETWORK, "ftp: [IP:%s] unusable PASV reply: %s",
               connection->ip.c_str(), log_escape(reply).c_str());
        return std::nullopt;
    }
    sockaddr_storage as_named{};
    memcpy(&as_named, &*named, sizeof(*named));
    if (!same_host(as_named, server_address))
        putlog(LOG_WARNINGS | LOG_NETWORK,
               "ftp: [IP:%s] PASV reply names %s, connecting to the server's address %s",
               connection->ip.c_str(), address_text(as_named).c_str(),
               address_text(server_address).c_str());
    return ntohs(named->sin_port);
}

// Passive mode: the port from an EPSV reply (PASV when the server refuses
// EPSV), on the control connection's peer address.
std::unique_ptr<Socket> passive_open(CONNECTION_T *connection,
                                     const sockaddr_storage &server_address) {
    putlog(LOG_DEBUGGING, "ftp: [IP:%s] setting up a PASV connection mode %s %s",
           connection->ip.c_str(), connection->req.request->method.c_str(),
           connection->req.request->url.c_str());
    std::string reply;
    std::optional<uint16_t> port;
    int code = command(connection, "EPSV", &reply);
    if (code == 229) {
        port = ftp_epsv_parse(reply);
        if (!port)
            putlog(LOG_ERRORS | LOG_NETWORK, "ftp: [IP:%s] unusable EPSV reply: %s",
                   connection->ip.c_str(), log_escape(reply).c_str());
    } else if (refused(code)) {
        putlog(LOG_DEBUGGING | LOG_NETWORK, "ftp: [IP:%s] EPSV refused (%d), trying PASV",
               connection->ip.c_str(), code);
        port = pasv_port(connection, server_address);
    }
    if (!port) return nullptr;
    int fd = net_connect(address_text(server_address), *port, 0, section_timeout());
    if (fd < 0) return nullptr;
    return std::make_unique<Socket>(fd, true);
}

// Active mode: a listener on the control connection's local address, named
// with EPRT (PORT when an IPv4 server refuses EPRT). Returns the listening
// descriptor or -1.
int active_listen(CONNECTION_T *connection) {
    std::optional<sockaddr_storage> local = socket_address(connection->server->fd, false);
    if (!local) return -1;
    port_set(*local, 0);
    int fd = s_socket(local->ss_family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // Accepting never waits outside the poll.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    socklen_t length = sizeof(*local);
    if (bind(fd, reinterpret_cast<sockaddr *>(&*local), address_length(*local)) != 0 ||
        listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&*local), &length) != 0) {
        close(fd);
        return -1;
    }
    int code = command(connection, "EPRT " + ftp_eprt_create(*local));
    if (refused(code) && local->ss_family == AF_INET) {
        putlog(LOG_DEBUGGING | LOG_NETWORK, "ftp: [IP:%s] EPRT refused (%d), trying PORT",
               connection->ip.c_str(), code);
        code = command(connection,
                       "PORT " + ftpport_create(reinterpret_cast<const sockaddr_in &>(*local)));
    }
    if (code != 200) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits for the server's data connection on `listener`; a connection from
// any other address is closed and the wait goes on.
std::unique_ptr<Socket> active_accept(CONNECTION_T *connection, int listener,
                                      const sockaddr_storage &server_address) {
    int64_t deadline = clock_now() + section_timeout();
    while (clock_now() <= deadline) {
        struct pollfd watch = {listener, POLLIN, 0};
        int left = static_cast<int>(deadline - clock_now() + 1) * 1000;
        if (p_poll(&watch, 1, left) != 1) return nullptr;
        sockaddr_storage peer{};
        socklen_t length = sizeof(peer);
        int fd = s_accept(listener, reinterpret_cast<sockaddr *>(&peer), &length);
        if (fd < 0) continue;
        if (same_host(peer, server_address)) return std::make_unique<Socket>(fd, true);
        putlog(LOG_WARNINGS | LOG_SECURITY,
               "ftp: [IP:%s] data connection from %s refused: only the server %s may connect",
               connection->ip.c_str(), address_text(peer).c_str(),
               address_text(server_address).c_str());
        close(fd);
    }
    return nullptr;
}

}  // namespace

int ftp_code_wait(CONNECTION_T *connection, int code_a, int code_b) {
    int code = completion_read(connection);
    if (code >= 0 && code != code_a && code != code_b)
        putlog(LOG_DEBUGGING | LOG_REQUESTS, "FTP: expected reply %d or %d, got %d", code_a, code_b,
               code);
    return code;
}

std::unique_ptr<Socket> ftp_transfer_setup(CONNECTION_T *connection,
                                           const std::string &command_text, int &code) {
    code = -1;
    if (!connection->server) return nullptr;
    if (connection->req.proxy_type != PROXY_DIRECT) {
        // Through SOCKS or a CONNECT parent the control connection's peer is
        // the proxy, not the server: a data connection there would reach
        // the wrong host.
        putlog(LOG_ERRORS | LOG_NETWORK,
               "ftp: [IP:%s] no data connection through a SOCKS or CONNECT parent for %s",
               connection->ip.c_str(), connection->req.request->url.c_str());
        return nullptr;
    }
    std::optional<sockaddr_storage> server_address = socket_address(connection->server->fd, true);
    if (!server_address) return nullptr;
    if (section_passive()) {
        std::unique_ptr<Socket> data = passive_open(connection, *server_address);
        if (!data || !command_send(connection, command_text)) return nullptr;
        code = reply_read(connection);
        if (code < 100 || code >= 200) return nullptr;
        return data;
    }
    int listener = active_listen(connection);
    if (listener < 0) return nullptr;
    std::unique_ptr<Socket> data;
    if (command_send(connection, command_text)) {
        code = reply_read(connection);
        if (code >= 100 && code < 200) data = active_accept(connection, listener, *server_address);
    }
    close(listener);
    return data;
}

namespace {

// What one FTP request works with.
struct FtpRequest {
    std::string path;      // decoded, without the query
    std::string raw_path;  // as the URL carries it, for the redirect
    CGIMap form;           // query parameters
    std::string user, password;
};

// The request record's status for a failure page.
void page_failure(CONNECTION_T *connection, const char *page, int page_status, int log_status) {
    template_send(page, connection, page_status);
    connection->log.status = log_status;
}

void no_connect(CONNECTION_T *connection) {
    refuse(connection, Refusal::NoAnswer);
    connection->log.status = 503;
}

// Logs in over a new control connection, or checks a pooled one with the
// TYPE command (a dead one is replaced once). Returns false when the request
// failed (the page has been sent).
bool ftp_login(CONNECTION_T *connection, const FtpRequest &ftp) {
    HEADER &request = *connection->req.request;
    for (int round = 0; round < 2; round++) {
        bool pooled = (connection->req.flags & FLAG_FROM_POOL) != 0;
        if (!pooled) {
            int code = reply_read(connection);  // the greeting
            if (code != 220) code = -1;
            if (code == 220) {
                putlog(LOG_DEBUGGING | LOG_REQUESTS, "FTP: sending username: %s",
                       log_escape(ftp.user).c_str());
                code = command(connection, "USER " + ftp.user);
            }
            if (code == 530) {
                page_failure(connection, "badauth", 530, 530);
                putlog(LOG_ERRORS, "ftp: [IP:%s] authentication failed for user: %s",
                       connection->ip.c_str(), log_escape(ftp.user).c_str());
                return false;
            }
            if (code < 0 || code == 421) {
                no_connect(connection);
                putlog(LOG_ERRORS | LOG_REQUESTS, "ftp: [IP:%s] connection failed to %s %s",
                       connection->ip.c_str(), request.method.c_str(), request.url.c_str());
                return false;
            }
            if (code == 331 || code == 332) {
                putlog(LOG_DEBUGGING | LOG_REQUESTS, "FTP: sending password: %s", "[hidden]");
                code = command(connection, "PASS " + ftp.password);
                putlog(LOG_DEBUGGING | LOG_REQUESTS, "FTP: response: %d", code);
            }
            if (code != 230 && code != 202) {
                page_failure(connection, "badauth", 200, 530);
                putlog(LOG_WARNINGS | LOG_REQUESTS,
                       "ftp: [IP:%s] authentication failed for user: %s, reason: invalid password",
                       connection->ip.c_str(), log_escape(ftp.user).c_str());
                return false;
            }
        }
        int code = command(connection, "TYPE I");
        if (code == 200) return true;
        if (pooled) {
            // The pooled control connection no longer answers: log in anew.
            if (protocol_reconnect(connection) < 0) {
                no_connect(connection);
                putlog(LOG_ERRORS | LOG_REQUESTS, "ftp: [IP:%s] connection failed again to %s %s",
                       connection->ip.c_str(), request.method.c_str(), request.url.c_str());
                return false;
            }
            continue;
        }
        no_connect(connection);
        putlog(LOG_WARNINGS | LOG_REQUESTS, "ftp: [IP:%s] connection failed to %s %s",
               connection->ip.c_str(), request.method.c_str(), request.url.c_str());
        return false;
    }
    return false;
}

// The data socket stands in for the control connection while a body moves
// through the transfer engine (download allowance, cache, client), and the
// section's time-out bounds every wait for its bytes. The data connection
// is closed when the stand-in ends.
class DataStandIn {
  public:
    DataStandIn(CONNECTION_T *connection, std::unique_ptr<Socket> data)
        : connection_(connection),
          control_(std::move(connection->server)),
          timeout_(connection->timeout),
          connect_timeout_(connection->connect_timeout) {
        connection_->server = std::move(data);
        connection_->timeout = connection_->connect_timeout = section_timeout();
    }
    ~DataStandIn() {
        connection_->server = std::move(control_);
        connection_->timeout = timeout_;
        connection_->connect_timeout = connect_timeout_;
    }
    DataStandIn(const DataStandIn &) = delete;
    DataStandIn &operator=(const DataStandIn &) = delete;

  private:
    CONNECTION_T *connection_;
    std::unique_ptr<Socket> control_;
    int timeout_, connect_timeout_;
};

// Reads the completion reply of a transfer once its data connection is
// closed: only the server's positive reply says that all of it came.
bool transfer_completed(CONNECTION_T *connection, const char *what) {
    int code = ftp_code_wait(connection, 226, 250);
    // The reply also says whether the control connection is usable.
    connection->keepalive_server = code / 100 == 2 ? 1 : 0;
    if (code / 100 == 2) return true;
    putlog(LOG_ERRORS | LOG_REQUESTS, "ftp: [IP:%s] %s of %s failed: server replied %d",
           connection->ip.c_str(), what, connection->req.request->url.c_str(), code);
    return false;
}

// Opens a data connection for LIST and reads the listing whole. nullopt
// when nothing could be read.
std::optional<std::string> listing_read(CONNECTION_T *connection) {
    int code = -1;
    std::unique_ptr<Socket> data = ftp_transfer_setup(connection, "LIST", code);
    if (!data) return std::nullopt;
    std::string listing;
    int seconds = section_timeout();
    char block[16384];
    for (;;) {
        ssize_t got = data->Read(block, sizeof(block), seconds);
        if (got <= 0) break;
        listing.append(block, static_cast<size_t>(got));
        if (listing.size() > DIR_LISTING_MAX) {
            putlog(LOG_ERRORS | LOG_NETWORK, "ftp: [IP:%s] listing longer than %zu bytes",
                   connection->ip.c_str(), DIR_LISTING_MAX);
            return std::nullopt;
        }
    }
    data.reset();
    // A listing cut short is no listing.
    if (!transfer_completed(connection, "LIST")) return std::nullopt;
    return listing;
}

void listing_failure(CONNECTION_T *connection, int log_status) {
    HEADER &request = *connection->req.request;
    putlog(LOG_ERRORS | LOG_REQUESTS, "ftp: [IP:%s] failed to LIST %s %s", connection->ip.c_str(),
           request.method.c_str(), request.url.c_str());
    refuse(connection, Refusal::NoAnswer);
    connection->log.status = log_status;
}

// Sends a complete answer made here (the raw listing, a redirect).
void answer_send(CONNECTION_T *connection, int code, const std::string &content_type,
                 const std::string &body, const std::string &location = {}) {
    std::unique_ptr<HEADER> response = header_new();
    response->type = HEADER_RESPONSE;
    response->version = 2;
    response->code = code;
    response->content_length = body.size();
    response->header_flags |= HEADER_CONTENT_LENGTH;
    if (!content_type.empty()) response->content_type = content_type;
    response->location = location;
    response->cache_control = "no-cache";
    keepalive_check_client(connection);
    header_send(*response, connection, Direction::RESPONSE, HEADER_TO_CLIENT);
    if (!body.empty() && !(connection->req.flags & (FLAG_HEAD | FLAG_CLIENT_GONE))) {
        Filebuf out;
        out.Add(body);
        http_send_body(connection, out);
    }
    connection->log.status = code;
    connection->log.size = (connection->req.flags & FLAG_HEAD) ? 0 : body.size();
    if (!content_type.empty()) connection->log.mime = content_type;
    connection->log.set_cachecode(CACHECODE_TCP_MISS);
}

// Runs the directory actions of the listing form before the listing.
// Returns false after a raw command: whatever it changed, the session is
// not reused.
bool directory_actions(CONNECTION_T *connection, const CGIMap &form) {
    bool raw = false;
    const std::string &action = form.get("action");
    const std::string &argument = form.get("argument");
    const std::string &filename = form.get("filename");
    auto run = [connection](const std::string &line) {
        int code = command(connection, line);
        putlog(LOG_REQUESTS, "ftp: [IP:%s] %s: %d", connection->ip.c_str(),
               log_escape(line.substr(0, line.find(' '))).c_str(), code);
    };
    if (!action.empty() && !argument.empty()) {
        if (action == "mkdir") run("MKD " + argument);
        if (action == "raw") {
            run(argument);
            raw = true;
        }
    }
    if (!action.empty() && !filename.empty()) {
        if (action == "delete") run("DELE " + filename);
        if (action == "rmdir") run("RMD " + filename);
    }
    if (!argument.empty() && action == "rename" && !filename.empty()) {
        if (command(connection, "RNFR " + filename) == 350) run("RNTO " + argument);
    }
    return !raw;
}

// The path is a directory: a listing page (or a redirect to the path with
// its "/").
int serve_directory(CONNECTION_T *connection, const FtpRequest &ftp) {
    // Directories are not cached.
    connection->req.cache_object = CacheRef();
    if (ftp.path.empty() || ftp.path.back() != '/') {
        answer_send(connection, 302, "", "", ftp.raw_path + "/");
        connection->keepalive_server = 1;
        return 1;
    }
    bool reusable = directory_actions(connection, ftp.form);
    std::optional<std::string> listing = listing_read(connection);
    if (!reusable) connection->keepalive_server = 0;
    if (!listing) {
        listing_failure(connection, 503);
        return -1;
    }
    if (url_command_find(connection, "raw")) {
        Filebuf raw;
        raw.Add(*listing);
        show_filebuf(connection, raw);
        connection->log.set_cachecode(CACHECODE_TCP_MISS);
        connection->log.peer = connection->req.request->host;
    } else {
        DirList entries = dir_list_parse(*listing);
        const std::string &action = ftp.form.get("action");
        const std::string &argument = ftp.form.get("argument");
        if (action == "rematch" && !argument.empty()) dir_list_filter(entries, argument);
        int order = -1, field = -1;
        const std::string &order_text = ftp.form.get("order");
        const std::string &field_text = ftp.form.get("field");
        if (order_text == "ascending") order = DIR_ORDER_ASCENDING;
        if (order_text == "descending") order = DIR_ORDER_DESCENDING;
        if (field_text == "name") field = DIR_SORT_NAME;
        if (field_text == "size") field = DIR_SORT_SIZE;
        if (field_text == "date") field = DIR_SORT_DATE;
        if (order < 0 || field < 0) {
            order = ftp_section ? ftp_section->sortorder_get() : DIR_ORDER_ASCENDING;
            field = ftp_section ? ftp_section->sortfield_get() : DIR_SORT_NAME;
        }
        dir_list_sort(entries, order, field);
        show_dirlist(connection, entries);
        // The page is the server's listing, not one of the proxy's own.
        connection->log.set_cachecode(CACHECODE_TCP_MISS);
        connection->log.peer = connection->req.request->host;
    }
    return 1;
}

// Size and modification time of the file: SIZE and MDTM, else its entry in
// the parent directory's listing.
struct FileFacts {
    bool found = false;
    uint64_t size = 0;
    std::string last_modified;  // HTTP date; empty when unknown
};

FileFacts file_facts(CONNECTION_T *connection, const std::string &path, const std::string &name) {
    FileFacts facts;
    std::string reply;
    if (command(connection, "SIZE " + path, &reply) == 213) {
        uint64_t size = 0;
        std::string_view digits = std::string_view(reply).substr(std::min<size_t>(4, reply.size()));
        if (!digits.empty() && digits.size() <= 19 &&
            digits.find_first_not_of("0123456789") == std::string_view::npos) {
            size = std::strtoull(std::string(digits).c_str(), nullptr, 10);
            facts.found = true;
            facts.size = size;
        }
    }
    if (facts.found && command(connection, "MDTM " + path, &reply) == 213 && reply.size() >= 18) {
        struct tm when {};
        std::string stamp = reply.substr(4, 14);
        if (strptime(stamp.c_str(), "%Y%m%d%H%M%S", &when))
            facts.last_modified = gmt_format(local_mktime(&when));
    }
    if (facts.found) return facts;
    std::optional<std::string> listing = listing_read(connection);
    if (!listing) return facts;
    for (const dir_t &entry : dir_list_parse(*listing)) {
        if (entry.directory || entry.name != name) continue;
        facts.found = true;
        facts.size = entry.size;
        char date[64];
        strftime(date, sizeof(date), "%a, %d %b %Y %T GMT", &entry.time);
        facts.last_modified = date;
        break;
    }
    return facts;
}

// The header text a stored copy starts with.
std::string stored_header(const HEADER &response) {
    std::string text = "HTTP/1.1 200 OK\r\n";
    text += "Content-Type: " + response.content_type + "\r\n";
    text += "Content-Length: " + std::to_string(response.content_length) + "\r\n";
    if (!response.last_modified.empty())
        text += "Last-Modified: " + response.last_modified + "\r\n";
    return text + "\r\n";
}

// A copy held for validation is confirmed when the server's date equals the
// stored one. Returns true when the cache answers the request.
bool cache_validate(CONNECTION_T *connection, const std::string &last_modified) {
    CacheRef &held = connection->req.cache_object;
    if (!held || held.writer() || !cache_section) return false;
    std::unique_ptr<HEADER> stored =
        http_header_parse_response(cache_section->cachemap_headers(held.get()));
    const std::string &key = connection->req.request->url;
    if (stored && !last_modified.empty() && stored->last_modified == last_modified) {
        putlog(LOG_CACHE, "ftp: [IP:%s] validated: %s", connection->ip.c_str(), key.c_str());
        cache_section->validated(held.get());
        // FLAG_REVALIDATE stays: the conditions on the request are the
        // proxy's, so the client gets the copy, not a 304.
        connection->req.flags |= FLAG_REVALIDATED;
        return true;
    }
    putlog(LOG_CACHE, "ftp: [IP:%s] validation failed: %s", connection->ip.c_str(), key.c_str());
    connection->log.set_cachecode(CACHECODE_TCP_REFRESH_MISS);
    cache_section->invalidate(held.release());
    connection->req.flags &= ~FLAG_REVALIDATE;
    return false;
}

// The transfer of the file failed after the response header went out: the
// client connection ends without the body's end, and the server's session
// is not reused.
void file_failed(CONNECTION_T *connection) {
    connection->req.flags |= FLAG_TRANSFER_FAILED;
    connection->keepalive_client = 0;
    connection->keepalive_server = 0;
}

// After the size the server gave, the data connection must end: more bytes
// mean that the file is not what the size said.
bool data_ends_here(CONNECTION_T *connection) {
    Socket &data = *connection->server;
    bool ended = false;
    if (data.inbuf_len == 0) {
        char extra;
        ssize_t got = data.ReadNow(&extra, 1);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd watch = {data.fd, POLLIN, 0};
            if (p_poll(&watch, 1, section_timeout() * 1000) == 1) got = data.ReadNow(&extra, 1);
        }
        ended = got == 0;
    }
    if (!ended) {
        putlog(LOG_ERRORS | LOG_REQUESTS,
               "ftp: [IP:%s] data connection did not end after the %zu bytes of %s",
               connection->ip.c_str(),
               static_cast<size_t>(connection->req.response->content_length),
               connection->req.request->url.c_str());
        file_failed(connection);
    }
    return ended;
}

// The download allowance and byte count on the data socket, for the
// transfers that do not register them themselves.
class DownloadCounted {
  public:
    explicit DownloadCounted(CONNECTION_T *connection) : socket_(connection->server.get()) {
        if (!(connection->req.flags & FLAG_NO_CLIENT))
            id_ = socket_->CallBackAdd(protocol_http_read_callback, connection, SOCKET_EVENT_READ);
    }
    ~DownloadCounted() {
        if (id_ >= 0) socket_->CallBackRemove(id_);
    }
    DownloadCounted(const DownloadCounted &) = delete;
    DownloadCounted &operator=(const DownloadCounted &) = delete;

  private:
    Socket *socket_;
    int id_ = -1;
};

// A copy being stored of a file that did not come whole is dropped, also
// when all its announced bytes are in.
void cache_store_failed(CONNECTION_T *connection) {
    CacheRef &ref = connection->req.cache_object;
    connection->req.flags &= ~FLAG_CACHE_STORE;
    if (ref && ref.writer() && cache_section) cache_section->invalidate(ref.release());
}

// Streams the file to the client as it arrives. Only the server's
// completion reply says that the file came whole, so what tells the client
// that the body is complete waits for it: the last byte of a known size,
// or the last chunk of a file without one (to an HTTP/1.0 client such a
// body simply ends with the connection). Returns the body bytes sent.
uint64_t file_stream(CONNECTION_T *connection, std::unique_ptr<Socket> data, bool store) {
    HEADER &response = *connection->req.response;
    bool sized = (response.header_flags & HEADER_CONTENT_LENGTH) != 0;
    if (!sized) {
        if (connection->req.request->version >= 2)
            response.chunked = 1;
        else
            connection->keepalive_client = 0;
    }
    if (store) cache_store_begin(connection);
    Filebuf last;
    uint64_t sent = 0;
    {
        DataStandIn stand_in(connection, std::move(data));
        header_send(response, connection, Direction::RESPONSE, HEADER_TO_CLIENT);
        DownloadCounted counted(connection);
        if (sized) {
            auto size = static_cast<ssize_t>(response.content_length);
            if (size > 0) {
                sent =
                    static_cast<uint64_t>(net_transfer(connection, Direction::RESPONSE, size - 1));
                if (!(connection->req.flags & FLAG_TRANSFER_FAILED))
                    net_filebuf_read(&last, connection, Direction::RESPONSE, 1);
            }
            if (!(connection->req.flags & FLAG_TRANSFER_FAILED)) data_ends_here(connection);
        } else if (response.chunked) {
            sent = static_cast<uint64_t>(net_transfer_chunked(connection));
        } else {
            sent = static_cast<uint64_t>(net_transfer(connection, Direction::RESPONSE, -1));
        }
    }
    // A transfer that already failed is not waited for.
    if (!(connection->req.flags & FLAG_TRANSFER_FAILED) && !transfer_completed(connection, "RETR"))
        file_failed(connection);
    if (connection->req.flags & FLAG_TRANSFER_FAILED) {
        cache_store_failed(connection);
        return sent;
    }
    if (last.size > 0)
        sent += static_cast<uint64_t>(net_filebuf_send(last, connection, Direction::RESPONSE));
    if (response.chunked) {
        Filebuf end;
        end.Add("0\r\n\r\n");
        net_filebuf_send(end, connection, Direction::RESPONSE);
    }
    cache_store_end(connection);
    return sent;
}

// Reads the whole file for content processing, then lets the response
// stages see it before it goes out with its length. Returns the body bytes
// sent; nullopt when a stage, a hook or the failure page answered instead
// (its record stands).
std::optional<uint64_t> file_buffered(CONNECTION_T *connection, std::unique_ptr<Socket> data) {
    std::unique_ptr<Filebuf> body;
    {
        DataStandIn stand_in(connection, std::move(data));
        buffertimeout_set(connection);
        body = http_transfer_filebuf(connection, Direction::RESPONSE);
        if ((connection->req.response->header_flags & HEADER_CONTENT_LENGTH) &&
            !(connection->req.flags & FLAG_TRANSFER_FAILED))
            data_ends_here(connection);
    }
    if (!(connection->req.flags & FLAG_TRANSFER_FAILED) && !transfer_completed(connection, "RETR"))
        file_failed(connection);
    if (connection->req.flags & FLAG_CLIENT_GONE) return 0;
    if (connection->req.flags & FLAG_TRANSFER_FAILED) {
        refuse(connection, Refusal::IncompleteResponse);
        return std::nullopt;
    }
    if (hooks.Execute(HOOK_PRERESPMOD, connection, body.get()) == 1) return std::nullopt;
    if (!process_response(connection, body.get())) return std::nullopt;
    if (hooks.Execute(HOOK_POSTRESPMOD, connection, body.get()) != 0) return std::nullopt;
    HEADER &response = *connection->req.response;
    response.content_length = body->size;
    response.header_flags |= HEADER_CONTENT_LENGTH;
    header_send(response, connection, Direction::RESPONSE, HEADER_TO_CLIENT);
    return static_cast<uint64_t>(http_send_body(connection, *body));
}

// The access-log record of a file sent (what was sent of it, also when its
// transfer failed).
void file_log(CONNECTION_T *connection, uint64_t sent) {
    const HEADER &request = *connection->req.request;
    LogEntry &log = connection->log;
    log.status = 200;
    log.size = sent;
    log.mime = connection->req.response->content_type;
    if (!request.user_agent.empty()) log.useragent = request.user_agent;
    if (!request.referer.empty()) log.referer = request.referer;
    connection->req.response.reset();
}

// The path is a file: its size and date, the cache, then RETR.
int serve_file(CONNECTION_T *connection, const FtpRequest &ftp) {
    HEADER &request = *connection->req.request;
    size_t slash = ftp.path.rfind('/');
    std::string parent = ftp.path.substr(0, slash + 1);
    std::string name = ftp.path.substr(slash + 1);
    int code = command(connection, "CWD " + parent);
    if (code == 550) {
        page_failure(connection, "nofile", 200, 404);
        putlog(LOG_ERRORS | LOG_REQUESTS, "ftp: [IP:%s] file not found %s %s",
               connection->ip.c_str(), request.method.c_str(), request.url.c_str());
        return -1;
    }
    if (code < 0) {
        no_connect(connection);
        return -1;
    }
    if (code != 250) {
        putlog(LOG_ERRORS, "ftp: [IP:%s]Bad response from FTP server for %s %s",
               connection->ip.c_str(), request.method.c_str(), request.url.c_str());
        refuse(connection, Refusal::BadResponse);
        connection->log.status = 503;
        return -1;
    }
    FileFacts facts = file_facts(connection, ftp.path, name);

    std::unique_ptr<HEADER> response = header_new();
    response->type = HEADER_RESPONSE;
    response->version = 2;
    response->code = 200;
    response->host = request.host;
    response->url = request.url;
    std::string type = ftp_section ? ftp_section->content_type_for(ftp.path) : std::string();
    response->content_type = response->mime_type = type.empty() ? "text/plain" : type;
    if (facts.found) {
        response->content_length = facts.size;
        response->header_flags |= HEADER_CONTENT_LENGTH;
        response->last_modified = facts.last_modified;
    } else {
        connection->req.cache_object = CacheRef();
        putlog(LOG_WARNINGS | LOG_REQUESTS,
               "ftp: [IP:%s] failed to retrieve FTP file information %s %s", connection->ip.c_str(),
               request.method.c_str(), request.url.c_str());
    }
    response->raw = stored_header(*response);
    connection->req.response = std::move(response);

    if (cache_validate(connection, facts.last_modified)) {
        connection->keepalive_server = 1;
        connection->req.response.reset();
        return 1;
    }
    if ((connection->req.flags & FLAG_PROCESS) && buffer_check(connection))
        connection->req.flags |= FLAG_BUFFERED;
    putlog(LOG_DEBUGGING, "[IP:%s] buffering: %d processing: %d", connection->ip.c_str(),
           (connection->req.flags & FLAG_BUFFERED) ? 1 : 0,
           (connection->req.flags & FLAG_PROCESS) ? 1 : 0);
    if (!transfer_limit_check(connection)) {
        connection->req.response.reset();
        return -1;
    }
    xcache_header_update(*connection->req.response, true);
    connection->log.set_cachecode(connection->log.cache_code == CACHECODE_TCP_REFRESH_MISS
                                      ? CACHECODE_TCP_REFRESH_MISS
                                      : CACHECODE_TCP_MISS);
    if (connection->req.flags & FLAG_HEAD) {
        header_send(*connection->req.response, connection, Direction::RESPONSE, HEADER_TO_CLIENT);
        connection->keepalive_server = 1;
        file_log(connection, 0);
        return 1;
    }

    std::unique_ptr<Socket> data = ftp_transfer_setup(connection, "RETR " + ftp.path, code);
    if (!data) {
        connection->req.cache_object = CacheRef();
        putlog(LOG_ERRORS, "ftp: [IP:%s] failed to retrieve FTP file %s %s", connection->ip.c_str(),
               request.method.c_str(), request.url.c_str());
        connection->req.response.reset();
        page_failure(connection, "nofile", 200, 404);
        return -1;
    }
    bool anonymous = strcasecmp(ftp.user.c_str(), "anonymous") == 0;
    std::optional<uint64_t> sent =
        (connection->req.flags & FLAG_BUFFERED)
            ? file_buffered(connection, std::move(data))
            : file_stream(connection, std::move(data), anonymous && facts.found);
    if (sent) file_log(connection, *sent);
    connection->req.response.reset();
    return 1;
}

// Reads the request's path, query and login; false for a user name,
// password or path that cannot go into an FTP command.
bool ftp_request_read(CONNECTION_T *connection, FtpRequest &ftp) {
    const HEADER &request = *connection->req.request;
    std::string_view file = request.file;
    size_t question = file.find('?');
    if (question != std::string_view::npos) {
        ftp.form = dir_query_parse(file.substr(question + 1));
        file = file.substr(0, question);
    }
    ftp.raw_path = std::string(file.empty() ? "/" : file);
    ftp.path = url_unescape(ftp.raw_path);
    if (request.user.empty()) {
        ftp.user = ftp_section ? ftp_section->anonuser_get() : "anonymous";
        ftp.password = ftp_section ? ftp_section->anonpassword_get() : "quillvane@";
    } else {
        ftp.user = request.user;
        ftp.password = request.password;
    }
    if (has_control_bytes(ftp.user) || has_control_bytes(ftp.password) ||
        has_control_bytes(ftp.path))
        return false;
    for (const auto &[field, value] : ftp.form)
        if (has_control_bytes(value)) return false;
    return true;
}

}  // namespace

int protocol_ftp(CONNECTION_T *connection) {
    HEADER &request = *connection->req.request;
    putlog((connection->req.flags & FLAG_PREFETCH) ? LOG_PREFETCH : LOG_REQUESTS, "%s %s",
           request.method.c_str(), request.url.c_str());
    statincr_ftprequests(connection->user_stats.get());
    FtpRequest ftp;
    int result = -1;
    if (request.method != "GET" && request.method != "HEAD") {
        // Uploads and deletions are not carried out: never answered as if
        // they had been.
        putlog(LOG_WARNINGS | LOG_REQUESTS, "ftp: [IP:%s] method %s not implemented for %s",
               connection->ip.c_str(), log_escape(request.method).c_str(), request.url.c_str());
        refuse(connection, Refusal::NotImplemented);
    } else if (!ftp_request_read(connection, ftp)) {
        putlog(LOG_SECURITY, "[IP:%s] control bytes in an FTP user, password or path",
               connection->ip.c_str());
        refuse(connection, Refusal::BadRequest, "invalid url");
    } else if (ftp_login(connection, ftp)) {
        int code = command(connection, "CWD " + ftp.path);
        if (code == 250) {
            result = serve_directory(connection, ftp);
        } else if (code == 550) {
            result = serve_file(connection, ftp);
        } else {
            putlog(LOG_ERRORS | LOG_REQUESTS, "ftp: [IP:%s] failed to change directory to %s",
                   connection->ip.c_str(), log_escape(ftp.path).c_str());
            no_connect(connection);
        }
    }
    if (result < 0) {
        connection->req.response.reset();
        connection->keepalive_server = 0;
    }
    return result;
}
