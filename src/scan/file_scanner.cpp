/*
 * Gives the daemon sections their shared scan path. update() builds fresh ScanRules through the
 * daemon's read() and swaps them in. rules_for() copies that pointer under the read lock and picks
 * the first entry whose profiles fit. check_match() uses it to decide on buffering, and
 * check_and_block() writes the body to a temporary file, hands it to the daemon's scan() and acts
 * on the answer.
 */
#include "scan/file_scanner.h"

#include "http/connection_t.h"
#include "log/log.h"
#include "util/filebuf.h"

FileScannerSection::FileScannerSection(const char *name, const char *scanner,
                                       const char *log_filter)
    : Section(name), scanner_(scanner), log_filter_(log_filter) {}

void FileScannerSection::update() {
    auto next = std::make_shared<ScanRules>();
    read(*next);
    // The old rules are never changed in place, so a scan holding an earlier snapshot keeps using
    // it until it ends.
    rules = std::move(next);
}

std::shared_ptr<const ScanRules> FileScannerSection::rules_for(CONNECTION_T *connection,
                                                               const ScanRule **entry) const {
    if (scanner_skips(connection)) return nullptr;
    std::shared_ptr<const ScanRules> current;
    {
        SectionReadLock lock(*this);
        current = rules;
    }
    if (!current || !current->enabled) return nullptr;
    // Entries are tried in order and the first fit wins; an empty list means nothing is scanned.
    for (const ScanRule &rule : current->entries)
        if (rule.applies_to(connection->req.ldap_profiles, connection->req.profiles)) {
            *entry = &rule;
            return current;
        }
    return nullptr;
}

bool FileScannerSection::check_match(CONNECTION_T *connection) {
    const ScanRule *entry = nullptr;
    return rules_for(connection, &entry) != nullptr;
}

Verdict FileScannerSection::check_and_block(CONNECTION_T *connection, Filebuf *body) {
    const ScanRule *entry = nullptr;
    std::shared_ptr<const ScanRules> current = rules_for(connection, &entry);
    if (!current || !body) return Verdict::Continue;
    std::string virus;
    ScanResult result = ScanResult::Failed;
    {
        // The file is removed when the daemon has answered or failed.
        std::optional<ScanTempFile> file = ScanTempFile::create(scanner_tempdir(), *body);
        if (!file) {
            putlog(LOG_ANTIVIRUS, "error checking file for viruses");
            return Verdict::Continue;
        }
        result = scan(*current, *entry, *file, *body, virus);
    }
    // Failed also ends as Continue but skips scanner_passed, so only a clean answer marks the
    // connection.
    if (result == ScanResult::Clean) scanner_passed(connection);
    if (result != ScanResult::Virus) return Verdict::Continue;
    scanner_block(connection, scanner_template(entry->template_name, current->template_name),
                  scanner_, virus, log_filter_, own_answer());
    return Verdict::Answered;
}
