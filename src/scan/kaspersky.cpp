/*
 * Implements the Kaspersky file scanner. read() copies the section's fields and rule items into a
 * ScanRules snapshot. scan() sends one SCAN command naming the temporary file over the daemon's
 * Unix socket, reads answer lines until one decides the result, then sends QUIT and logs the
 * outcome. The stage functions registered by the constructor go through the global section object
 * and do nothing while it is null.
 */
#include "scan/kaspersky.h"

#include "config/fields/kaspersky.h"
#include "http/processors.h"
#include "log/log.h"
#include "net/socket.h"

KasperskySection *kaspersky_section = nullptr;

namespace {

// Longest temporary-file path the daemon's command takes.
constexpr size_t PATH_MAX_LENGTH = 63;
// Longest virus name kept.
constexpr size_t NAME_MAX_LENGTH = 127;
// Most answer lines read for one scan.
constexpr int LINES_MAX = 1000;

}  // namespace

KasperskySection::KasperskySection() : FileScannerSection("kaspersky", "Kaspersky", "Kaspersky") {
    {
        SectionWriteLock lock(*this);
        update();
    }
    processors.Add(stage_function<kaspersky_respcheck>, STAGE_RESPCHECK);
    processors.Add(kaspersky_buffcheck, STAGE_BUFFCHECK);
}

void KasperskySection::read(ScanRules &rules) const {
    rules.enabled = field_get(KASPERSKY_ENABLED).value != 0;
    rules.template_name = field_get(KASPERSKY_TEMPLATE).text;
    rules.socket = field_get(KASPERSKY_SOCKET).text;
    if (const Subsection *subsection = subsection_get("rule"))
        for (const Item &item : subsection->items)
            rules.entries.emplace_back(item,
                                       RuleHead::Positions{.enabled = KASPERSKY_RULE_ENABLED,
                                                           .comment = KASPERSKY_RULE_COMMENT,
                                                           .profiles = KASPERSKY_RULE_PROFILES},
                                       KASPERSKY_RULE_TEMPLATE);
}

ScanResult KasperskySection::scan(const ScanRules &rules, const ScanRule &,
                                  const ScanTempFile &file, const Filebuf &,
                                  std::string &virus) const {
    // The path check comes before any connection, so an over-long temporary path costs no daemon
    // round trip.
    if (file.path().size() > PATH_MAX_LENGTH) {
        putlog(LOG_ANTIVIRUS, "error checking file for viruses");
        return ScanResult::Failed;
    }
    // Only a socket setting that starts with "/" is tried; an empty value or any other value fails
    // here, so this scanner never reaches its daemon over TCP.
    std::unique_ptr<Socket> socket =
        rules.socket.empty() || rules.socket[0] != '/' ? nullptr : scanner_connect(rules.socket, 0);
    if (!socket) {
        putlog(LOG_ANTIVIRUS, "connection to Kaspersky daemon failed");
        return ScanResult::Failed;
    }
    std::string command = "SCAN xmQPRSTUWabcdefghi " + file.path() + "\r\n";
    if (!scanner_write(*socket, command.data(), command.size())) {
        putlog(LOG_ANTIVIRUS, "connection to Kaspersky daemon failed");
        return ScanResult::Failed;
    }
    // Only an answer of 220 is a clean verdict; no answer, or one the client
    // does not know, lets the response through without one.
    ScanResult result = ScanResult::Failed;
    std::string name;
    // LINES_MAX bounds a daemon that keeps sending skipped lines; a nullopt line (time-out, end of
    // stream or an over-long line) also ends the loop.
    for (int count = 0; count < LINES_MAX; ++count) {
        std::optional<std::string> line = scanner_read_line(*socket);
        if (!line) break;
        // atoi reads the leading digits, so "322 Foo.Bar x" gives 322, and a line that starts with
        // no number gives 0, which falls into the unknown branch.
        int code = atoi(line->c_str());
        if (code == 201 || code == 321 || code == 325) continue;
        if (code == 322) {
            // The name is the word after the first space, cut at the next space and at
            // NAME_MAX_LENGTH characters: "322 Foo.Bar /tmp/qvX" gives "Foo.Bar". A line with no
            // space leaves it empty, and a later 322 line replaces an earlier name.
            size_t start = line->find(' ');
            name = start == std::string::npos ? std::string() : line->substr(start + 1);
            name = name.substr(0, name.find(' ')).substr(0, NAME_MAX_LENGTH);
            continue;
        }
        if (code == 230) {
            result = ScanResult::Virus;
        } else if (code == 220) {
            result = ScanResult::Clean;
        } else {
            putlog(LOG_WARNINGS, "unknown response from Kaspersky daemon: %s",
                   log_escape(*line).c_str());
        }
        // The first line that is not skipped ends reading, whatever its code.
        break;
    }
    // QUIT is sent on every path that got this far, and a failed write of it does not change the
    // result.
    static const char quit[] = "QUIT\r\n";
    scanner_write(*socket, quit, sizeof(quit) - 1);
    // virus is written only on a Virus result; a 230 with no 322 before it leaves the name empty.
    if (result == ScanResult::Virus) {
        virus = name;
        putlog(LOG_ANTIVIRUS, "detected %s virus with Kaspersky", log_escape(virus).c_str());
    } else if (result == ScanResult::Clean) {
        putlog(LOG_ANTIVIRUS, "no viruses detected by Kaspersky");
    } else {
        putlog(LOG_ANTIVIRUS, "error checking file for viruses");
    }
    return result;
}

Verdict kaspersky_respcheck(CONNECTION_T *connection, Filebuf *body) {
    // With no section object the response continues unscanned.
    return kaspersky_section ? kaspersky_section->check_and_block(connection, body)
                             : Verdict::Continue;
}

int kaspersky_buffcheck(CONNECTION_T *connection, Filebuf *) {
    // Returns 1 only when the section exists and check_match accepts the connection.
    return kaspersky_section && kaspersky_section->check_match(connection) ? 1 : 0;
}
