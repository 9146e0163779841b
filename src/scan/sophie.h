// The "sophie" section: response bodies written to a temporary file that
// the Sophie daemon (Sophos) scans: by name over a Unix socket, or sent over
// TCP after their name and size when no socket is set.
#pragma once

#include "scan/file_scanner.h"

class SophieSection : public FileScannerSection {
  public:
    // Registers sophie_respcheck (STAGE_RESPCHECK) and sophie_buffcheck
    // (STAGE_BUFFCHECK).
    SophieSection();

    // Reads the daemon's answer line: Virus for "1:<name>" (the name in
    // `virus`), Clean only for "0", Failed for an error or anything else.
    static ScanResult verdict(const std::string &answer, bool over_unix, std::string &virus);

  protected:
    void read(ScanRules &rules) const override;
    ScanResult scan(const ScanRules &rules, const ScanRule &rule, const ScanTempFile &file,
                    const Filebuf &body, std::string &virus) const override;
    // A Sophie refusal leaves the record's codes and status as they are.
    bool own_answer() const override { return false; }
};

Verdict sophie_respcheck(CONNECTION_T *connection, Filebuf *body);
int sophie_buffcheck(CONNECTION_T *connection, Filebuf *body);

extern SophieSection *sophie_section;
