// The "kaspersky" section: response bodies written to a temporary file that
// the Kaspersky daemon scans by name, over its Unix socket (a setting).
#pragma once

#include "scan/file_scanner.h"

class KasperskySection : public FileScannerSection {
  public:
    // Registers kaspersky_respcheck (STAGE_RESPCHECK) and
    // kaspersky_buffcheck (STAGE_BUFFCHECK).
    KasperskySection();

  protected:
    void read(ScanRules &rules) const override;
    ScanResult scan(const ScanRules &rules, const ScanRule &rule, const ScanTempFile &file,
                    const Filebuf &body, std::string &virus) const override;
};

Verdict kaspersky_respcheck(CONNECTION_T *connection, Filebuf *body);
int kaspersky_buffcheck(CONNECTION_T *connection, Filebuf *body);

extern KasperskySection *kaspersky_section;
