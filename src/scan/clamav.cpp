/*
 * Streams response bodies to clamd and blocks those it names infected. check_and_block copies the
 * rules snapshot under the section lock, picks the first rule that applies, and scans with that
 * snapshot's host and port, so no section lock is held while the daemon is talked to. scan reuses
 * a session from clamavpool or opens one with IDSESSION, sends the body as one INSTREAM chunk and
 * reads one answer line, which clamd_verdict turns into Clean, Virus or Failed. The pool is shared
 * by all scans under its own mutex; update and the cleanup timer empty or age it.
 */
#include "scan/clamav.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "config/fields/clamav.h"
#include "http/connection_t.h"
#include "http/processors.h"
#include "log/log.h"
#include "net/socket.h"
#include "util/clock.h"
#include "util/filebuf.h"
#include "util/held_lock.h"
#include "util/settings.h"
#include "util/wait.h"

ClamAVSection *clamav_section = nullptr;
ClamavPool clamavpool;

namespace {

// Seconds an idle session stays in the pool.
constexpr time_t POOL_IDLE_SECONDS = 60;

// A pooled session is usable when nothing is waiting on it: input or a
// hang-up means clamd ended the session (its idle time-out) or is out of step.
bool session_usable(Socket &socket) {
    // Bytes already buffered but unread also mean the session is out of step with the next answer.
    if (socket.closed || socket.fd == -1 || socket.inbuf_len > 0) return false;
    struct pollfd watch = {socket.fd, POLLIN, 0};
    // With a zero time-out the poll only looks, and any readiness it reports makes the session
    // unusable.
    return p_poll(&watch, 1, 0) == 0;
}

// What one INSTREAM exchange on `socket` gave: the answer line, or nullopt
// when the session failed (logged).
std::optional<std::string> instream(Socket &socket, const Filebuf &body) {
    static const char command[] = "nINSTREAM\n";
    // Each INSTREAM chunk is a 4-byte length in network byte order followed by its bytes; scan has
    // already refused bodies over UINT32_MAX, so the cast keeps the whole size.
    uint32_t length = htonl(static_cast<uint32_t>(body.size));
    uint32_t end = 0;
    // Order matters: command, length, the body as a single chunk, then a zero length that ends the
    // stream; any failed write abandons the session.
    if (!scanner_write(socket, command, sizeof(command) - 1) ||
        !scanner_write(socket, &length, sizeof(length)) ||
        (body.size > 0 && !scanner_write(socket, body.data, body.size)) ||
        !scanner_write(socket, &end, sizeof(end))) {
        putlog(LOG_ERRORS | LOG_ANTIVIRUS, "ClamAV: Please Verify the Socket Write Permissions");
        return std::nullopt;
    }
    std::optional<std::string> line = scanner_read_line(socket);
    if (!line)
        putlog(LOG_ERRORS | LOG_ANTIVIRUS, "ClamAV: Please Verify the Socket Read Permissions");
    return line;
}

}  // namespace

ClamAV::ClamAV(const Item &item)
    : RuleHead(item, {.enabled = CLAMAV_RULE_ENABLED,
                      .comment = CLAMAV_RULE_COMMENT,
                      .ldapprofiles = CLAMAV_RULE_LDAPPROFILES,
                      .profiles = CLAMAV_RULE_PROFILES}),
      template_name(item.text(CLAMAV_RULE_TEMPLATE)) {}

std::unique_ptr<Socket> ClamavPool::Find() {
    std::unique_ptr<Socket> found;
    HeldLock lock(mutex);
    if (!idle.empty()) {
        putlog(LOG_DEBUGGING | LOG_ANTIVIRUS, "clamav: clamav pool size: %zu", idle.size());
        found = std::move(idle.front().socket);
        idle.pop_front();
    }
    return found;
}

void ClamavPool::Add(std::unique_ptr<Socket> socket) {
    // A dropped socket is destroyed after the lock.
    std::unique_ptr<Socket> dropped;
    socket->Release();
    HeldLock lock(mutex);
    putlog(LOG_DEBUGGING | LOG_ANTIVIRUS, "clamav: stream pool size: %zu", idle.size());
    // Integer division: with MAXTHREADS 100 at most 10 sessions are kept, and below 10 threads the
    // cap is 0, which means no cap.
    size_t cap = static_cast<size_t>(MAXTHREADS / 10);
    if (cap != 0 && idle.size() >= cap) {
        dropped = std::move(idle.front().socket);
        idle.pop_front();
    }
    idle.push_back({std::move(socket), clock_now()});
}

void ClamavPool::Clean(bool all) {
    // Collected here so the sockets close at the end of the function, after the lock has been
    // released.
    std::vector<std::unique_ptr<Socket>> dropped;
    size_t before;
    {
        HeldLock lock(mutex);
        before = idle.size();
        time_t now = clock_now();
        // Entries are in the order they were added, so the loop stops at the first young one: with
        // entries added at 100 and 150 and now at 170, only the first (70 s idle) goes.
        while (!idle.empty() && (all || now - idle.front().added >= POOL_IDLE_SECONDS)) {
            dropped.push_back(std::move(idle.front().socket));
            idle.pop_front();
        }
    }
    // Only an actual removal gets a normal log line; an empty sweep logs at debugging level.
    putlog(dropped.empty() ? LOG_DEBUGGING | LOG_ANTIVIRUS : LOG_ANTIVIRUS,
           "ClamAV: removed %zu of %zu idle connections", dropped.size(), before);
}

size_t ClamavPool::size() {
    HeldLock lock(mutex);
    return idle.size();
}

std::unique_ptr<Socket> new_clam_socket(const std::string &host, int port) {
    std::unique_ptr<Socket> socket = scanner_connect(host, port);
    if (!socket) {
        // A host beginning with "/" is a Unix socket path, so the port is left out of the message.
        if (!host.empty() && host[0] == '/')
            putlog(LOG_ERRORS | LOG_ANTIVIRUS,
                   "ClamAV: Please Verify that ClamAV is listening on %s", host.c_str());
        else
            putlog(LOG_ERRORS | LOG_ANTIVIRUS,
                   "ClamAV: Please Verify that ClamAV is listening on %s:%d", host.c_str(), port);
        return nullptr;
    }
    // IDSESSION keeps the connection open across commands, which is what lets a finished session
    // go back to the pool.
    static const char session[] = "nIDSESSION\n";
    if (!scanner_write(*socket, session, sizeof(session) - 1)) {
        putlog(LOG_ERRORS | LOG_ANTIVIRUS, "ClamAV: Please Verify the Socket Write Permissions");
        return nullptr;
    }
    return socket;
}

ClamAVSection::ClamAVSection() : Section("clamav") {
    {
        SectionWriteLock lock(*this);
        update();
    }
    processors.Add(clamav_respcheck, STAGE_RESPCHECK);
    processors.Add(clamav_buffcheck, STAGE_BUFFCHECK);
}

void ClamAVSection::update() {
    auto next = std::make_shared<ClamAVRules>();
    next->enabled = field_get(CLAMAV_ENABLED).value != 0;
    next->host = field_get(CLAMAV_HOST).text;
    next->port = field_get(CLAMAV_PORT).value;
    next->template_name = field_get(CLAMAV_TEMPLATE).text;
    if (const Subsection *subsection = subsection_get("rule"))
        for (const Item &item : subsection->items) next->entries.emplace_back(item);
    rules = std::move(next);
    // Idle sessions may lead to the old address, so all of them are closed.
    clamavpool.Clean(true);
}

bool ClamAVSection::enabled_now() const {
    SectionReadLock lock(*this);
    return rules && rules->enabled;
}

std::shared_ptr<const ClamAVRules> ClamAVSection::rules_for(CONNECTION_T *connection,
                                                            const ClamAV **entry) const {
    if (scanner_skips(connection)) return nullptr;
    std::shared_ptr<const ClamAVRules> current;
    {
        SectionReadLock lock(*this);
        // Only the pointer copy happens under the lock; the snapshot stays alive for this scan
        // even if update replaces it.
        current = rules;
    }
    if (!current || !current->enabled) return nullptr;
    // The first entry that applies decides, and its template is the one used when blocking.
    for (const ClamAV &rule : current->entries)
        if (rule.applies_to(connection->req.ldap_profiles, connection->req.profiles)) {
            *entry = &rule;
            return current;
        }
    return nullptr;
}

bool ClamAVSection::check_match(CONNECTION_T *connection) {
    const ClamAV *entry = nullptr;
    return rules_for(connection, &entry) != nullptr;
}

ScanResult ClamAVSection::scan(const std::string &host, int port, const Filebuf &body,
                               std::string &virus) {
    // The INSTREAM length prefix is 32 bits, so a larger body cannot be announced.
    if (body.size > UINT32_MAX) {
        putlog(LOG_ERRORS | LOG_ANTIVIRUS, "ClamAV: body of %zu bytes is too large to stream",
               static_cast<size_t>(body.size));
        return ScanResult::Failed;
    }
    std::unique_ptr<Socket> socket;
    // A pooled session may have been ended by clamd since: it is tried once,
    // and a failure is repeated on a fresh connection.
    while ((socket = clamavpool.Find()) && !session_usable(*socket)) socket.reset();
    // Unusable pooled sessions were discarded above; pooled tells whether the first attempt uses a
    // session that may have gone stale.
    bool pooled = socket != nullptr;
    putlog(LOG_DEBUGGING | LOG_ANTIVIRUS, "%s clam connection found in pool",
           pooled ? "Idle" : "No");
    std::optional<std::string> line;
    // At most two attempts: a failing pooled session is dropped and retried on a fresh connection,
    // while a fresh connection that fails, or cannot be opened, ends the loop.
    for (int attempt = 0; attempt < 2 && !line; ++attempt) {
        if (!socket) {
            socket = new_clam_socket(host, port);
            if (!socket) {
                putlog(LOG_ERRORS | LOG_ANTIVIRUS, "%s new clam connection", "Failed to create");
                break;
            }
            putlog(LOG_DEBUGGING | LOG_ANTIVIRUS, "%s new clam connection", "Created");
        }
        line = instream(*socket, body);
        if (!line) {
            socket.reset();
            if (!pooled) break;
            pooled = false;
        }
    }
    if (!line) {
        putlog(LOG_ERRORS | LOG_ANTIVIRUS, "error: ClamAV: failed to check file for viruses");
        return ScanResult::Failed;
    }
    ScanResult result = clamd_verdict(*line, virus);
    // The socket is not pooled after an unreadable answer; it closes when this function returns.
    if (result == ScanResult::Failed) {
        putlog(LOG_ERRORS | LOG_ANTIVIRUS, "error: ClamAV: failed to check file for viruses");
        return result;
    }
    // Only a session that gave a real verdict goes back to the pool, ready for the next INSTREAM.
    clamavpool.Add(std::move(socket));
    if (result == ScanResult::Clean)
        putlog(LOG_DEBUGGING | LOG_ANTIVIRUS, "ClamAV: no viruses found");
    else
        putlog(LOG_ANTIVIRUS, "ClamAV: detected %s virus", log_escape(virus).c_str());
    return result;
}

ScanResult clamd_verdict(const std::string &line, std::string &virus) {
    // "<id>: stream: <verdict>": the verdict is everything after the second
    // colon (a signature name may hold colons of its own).
    size_t first = line.find(':');
    // For "1: stream: Bad FOUND" the colons are at 1 and 9, so the verdict text starts as " Bad
    // FOUND".
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    putlog(second != std::string::npos ? LOG_DEBUGGING | LOG_ANTIVIRUS : LOG_ERRORS | LOG_ANTIVIRUS,
           "ClamAV response: %s", log_escape(line).c_str());
    // "<id>: <message> ERROR" (a size limit, for example) has one colon.
    if (second == std::string::npos) return ScanResult::Failed;
    std::string verdict = line.substr(second + 1);
    // An all-blank verdict gives npos, which min turns into the whole size, leaving an empty
    // verdict that ends as Failed.
    verdict.erase(0, std::min(verdict.size(), verdict.find_first_not_of(' ')));
    // Only the exact clean answer is clean: a signature may be named "OK...".
    if (verdict == "OK") return ScanResult::Clean;
    static constexpr std::string_view found = " FOUND";
    // The length test demands at least one character of name before " FOUND".
    if (verdict.size() > found.size() && verdict.ends_with(found)) {
        virus = verdict;
        return ScanResult::Virus;
    }
    // "<message> ERROR" is clamd failing to scan; anything else is no
    // verdict either: neither is a virus.
    return ScanResult::Failed;
}

bool ClamAVSection::check_and_block(CONNECTION_T *connection, Filebuf *body) {
    const ClamAV *entry = nullptr;
    std::shared_ptr<const ClamAVRules> current = rules_for(connection, &entry);
    if (!current || !body) return false;
    std::string virus;
    switch (scan(current->host, current->port, *body, virus)) {
        case ScanResult::Clean:
            // Clean reports the pass through scanner_passed; a failed scan returns false without
            // it, so the response goes on unblocked.
            scanner_passed(connection);
            return false;
        case ScanResult::Failed:
            return false;
        case ScanResult::Virus:
            break;
    }
    // The rule's template name and the section's are both handed to scanner_template to pick the
    // page.
    scanner_block(connection, scanner_template(entry->template_name, current->template_name),
                  "ClamAV", virus, "ClamAV");
    return true;
}

int clamav_respcheck(CONNECTION_T *connection, Filebuf *body) {
    if (!clamav_section) return 0;
    return clamav_section->check_and_block(connection, body) ? 1 : 0;
}

int clamav_buffcheck(CONNECTION_T *connection, Filebuf *) {
    if (!clamav_section) return 0;
    // Only whether a rule applies matters here: a match asks for the body to be buffered for
    // scanning.
    return clamav_section->check_match(connection) ? 1 : 0;
}

void clamav_pool_cleanup(void *) {
    if (!clamav_section) return;
    // A disabled section empties the pool; an enabled one drops only sessions idle 60 seconds or
    // more.
    clamavpool.Clean(!clamav_section->enabled_now());
}
