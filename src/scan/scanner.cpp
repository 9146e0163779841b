/*
 * Gives the antivirus clients their shared pieces. They connect to a daemon over a Unix or TCP
 * socket, write commands and read size-bounded answer lines. A body is held in a private temporary
 * file whose disk work goes through offload. Further helpers decide whether a request is skipped,
 * send the refusal page, and mark a response as scanned clean, writing into the connection's
 * variables, log record and flags.
 */
#include "scan/scanner.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "http/connection_t.h"
#include "http/refusal.h"
#include "log/log.h"
#include "log/logentry.h"
#include "net/network.h"
#include "net/socket.h"
#include "policy/general.h"
#include "util/filebuf.h"
#include "util/interface_host.h"
#include "util/offload.h"
#include "util/wait.h"

namespace {

// A Unix stream socket connected to `path`, or -1.
int unix_connect(const std::string &path) {
    struct sockaddr_un to = {};
    // sun_path must also hold the terminating NUL, so a path exactly its size is refused; errno is
    // set so the failure reads like a failed system call.
    if (path.size() >= sizeof(to.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Non-blocking at creation so connect cannot hang; scanner_connect turns blocking mode on
    // afterwards.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) return -1;
    to.sun_family = AF_UNIX;
    memcpy(to.sun_path, path.c_str(), path.size() + 1);
    // A local connect completes at once or fails at once (EAGAIN: the
    // daemon's backlog is full, which counts as unreachable).
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)) != 0) {
        // errno is saved across close, which may overwrite it.
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

std::unique_ptr<Socket> scanner_connect(const std::string &address, int port) {
    if (address.empty()) return nullptr;
    int fd;
    if (address[0] == '/') {
        fd = unix_connect(address);
        if (fd == -1) return nullptr;
        auto socket = std::make_unique<Socket>(fd, false);
        // Both kinds of connection are switched to blocking mode; reads still end after
        // SCANNER_TIMEOUT through GetLine's own time-out.
        socket->Blocking(true);
        return socket;
    }
    // SCANNER_TIMEOUT bounds the wait for the TCP connection; any negative descriptor means
    // failure.
    fd = net_connect(address, port, SCANNER_TIMEOUT);
    if (fd < 0) return nullptr;
    auto socket = std::make_unique<Socket>(fd, true);
    socket->Blocking(true);
    return socket;
}

bool scanner_write(Socket &socket, const void *data, size_t length) {
    if (socket.closed) return false;
    // A negative Write counts as failure only if it closed the socket; otherwise the flush and the
    // closed check after it decide.
    if (socket.Write(static_cast<const char *>(data), static_cast<ssize_t>(length)) < 0 &&
        socket.closed)
        return false;
    socket.Flush();
    return !socket.closed;
}

std::optional<std::string> scanner_read_line(Socket &socket) {
    std::vector<char> line(SCANNER_LINE_MAX + 1);
    ssize_t got = socket.GetLine(line.data(), static_cast<ssize_t>(line.size()), SCANNER_TIMEOUT);
    if (got <= 0) return std::nullopt;
    std::string text(line.data(), static_cast<size_t>(got));
    // A line that filled the buffer without its end was cut: not an answer.
    if (text.empty() || text.back() != '\n') {
        if (static_cast<size_t>(got) >= SCANNER_LINE_MAX) return std::nullopt;
    }
    // Trailing "\r", "\n" and NUL bytes are all removed, so "0\r\n" and "0\n" both give "0".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0'))
        text.pop_back();
    return text;
}

std::optional<ScanTempFile> ScanTempFile::create(const std::string &directory,
                                                 const Filebuf &body) {
    // An empty directory falls back to /tmp, as in scanner_tempdir.
    std::string path = (directory.empty() ? std::string("/tmp") : directory) + "/qvXXXXXX";
    bool written = false;
    std::string error;
    // The lambda captures the locals by reference, and written, path and error are read right
    // after offload returns, so the lambda must have run by then.
    offload(OffloadKind::Disk, [&] {
        // mkostemp rewrites the six X's in place, so it gets a mutable NUL-terminated copy, and
        // path takes the final name from it.
        std::vector<char> name(path.begin(), path.end());
        name.push_back('\0');
        // mkstemp makes the file 0600 and, with O_CLOEXEC, no child inherits it.
        int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd == -1) {
            error = strerror(errno);
            return;
        }
        path.assign(name.data());
        // Success needs Save to report exactly body.size bytes; on a short write the file is
        // removed so no partial copy stays behind.
        written = body.Save(fd) == static_cast<ssize_t>(body.size);
        if (!written) {
            error = strerror(errno);
            unlink(path.c_str());
        }
        close(fd);
    });
    if (!written) {
        // If mkostemp failed, path still holds the template, so the log names the "qvXXXXXX"
        // pattern.
        putlog(LOG_ERRORS | LOG_ANTIVIRUS, "cannot write temporary file %s: %s", path.c_str(),
               error.c_str());
        return std::nullopt;
    }
    return ScanTempFile(path, static_cast<off_t>(body.size));
}

ScanTempFile::ScanTempFile(ScanTempFile &&other) noexcept
    : path_(std::move(other.path_)), size_(other.size_) {
    // The moved-from object is left with an empty path, so only the new owner removes the file.
    other.path_.clear();
}

ScanTempFile::~ScanTempFile() {
    // An empty path marks a moved-from object, which owns no file.
    if (path_.empty()) return;
    std::string path = path_;
    offload_or_skip(OffloadKind::Disk, [path] {
        // A file that is already gone (ENOENT) is not logged.
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            putlog(LOG_ERRORS | LOG_ANTIVIRUS, "cannot remove temporary file %s: %s", path.c_str(),
                   strerror(errno));
    });
}

std::string scanner_tempdir() {
    // general_section may be null; an empty tempdir also gives /tmp.
    std::string directory = general_section ? general_section->tempdir_get() : std::string();
    return directory.empty() ? std::string("/tmp") : directory;
}

bool scanner_skips(const CONNECTION_T *connection) {
    const HEADER *request = connection->req.request.get();
    // Requests to the proxy's own interface host are never scanned, whatever the bypass bits say.
    if (request && request->host == INTERFACE_HOSTNAME) return true;
    return (connection->req.bypass & BYPASS_ANTIVIRUS) != 0;
}

void scanner_block(CONNECTION_T *connection, const std::string &template_name, const char *scanner,
                   const std::string &virus, const char *log_filter, bool own_answer) {
    auto &variables = connection->req.variables;
    variables["AVSCANNER"] = scanner;
    variables["VIRUSNAME"] = virus;
    variables.erase("FILTER");
    variables.erase("REASON");
    variables["FILTER"] = "Antivirus";
    variables["REASON"] = virus;
    connection->log.filter = log_filter;
    connection->log.reason = virus;
    // The page itself goes out with 200; the 403 below changes only what the log record shows.
    template_send(template_name, connection, 200);
    if (own_answer) {
        connection->log.set_cachecode(CACHECODE_TCP_DENIED);
        connection->log.set_peercode(PEERCODE_DIRECT);
        connection->log.peer = LOG_PEER_SELF;
        connection->log.status = 403;
    }
}

std::string scanner_template(const std::string &rule_template,
                             const std::string &section_template) {
    // Precedence is rule, then section, then the built-in "virus" page; at each level an empty
    // string means unset.
    if (!rule_template.empty()) return rule_template;
    if (!section_template.empty()) return section_template;
    return "virus";
}

void scanner_passed(CONNECTION_T *connection) {
    // Only adds the flag and leaves the other flags as they are.
    connection->req.flags |= FLAG_SCANNED_CLEAN;
}
