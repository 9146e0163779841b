#include "icap/icap.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "cache/cache.h"
#include "cache/header_t.h"
#include "config/fields/icap.h"
#include "http/cache_fill.h"
#include "http/connection_t.h"
#include "http/http_header.h"
#include "http/processors.h"
#include "http/refusal.h"
#include "log/log.h"
#include "log/logentry.h"
#include "net/global_t.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/filebuf.h"
#include "util/interface_host.h"
#include "util/settings.h"

ICAPSection *icap_section = nullptr;

namespace {

// Interim 100 answers taken before the final one.
constexpr int CONTINUES_MAX = 8;
// Longest user name written into X-Authenticated-User.
constexpr size_t USERNAME_MAX = 255;

const char *method_of(int mode) {
    return mode == ICAP_REQMOD ? "REQMOD" : "RESPMOD";
}

bool interface_request(const CONNECTION_T *connection) {
    const HEADER *request = connection->req.request.get();
    return request && request->host == INTERFACE_HOSTNAME;
}

// One ICAP answer: its status and header lines.
struct Answer {
    int code = -1;
    std::string text;  // as received
    std::vector<std::pair<std::string, std::string>> lines;

    const std::string *find(const char *name) const {
        for (const auto &[key, value] : lines)
            if (strcasecmp(key.c_str(), name) == 0) return &value;
        return nullptr;
    }
    // The answer lets the connection be used again.
    bool keepalive() const {
        const std::string *connection = find("Connection");
        return !connection || strcasecmp(connection->c_str(), "close") != 0;
    }
};

// One deadline for everything an exchange waits for: a server that answers
// bit by bit, or with 100 Continue and then nothing, holds a worker for at
// most that long in all.
class Deadline {
  public:
    explicit Deadline(int seconds)
        : end(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) {}
    // Whole seconds left, rounded up; 0 once it has passed.
    int left() const {
        auto rest = end - std::chrono::steady_clock::now();
        if (rest <= std::chrono::steady_clock::duration::zero()) return 0;
        return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(rest).count());
    }
    bool passed() const { return left() == 0; }

  private:
    std::chrono::steady_clock::time_point end;
};

// One line with its line end, bounded by the header line limit; nullopt on
// time-out, end of stream or a line over the limit.
std::optional<std::string> read_line(Socket &socket, const Deadline &deadline) {
    for (;;) {
        if (socket.inbuf_len > 0 && memchr(socket.inbuf.get(), '\n', socket.inbuf_len)) {
            std::string line(HEADER_LINE_MAX + 1, '\0');
            ssize_t got = socket.GetLine(line.data(), static_cast<ssize_t>(line.size()), 0);
            if (got <= 0) return std::nullopt;
            line.resize(static_cast<size_t>(got));
            if (line.back() != '\n') return std::nullopt;
            return line;
        }
        if (socket.inbuf_len > HEADER_LINE_MAX) return std::nullopt;
        // Each wait takes only what is left of the exchange's time.
        int seconds = deadline.left();
        if (seconds == 0 || socket.Read(nullptr, -1, seconds) < 1) return std::nullopt;
    }
}

// A header block (an ICAP answer or an encapsulated HTTP header), up to and
// including its blank line; nullopt when it did not arrive whole in time.
std::optional<std::string> read_block(Socket &socket, const Deadline &deadline) {
    HeaderAccumulator block;
    for (;;) {
        std::optional<std::string> line = read_line(socket, deadline);
        if (!line) return std::nullopt;
        switch (block.add(*line)) {
            case HeaderAccumulator::Done:
                return block.take();
            case HeaderAccumulator::TooLong:
                return std::nullopt;
            case HeaderAccumulator::More:
                break;
        }
    }
}

// Parses "ICAP/1.0 <code> <reason>" and the lines after it.
std::optional<Answer> parse_answer(std::string text) {
    Answer answer;
    size_t end = text.find('\n');
    std::string status = text.substr(0, end);
    if (strncasecmp(status.c_str(), "ICAP/", 5) != 0) return std::nullopt;
    size_t blank = status.find(' ');
    if (blank == std::string::npos) return std::nullopt;
    char *after = nullptr;
    long code = strtol(status.c_str() + blank + 1, &after, 10);
    if (after == status.c_str() + blank + 1 || code < 100 || code > 999) return std::nullopt;
    answer.code = static_cast<int>(code);
    while (end != std::string::npos) {
        size_t start = end + 1;
        end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.empty()) break;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t") == std::string::npos
                           ? value.size()
                           : value.find_first_not_of(" \t"));
        answer.lines.emplace_back(line.substr(0, colon), value);
    }
    answer.text = std::move(text);
    return answer;
}

std::optional<Answer> read_answer(Socket &socket, const Deadline &deadline) {
    std::optional<std::string> block = read_block(socket, deadline);
    if (!block) return std::nullopt;
    return parse_answer(std::move(*block));
}

// Reads a chunked body into `body`, refusing one larger than `limit`.
bool read_chunked(Socket &socket, Filebuf &body, size_t limit, const Deadline &deadline) {
    std::vector<char> block(65536);
    for (;;) {
        std::optional<std::string> line = read_line(socket, deadline);
        if (!line) return false;
        char *after = nullptr;
        errno = 0;
        unsigned long long size = strtoull(line->c_str(), &after, 16);
        if (after == line->c_str() || errno == ERANGE ||
            (*after != ';' && *after != '\r' && *after != '\n' && *after != ' '))
            return false;
        if (size == 0) {
            // Trailer lines up to the blank line.
            for (;;) {
                std::optional<std::string> trailer = read_line(socket, deadline);
                if (!trailer) return false;
                if (*trailer == "\r\n" || *trailer == "\n") return true;
            }
        }
        if (size > limit || body.size + size > limit) return false;
        for (unsigned long long left = size; left > 0;) {
            int seconds = deadline.left();
            if (seconds == 0) return false;
            ssize_t got = socket.Read(
                block.data(),
                static_cast<ssize_t>(std::min<unsigned long long>(left, block.size())), seconds);
            if (got <= 0) return false;
            body.Add(block.data(), static_cast<size_t>(got));
            left -= static_cast<unsigned long long>(got);
        }
        std::optional<std::string> end = read_line(socket, deadline);
        if (!end || (*end != "\r\n" && *end != "\n")) return false;
    }
}

// Queues `data` as chunks of at most BLOCKSIZE bytes.
void write_chunks(Socket &socket, const char *data, size_t length) {
    size_t block = BLOCKSIZE > 0 ? static_cast<size_t>(BLOCKSIZE) : 8192;
    for (size_t at = 0; at < length; at += block) {
        size_t piece = std::min(block, length - at);
        char size[32];
        int n = snprintf(size, sizeof(size), "%zx\r\n", piece);
        socket.Write(size, n);
        socket.Write(data + at, static_cast<ssize_t>(piece));
        socket.Write("\r\n", 2);
    }
}

// Sends everything queued; false when the server is gone.
bool flush(Socket &socket) {
    socket.Flush();
    return !socket.closed;
}

std::unique_ptr<Socket> get_icap_socket(const std::string &host, int port, bool fresh,
                                        bool *pooled) {
    *pooled = false;
    if (!fresh) {
        std::unique_ptr<Socket> socket =
            global->serverpool->Find("icap", host, port, std::nullopt, std::nullopt, POOL_COMMON);
        if (socket) {
            *pooled = true;
            socket->Blocking(true);
            return socket;
        }
    }
    int fd = net_connect(host, port, CLIENT_POOL_TIMEOUT);
    if (fd < 0) {
        putlog(LOG_ERRORS | LOG_ICAP, "%s: connection to %s:%d %s", "icap", host.c_str(), port,
               "failed");
        return nullptr;
    }
    putlog(LOG_DEBUGGING | LOG_ICAP, "%s: connection to %s:%d %s", "icap", host.c_str(), port,
           "successful");
    auto socket = std::make_unique<Socket>(fd, true);
    socket->Blocking(true);
    return socket;
}

void put_back(std::unique_ptr<Socket> socket, const std::string &host, int port, bool keepalive) {
    if (keepalive && !socket->closed && socket->inbuf_len == 0)
        global->serverpool->Add(std::move(socket), "icap", host, port, std::nullopt, std::nullopt,
                                POOL_COMMON);
}

// The text of a marking variable: double quotes become single ones and
// blanks underscores.
std::string mark_text(std::string text) {
    for (char &c : text) {
        if (c == '"') c = '\'';
        if (c == ' ' || c == '\t') c = '_';
    }
    return text;
}

// How one exchange ended.
enum class Outcome {
    Answered,   // status 200: the transaction is marked, what the server sent applied
    Untouched,  // 204, an error status, an answer that cannot be used, or none in time
    Lost,       // the connection ended before any answer (a pooled one the server closed)
};

struct Exchange {
    CONNECTION_T *connection;
    Filebuf *body;  // may be null: no body
    int mode;
    const ICAP &entry;
    uint64_t preview;
    ICAPResult *result;
};

// The name of what an answer says it found: X-Virus-ID, or the Threat of
// X-Infection-Found; nullopt when it names none.
std::optional<std::string> infection_of(const Answer &answer) {
    if (const std::string *id = answer.find("X-Virus-ID")) return *id;
    const std::string *found = answer.find("X-Infection-Found");
    if (!found) return std::nullopt;
    size_t threat = found->find("Threat=");
    if (threat == std::string::npos) return std::string("unknown");
    std::string name = found->substr(threat + 7);
    return name.substr(0, name.find(';'));
}

// Sends the ICAP request: its header, the encapsulated HTTP headers and the
// body, or as much of it as the preview takes. Returns the bytes of the
// body sent, nullopt when the server is gone.
std::optional<size_t> send_request(const Exchange &x, Socket &socket) {
    CONNECTION_T *connection = x.connection;
    const char *method = method_of(x.mode);
    const std::string &host = x.entry.host;
    size_t length = x.body ? x.body->size : 0;
    // A preview the server did not offer: the body goes whole, without one.
    bool with_preview = length > 0 && x.preview != ICAP_PREVIEW_UNKNOWN;
    size_t first =
        with_preview ? static_cast<size_t>(std::min<uint64_t>(length, x.preview)) : length;

    HeaderWriteContext context = header_write_context(connection);
    std::string request_text = header_build(*connection->req.request, HEADER_TO_PROXY, context);
    std::string response_text;
    if (x.mode == ICAP_RESPMOD && connection->req.response)
        response_text = header_build(*connection->req.response, HEADER_TO_CLIENT, context);
    // The offsets count the encapsulated header bytes before each part.
    bool with_response = x.mode == ICAP_RESPMOD && !response_text.empty();
    std::string body_name = length == 0             ? "null-body"
                            : x.mode == ICAP_REQMOD ? "req-body"
                                                    : "res-body";
    std::string encapsulated =
        with_response
            ? "req-hdr=0, res-hdr=" + std::to_string(request_text.size()) + ", " + body_name + "=" +
                  std::to_string(request_text.size() + response_text.size())
            : "req-hdr=0, " + body_name + "=" + std::to_string(request_text.size());

    std::string head = std::string(method) + " icap://" + host + ":" +
                       std::to_string(x.entry.port) + x.entry.service + " ICAP/1.0\r\n";
    head += "X-Client-IP: " + connection->ip + "\r\n";
    if (!connection->username.empty()) {
        std::string user = "Local://" + connection->username.substr(0, USERNAME_MAX);
        std::string encoded(base64_encode_len(user.size()), '\0');
        encoded.resize(base64_encode(encoded.data(), user, encoded.size()));
        head += "X-Authenticated-User: " + encoded + "\r\n";
    }
    if (with_preview) head += "Preview: " + std::to_string(x.preview) + "\r\n";
    head += "Allow: 204\r\n";
    head += "Host: " + host + ":" + std::to_string(x.entry.port) + "\r\n";
    head += "Connection: keep-alive\r\n";
    head += "Encapsulated: " + encapsulated + "\r\n\r\n";

    socket.Write(head.data(), static_cast<ssize_t>(head.size()));
    socket.Write(request_text.data(), static_cast<ssize_t>(request_text.size()));
    if (with_response)
        socket.Write(response_text.data(), static_cast<ssize_t>(response_text.size()));
    if (length > 0) {
        write_chunks(socket, x.body->data, first);
        if (with_preview && first == length)
            socket.Write("0; ieof\r\n\r\n", 11);
        else
            socket.Write("0\r\n\r\n", 5);
    }
    if (!flush(socket)) {
        putlog(LOG_ERRORS | LOG_ICAP, "%s: sending to ICAP server failed", method);
        return std::nullopt;
    }
    putlog(LOG_DEBUGGING | LOG_ICAP, "%s: sent %s %zu of %zu", method,
           with_preview ? "preview" : "full", first, length);
    return first;
}

// Logs why no usable answer came.
void no_answer(const Exchange &x, const Deadline &deadline) {
    const char *method = method_of(x.mode);
    if (deadline.passed())
        putlog(LOG_ERRORS | LOG_ICAP, "%s: no answer from %s:%d within %d seconds", method,
               x.entry.host.c_str(), x.entry.port, ICAP_ANSWER_TIMEOUT);
    else
        putlog(LOG_ERRORS | LOG_ICAP, "%s: parsing header from ICAP server", method);
}

// Reads the final answer: after a preview, a 100 Continue asks for the rest
// of the body first. `lost` is set when the connection ended before any
// answer.
std::optional<Answer> final_answer(const Exchange &x, Socket &socket, size_t sent,
                                   const Deadline &deadline, bool &lost) {
    const char *method = method_of(x.mode);
    size_t length = x.body ? x.body->size : 0;
    size_t received = socket.bytes_in;
    std::optional<std::string> text = read_block(socket, deadline);
    lost = !text && !deadline.passed() && socket.bytes_in == received;
    std::optional<Answer> answer = text ? parse_answer(std::move(*text)) : std::nullopt;
    putlog(LOG_DEBUGGING | LOG_ICAP, "%s: header-send: response:\n%s", method,
           answer ? log_escape(answer->text).c_str() : "NULL");
    if (!answer) return std::nullopt;
    putlog(LOG_DEBUGGING | LOG_ICAP, "%s: header-send response: %d: %s", method, answer->code,
           answer->code == 100 ? "send body" : "get out");
    if (answer->code != 100 || sent >= length) return answer;
    write_chunks(socket, x.body->data + sent, length - sent);
    socket.Write("0\r\n\r\n", 5);
    if (!flush(socket)) {
        putlog(LOG_ERRORS | LOG_ICAP, "%s: sending to ICAP server failed", method);
        return std::nullopt;
    }
    putlog(LOG_DEBUGGING | LOG_ICAP, "%s: sent remaining data: %zu of %zu", method, length - sent,
           length);
    for (int count = 0; answer && answer->code == 100 && count < CONTINUES_MAX; ++count) {
        answer = read_answer(socket, deadline);
        if (answer)
            putlog(LOG_DEBUGGING | LOG_ICAP, "%s: body-send response: %d", method, answer->code);
    }
    return answer;
}

// The new request or response an answer of status 200 carries, read but
// not applied yet.
struct Replacement {
    std::unique_ptr<HEADER> request, response;
    std::unique_ptr<Filebuf> body;
};

// Reads the encapsulated HTTP header and body that follow an answer.
// False when they cannot be read or parsed (nothing is applied then).
bool read_replacement(const Exchange &x, Socket &socket, const Answer &answer,
                      const Encapsulation &offsets, const Deadline &deadline, Replacement &out) {
    const char *method = method_of(x.mode);
    // The encapsulated headers, in the order of their offsets.
    std::vector<std::pair<int, bool>> parts;  // offset, is the response header
    if (offsets.req_hdr >= 0) parts.emplace_back(offsets.req_hdr, false);
    if (offsets.res_hdr >= 0) parts.emplace_back(offsets.res_hdr, true);
    std::sort(parts.begin(), parts.end());
    for (const auto &[offset, is_response] : parts) {
        std::optional<std::string> text = read_block(socket, deadline);
        if (!text) {
            no_answer(x, deadline);
            return false;
        }
        putlog(LOG_DEBUGGING | LOG_ICAP, "%s: server response:\n%s", method,
               log_escape(header_log_text(*text)).c_str());
        std::unique_ptr<HEADER> &header = is_response ? out.response : out.request;
        header = is_response ? http_header_parse_response(*text) : http_header_parse_request(*text);
        // A response without a status line would stand for an empty 200.
        if (!header || (is_response && header->version == 0)) {
            putlog(LOG_ERRORS | LOG_ICAP, "%s: parsing header from ICAP server", method);
            return false;
        }
    }
    if (offsets.req_body < 0 && offsets.res_body < 0) return true;
    out.body = std::make_unique<Filebuf>();
    CONNECTION_T *connection = x.connection;
    size_t limit = x.mode == ICAP_REQMOD && !out.response ? connection->general.maxubuffer
                                                          : connection->general.maxdbuffer;
    size_t length = x.body ? x.body->size : 0;
    if (!read_chunked(socket, *out.body, std::max(limit, length), deadline)) {
        if (deadline.passed())
            no_answer(x, deadline);
        else
            putlog(LOG_ERRORS | LOG_ICAP, "%s: body from ICAP server unreadable or too large",
                   method);
        return false;
    }
    putlog(LOG_DEBUGGING | LOG_ICAP, "%s: server response: %d body: %s size: %zu", method,
           answer.code, "YES", static_cast<size_t>(out.body->size));
    return true;
}

// Takes what the server sent in place of the request or response. Returns
// true when something was applied.
bool apply_replacement(const Exchange &x, Replacement &replacement) {
    CONNECTION_T *connection = x.connection;
    const char *method = method_of(x.mode);
    if (replacement.response) {
        HEADER &response = *replacement.response;
        response.chunked = 0;
        response.content_length = replacement.body ? replacement.body->size : 0;
        response.header_flags |= HEADER_CONTENT_LENGTH;
        connection->req.response = std::move(replacement.response);
        if (x.mode == ICAP_REQMOD) {
            connection->req.postbody =
                replacement.body ? std::move(replacement.body) : std::make_unique<Filebuf>();
            putlog(LOG_ICAP, "%s: request modified", method);
        } else {
            if (x.body) {
                Filebuf empty;
                x.body->Swap(replacement.body ? *replacement.body : empty);
            }
            putlog(LOG_ICAP, "%s: response modified", method);
        }
        return true;
    }
    if (!replacement.request) return false;
    if (x.mode != ICAP_REQMOD) {
        putlog(LOG_ICAP, "%s: got request modification when expecting response modification",
               method);
        return false;
    }
    HEADER &sent = *connection->req.request;
    HEADER &request = *replacement.request;
    if (sent.header_flags & HEADER_BODY_UNREAD) {
        // The body is still on the client connection (it streams to the
        // origin): it is framed as the client announced it, whatever the
        // server's header says.
        constexpr int framing = HEADER_CONTENT_LENGTH | HEADER_BODY_UNREAD;
        request.header_flags = (request.header_flags & ~framing) | (sent.header_flags & framing);
        request.content_length = sent.content_length;
        request.chunked = sent.chunked;
    } else {
        // The body was read whole: the server's version of it (or the one it
        // saw) is all there is, and nothing more is read from the client.
        if (x.body && replacement.body) x.body->Swap(*replacement.body);
        size_t size = x.body ? x.body->size : 0;
        bool framed = size > 0 || (request.header_flags & HEADER_CONTENT_LENGTH) || request.chunked;
        request.header_flags &= ~(HEADER_BODY_UNREAD | HEADER_CONTENT_LENGTH);
        if (framed) request.header_flags |= HEADER_CONTENT_LENGTH;
        request.content_length = size;
        request.chunked = 0;
    }
    connection->req.request = std::move(replacement.request);
    putlog(LOG_ICAP, "%s: request ok but uselessly modified", method);
    return true;
}

// Marks the transaction with what the answer of status 200 names, for the
// templates and the log.
void mark_transaction(const Exchange &x, const Answer &answer) {
    CONNECTION_T *connection = x.connection;
    std::optional<std::string> infection = infection_of(answer);
    const std::string *virus = answer.find("X-Virus-ID");
    const std::string *istag = answer.find("ISTag");
    if (virus) putlog(LOG_DEBUGGING | LOG_ICAP, "%s: %s", "X-Virus-ID", log_escape(*virus).c_str());
    if (istag) putlog(LOG_DEBUGGING | LOG_ICAP, "%s: %s", "ISTag", log_escape(*istag).c_str());
    std::string reason = mark_text(infection ? *infection : "Missing_X-Virus-ID_header");
    std::string filter =
        mark_text(istag ? "ICAP/" + *istag + "/" + method_of(x.mode) : "Missing_ISTag_header");
    auto &variables = connection->req.variables;
    variables.erase("FILTER");
    variables.erase("REASON");
    variables["FILTER"] = filter;
    variables["REASON"] = reason;
    connection->log.filter = filter;
    connection->log.reason = reason;
    if (infection) {
        x.result->virus = reason;
        putlog(LOG_ICAP, "%s: virus %s found by %s%s", method_of(x.mode),
               log_escape(*infection).c_str(), x.entry.host.c_str(), x.entry.service.c_str());
    }
}

// One try of the exchange on `socket`. `reusable` tells whether the socket
// may go back to the pool afterwards.
Outcome exchange_on(const Exchange &x, Socket &socket, const Deadline &deadline, bool &reusable) {
    reusable = false;
    const char *method = method_of(x.mode);
    std::optional<size_t> sent = send_request(x, socket);
    if (!sent) return Outcome::Lost;
    bool lost = false;
    std::optional<Answer> answer = final_answer(x, socket, *sent, deadline, lost);
    if (!answer) {
        if (lost) return Outcome::Lost;
        no_answer(x, deadline);
        return Outcome::Untouched;
    }
    if (answer->code == 100) {
        putlog(LOG_ERRORS | LOG_ICAP, "%s: unsupported response: %d reget headers", method,
               answer->code);
        return Outcome::Untouched;
    }
    if (answer->code == 204) {
        putlog(LOG_ICAP, "%s: %d no modification needed", method, answer->code);
        reusable = answer->keepalive();
        return Outcome::Untouched;
    }
    if (answer->code >= 400 && answer->code <= 499) {
        putlog(LOG_ERRORS | LOG_ICAP, "%s: %d: ICAP response indicates client error", method,
               answer->code);
        return Outcome::Untouched;
    }
    if (answer->code >= 500 && answer->code <= 599) {
        putlog(LOG_ERRORS | LOG_ICAP, "%s: %d: ICAP response indicates server error", method,
               answer->code);
        return Outcome::Untouched;
    }
    const std::string *encapsulated = answer->find("Encapsulated");
    if (!encapsulated) {
        putlog(LOG_ICAP, "%s: ICAP response:%d without encapsulated header", method, answer->code);
        return Outcome::Untouched;
    }
    putlog(LOG_ICAP, "%s:%d encapsulated response: %s", method, answer->code,
           log_escape(*encapsulated).c_str());
    Encapsulation offsets = ICAPSection::encapsulation_parse(*encapsulated);
    if (offsets.req_body >= 0 && offsets.res_body >= 0) {
        putlog(LOG_ERRORS | LOG_ICAP, "%s: unable to handle response with both bodies", method);
        return Outcome::Untouched;
    }
    // Everything is read before anything is applied: an answer that breaks
    // off half way leaves the message as it was.
    Replacement replacement;
    if (!read_replacement(x, socket, *answer, offsets, deadline, replacement))
        return Outcome::Untouched;
    reusable = answer->keepalive();
    if (answer->code != 200) return Outcome::Untouched;
    x.result->applied = apply_replacement(x, replacement);
    mark_transaction(x, *answer);
    return Outcome::Answered;
}

// One exchange with a server, within one deadline: a pooled connection that
// ended before answering is tried once more on a fresh one; nothing is sent
// a third time, and nothing again after a time-out.
bool protocol_icap(const Exchange &x) {
    Deadline deadline(ICAP_ANSWER_TIMEOUT);
    bool fresh = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool pooled = false;
        std::unique_ptr<Socket> socket =
            get_icap_socket(x.entry.host, x.entry.port, fresh, &pooled);
        if (!socket) return false;
        bool reusable = false;
        Outcome outcome = exchange_on(x, *socket, deadline, reusable);
        if (outcome != Outcome::Lost) {
            put_back(std::move(socket), x.entry.host, x.entry.port, reusable);
            return outcome == Outcome::Answered;
        }
        if (!pooled) {
            putlog(LOG_ERRORS | LOG_ICAP, "%s: ICAP server closed the connection without an answer",
                   method_of(x.mode));
            return false;
        }
        putlog(LOG_ICAP, "%s: looping!", method_of(x.mode));
        fresh = true;
    }
    return false;
}

}  // namespace

ICAP::ICAP(const Item &item)
    : RuleHead(item, {.enabled = ICAP_SERVER_ENABLED,
                      .comment = ICAP_SERVER_COMMENT,
                      .profiles = ICAP_SERVER_PROFILES}),
      host(item.text(ICAP_SERVER_HOST)),
      service(item.text(ICAP_SERVER_SERVICE)),
      port(item.number(ICAP_SERVER_PORT)),
      mode(item.number(ICAP_SERVER_MODE)) {}

Encapsulation ICAPSection::encapsulation_parse(std::string_view text) {
    Encapsulation offsets;
    static constexpr std::pair<const char *, int Encapsulation::*> NAMES[] = {
        {"res-hdr=", &Encapsulation::res_hdr},
        {"req-hdr=", &Encapsulation::req_hdr},
        {"res-body=", &Encapsulation::res_body},
        {"req-body=", &Encapsulation::req_body},
        {"null-body=", &Encapsulation::null_body}};
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string_view part = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
            part.remove_prefix(1);
        for (const auto &[name, member] : NAMES) {
            size_t n = strlen(name);
            if (part.size() > n && strncasecmp(part.data(), name, n) == 0) {
                std::string digits(part.substr(n));
                char *after = nullptr;
                long value = strtol(digits.c_str(), &after, 10);
                if (after != digits.c_str() && value >= 0 && value <= INT32_MAX)
                    offsets.*member = static_cast<int>(value);
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return offsets;
}

uint64_t get_max_preview(int mode, const std::string &host, const std::string &service, int port,
                         time_t *ttl) {
    *ttl = 0;
    bool pooled = false;
    std::unique_ptr<Socket> socket = get_icap_socket(host, port, false, &pooled);
    if (!socket) return ICAP_PREVIEW_UNKNOWN;
    const char *method = mode & ICAP_RESPMOD ? "RESPMOD" : "REQMOD";
    std::string query = "OPTIONS icap://" + host + ":" + std::to_string(port) + service +
                        " ICAP/1.0\r\nHost: " + host + ":" + std::to_string(port) +
                        "\r\nUser-Agent: Quillvane ICAP Client/" + VERSION_TEXT +
                        "\r\nConnection: keep-alive\r\n\r\n";
    socket->Write(query.data(), static_cast<ssize_t>(query.size()));
    std::optional<Answer> answer;
    if (flush(*socket)) answer = read_answer(*socket, Deadline(ICAP_OPTIONS_TIMEOUT));
    if (!answer) {
        putlog(LOG_ERRORS | LOG_ICAP, "no response for OPTIONS query");
        putlog(LOG_DEBUGGING | LOG_ICAP, "%s: options-query: response:\n%s", method, "NULL");
        return ICAP_PREVIEW_UNKNOWN;
    }
    putlog(LOG_DEBUGGING | LOG_ICAP, "%s: options-query: response:\n%s", method,
           log_escape(answer->text).c_str());
    putlog(LOG_DEBUGGING | LOG_ICAP, "%s: options-query response: %d: %s", method, answer->code,
           answer->code == 100 ? "send body" : "get out");
    if (answer->code != 200) {
        putlog(LOG_ERRORS | LOG_ICAP, "failed to get response for options query");
        return ICAP_PREVIEW_UNKNOWN;
    }
    uint64_t preview = ICAP_PREVIEW_UNKNOWN;
    if (const std::string *value = answer->find("Preview")) {
        putlog(LOG_DEBUGGING | LOG_ICAP, "%s: %s", "Preview", log_escape(*value).c_str());
        char *after = nullptr;
        unsigned long long number = strtoull(value->c_str(), &after, 10);
        if (after != value->c_str() && value->c_str()[0] != '-') preview = number;
    }
    if (const std::string *value = answer->find("Options-TTL")) *ttl = atol(value->c_str());
    put_back(std::move(socket), host, port, answer->keepalive());
    putlog(LOG_ICAP, "%s:%d/%s preview size set to: %llu", host.c_str(), port, service.c_str(),
           static_cast<unsigned long long>(preview));
    return preview;
}

ICAPSection::ICAPSection() : Section("icap") {
    SectionWriteLock lock(*this);
    update();
}

void ICAPSection::update() {
    auto next = std::make_shared<ICAPRules>();
    next->enabled = field_get(ICAP_ENABLED).value != 0;
    if (const Subsection *subsection = subsection_get("server"))
        for (const Item &item : subsection->items) next->entries.emplace_back(item);
    // The OPTIONS answers are learnt by the first exchange of each entry,
    // without this lock: a change of configuration never waits for a server.
    next->options = std::make_unique<ICAPOptions[]>(2 * next->entries.size() + 1);
    rules = std::move(next);
}

std::shared_ptr<const ICAPRules> ICAPSection::snapshot(CONNECTION_T *connection) const {
    if (connection->req.bypass & BYPASS_ICAP) return nullptr;
    std::shared_ptr<const ICAPRules> current;
    {
        SectionReadLock lock(*this);
        current = rules;
    }
    return current && current->enabled ? current : nullptr;
}

bool ICAPSection::check_match(CONNECTION_T *connection, int mode) {
    std::shared_ptr<const ICAPRules> current = snapshot(connection);
    if (!current) return false;
    for (const ICAP &entry : current->entries)
        if (entry.usable() && (entry.mode & mode) &&
            profile_find(connection->req.profiles, entry.profiles))
            return true;
    return false;
}

bool ICAPSection::process(CONNECTION_T *connection, Filebuf *body, int mode, ICAPResult &result) {
    std::shared_ptr<const ICAPRules> current = snapshot(connection);
    if (!current) return false;
    for (size_t i = 0; i < current->entries.size(); ++i) {
        const ICAP &entry = current->entries[i];
        if (!entry.usable() || !(entry.mode & mode) ||
            !profile_find(connection->req.profiles, entry.profiles))
            continue;
        putlog(LOG_DEBUGGING | LOG_ICAP, "%s%s processing %s", entry.host.c_str(),
               entry.service.c_str(), mode == ICAP_REQMOD ? "requests" : "response");
        ICAPOptions &options = current->options[2 * i + (mode == ICAP_RESPMOD ? 1 : 0)];
        time_t now = clock_now();
        if (options.valid_until.load() <= now) {
            time_t ttl = 0;
            uint64_t preview = get_max_preview(mode, entry.host, entry.service, entry.port, &ttl);
            options.preview = preview;
            // Kept until the configuration changes, or for the server's TTL;
            // a failed query is tried again a little later.
            options.valid_until = preview == ICAP_PREVIEW_UNKNOWN ? now + ICAP_OPTIONS_RETRY
                                  : ttl > 0                       ? now + ttl
                                            : std::numeric_limits<time_t>::max();
        }
        Exchange exchange{connection, body, mode, entry, options.preview.load(), &result};
        if (protocol_icap(exchange)) return true;
    }
    return false;
}

int icap_reqmod(CONNECTION_T *connection, Filebuf *body) {
    if (!icap_section || interface_request(connection)) return 0;
    ICAPResult result;
    icap_section->process(connection, body, ICAP_REQMOD, result);
    if (!connection->req.response) return 0;
    // The server answered in place of the origin: the proxy's own answer.
    connection->log.status = connection->req.response->code;
    connection->log.set_peercode(PEERCODE_DIRECT);
    connection->log.peer = LOG_PEER_SELF;
    if (!result.virus.empty()) connection->log.set_cachecode(CACHECODE_TCP_DENIED);
    return 1;
}

int icap_respmod(CONNECTION_T *connection, Filebuf *body) {
    if (!icap_section || interface_request(connection)) return 0;
    if (connection->req.response) {
        connection->req.response->content_length = body ? body->size : 0;
        connection->req.response->header_flags |= HEADER_CONTENT_LENGTH;
    }
    ICAPResult result;
    if (!icap_section->process(connection, body, ICAP_RESPMOD, result)) return 1;
    if (result.virus.empty()) return 1;
    if (!result.applied) {
        // The server named a virus but sent no page in its place: the
        // infected body is not delivered; the proxy's virus page answers.
        auto &variables = connection->req.variables;
        variables["AVSCANNER"] = "ICAP";
        variables["VIRUSNAME"] = result.virus;
        template_send("virus", connection, 200);
        connection->log.status = 403;
        connection->req.response.reset();
    }
    // A finding is the proxy's refusal, whoever's page says so.
    connection->log.set_cachecode(CACHECODE_TCP_DENIED);
    connection->log.set_peercode(PEERCODE_DIRECT);
    connection->log.peer = LOG_PEER_SELF;
    return 1;
}

int icap_buffcheck(CONNECTION_T *connection, Filebuf *) {
    if (!icap_section || interface_request(connection)) return 0;
    return icap_section->check_match(connection, ICAP_RESPMOD) ? 1 : 0;
}

namespace {

// The cache's scanner test before the module came.
CacheScanTest scanners_cache_test = nullptr;

// A cached copy never went through the ICAP servers (bodies they see are
// not kept): it is not answered when a server would see the response.
bool icap_cache_test(CONNECTION_T *connection, bool scanned_clean) {
    if (scanners_cache_test && scanners_cache_test(connection, scanned_clean)) return true;
    return icap_section && !interface_request(connection) &&
           icap_section->check_match(connection, ICAP_RESPMOD);
}

}  // namespace

extern "C" bool icap_load() {
    icap_section = new ICAPSection;
    processors.Add(icap_reqmod, STAGE_REQMOD);
    // Loaded after the sections: the server sees the response as the
    // rewrite rules left it.
    processors.Add(icap_respmod, STAGE_RESPMOD);
    processors.Add(icap_buffcheck, STAGE_BUFFCHECK);
    scanners_cache_test = cache_needs_scan;
    cache_needs_scan = icap_cache_test;
    return true;
}

// Every wait of the module goes through the event loop's wait primitive.
extern "C" bool icap_loop_safe() {
    return true;
}
