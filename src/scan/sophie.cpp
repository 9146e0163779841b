/*
 * Implements the Sophie scanner in two modes chosen by the socket setting. With a Unix socket, the
 * daemon gets the temporary file's path and reads the file itself. With no socket, the client
 * connects over TCP to host and port, announces the file's base name and size, waits for an "OK"
 * line and streams the body in 512-byte blocks. Either way, one answer line is read and verdict()
 * maps it to a result. The registered stage functions act only while the global section object
 * exists.
 */
#include "scan/sophie.h"

#include "config/fields/sophie.h"
#include "http/processors.h"
#include "log/log.h"
#include "net/socket.h"
#include "util/filebuf.h"

SophieSection *sophie_section = nullptr;

namespace {

// Longest temporary-file path the daemon takes.
constexpr size_t PATH_MAX_LENGTH = 63;
// The file goes over TCP in blocks of this size.
constexpr size_t BLOCK = 512;

}  // namespace

SophieSection::SophieSection() : FileScannerSection("sophie", "Sophie", "Sophie") {
    {
        SectionWriteLock lock(*this);
        update();
    }
    processors.Add(stage_function<sophie_respcheck>, STAGE_RESPCHECK);
    processors.Add(sophie_buffcheck, STAGE_BUFFCHECK);
}

void SophieSection::read(ScanRules &rules) const {
    rules.enabled = field_get(SOPHIE_ENABLED).value != 0;
    rules.socket = field_get(SOPHIE_SOCKET).text;
    rules.host = field_get(SOPHIE_HOST).text;
    rules.port = field_get(SOPHIE_PORT).value;
    rules.template_name = field_get(SOPHIE_TEMPLATE).text;
    if (const Subsection *subsection = subsection_get("rule"))
        for (const Item &item : subsection->items)
            rules.entries.emplace_back(item,
                                       RuleHead::Positions{.enabled = SOPHIE_RULE_ENABLED,
                                                           .comment = SOPHIE_RULE_COMMENT,
                                                           .profiles = SOPHIE_RULE_PROFILES},
                                       SOPHIE_RULE_TEMPLATE);
}

ScanResult SophieSection::scan(const ScanRules &rules, const ScanRule &, const ScanTempFile &file,
                               const Filebuf &body, std::string &virus) const {
    // The length check applies in both modes, though only the socket mode sends the full path.
    if (file.path().size() > PATH_MAX_LENGTH) {
        putlog(LOG_ANTIVIRUS, "error checking file for viruses");
        return ScanResult::Failed;
    }
    // A non-empty socket setting selects the Unix mode even when a host is also set; a socket
    // value not starting with "/" then fails instead of falling back to TCP.
    bool over_unix = !rules.socket.empty();
    std::unique_ptr<Socket> socket;
    if (over_unix) {
        if (rules.socket[0] == '/') socket = scanner_connect(rules.socket, 0);
        if (!socket) {
            putlog(LOG_ANTIVIRUS, "connection to Sophie daemon failed");
            return ScanResult::Failed;
        }
        std::string command = file.path() + "\n";
        if (!scanner_write(*socket, command.data(), command.size())) {
            putlog(LOG_ANTIVIRUS, "cann't write into socket");
            return ScanResult::Failed;
        }
    } else {
        // A host name is resolved here; an address beginning with "/" would
        // name a socket, which this setting does not.
        if (rules.host.empty() || rules.host[0] == '/') {
            putlog(LOG_ANTIVIRUS, "Unknown host %s \n", log_escape(rules.host).c_str());
            return ScanResult::Failed;
        }
        socket = scanner_connect(rules.host, rules.port);
        if (!socket) {
            putlog(LOG_ANTIVIRUS, "connection to Sophie failed");
            return ScanResult::Failed;
        }
        // The base name is what follows the last slash: "/tmp/qvAb12Cd" gives "qvAb12Cd". With no
        // slash, npos + 1 wraps to 0 and the whole path is used.
        std::string base = file.path().substr(file.path().rfind('/') + 1);
        // For a 2048-byte body the command is "qvAb12Cd/2048\n".
        std::string command = base + "/" + std::to_string(file.size()) + "\n";
        if (!scanner_write(*socket, command.data(), command.size())) {
            putlog(LOG_ANTIVIRUS, "cann't write into socket");
            return ScanResult::Failed;
        }
        std::optional<std::string> ready = scanner_read_line(*socket);
        // Only the first two characters are compared, so any line starting with "OK" is accepted;
        // a missing line also fails.
        if (!ready || ready->compare(0, 2, "OK") != 0) {
            putlog(LOG_ANTIVIRUS, "'OK' not returned from Sophie");
            return ScanResult::Failed;
        }
        // Each block is min(BLOCK, what remains): a 1300-byte body goes as 512, 512 and 276 bytes,
        // and an empty body sends nothing after the OK.
        for (size_t at = 0; at < body.size; at += BLOCK)
            if (!scanner_write(*socket, body.data + at, std::min<size_t>(BLOCK, body.size - at))) {
                putlog(LOG_ANTIVIRUS, "cann't write into socket");
                return ScanResult::Failed;
            }
    }
    // Both modes end with the same single answer line.
    std::optional<std::string> answer = scanner_read_line(*socket);
    if (!answer) {
        putlog(LOG_ANTIVIRUS, "error checking file for viruses");
        return ScanResult::Failed;
    }
    return verdict(*answer, over_unix, virus);
}

ScanResult SophieSection::verdict(const std::string &answer, bool over_unix, std::string &virus) {
    // A leading "1" means a virus. The name is everything after the first two characters, so
    // "1:Foo" gives "Foo", while "1" or "1:" gives an empty name.
    if (answer.compare(0, 1, "1") == 0) {
        virus = answer.size() > 2 ? answer.substr(2) : std::string();
        putlog(LOG_ANTIVIRUS, "detected %s virus with Sophie", log_escape(virus).c_str());
        return ScanResult::Virus;
    }
    // Only the exact clean answer is clean; an error ("-1" over the socket,
    // "-..." over TCP) or an answer the client does not know is no verdict.
    if (answer != "0") {
        putlog(LOG_ANTIVIRUS, "error checking file for viruses");
        return ScanResult::Failed;
    }
    // The log wording depends on the mode; the result does not.
    putlog(LOG_ANTIVIRUS, over_unix ? "no viruses detected by Sophie" : "No virus Found");
    return ScanResult::Clean;
}

Verdict sophie_respcheck(CONNECTION_T *connection, Filebuf *body) {
    // With no section object the response continues unscanned.
    return sophie_section ? sophie_section->check_and_block(connection, body) : Verdict::Continue;
}

int sophie_buffcheck(CONNECTION_T *connection, Filebuf *) {
    // Returns 1 only when the section exists and check_match accepts the connection.
    return sophie_section && sophie_section->check_match(connection) ? 1 : 0;
}
