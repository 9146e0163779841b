// The "fprot" section: response bodies written to a temporary file that
// F-Prot's HTTP scanning daemon scans by name. The daemon's address and its
// range of ports are settings; the ports are tried in turn until one answers.
#pragma once

#include "scan/file_scanner.h"

class FProtSection : public FileScannerSection {
  public:
    // Registers fprot_respcheck (STAGE_RESPCHECK) and fprot_buffcheck
    // (STAGE_BUFFCHECK).
    FProtSection();

    // The query after the file path: each option of the `options` bits
    // followed by "%20", then "-remote-dtd%20".
    static std::string query(int options, int archive);
    // Reads the daemon's XML answer: Virus with the detected name ("unknown"
    // when none is given) for the summary "infected", Clean for "clean",
    // Failed for any other summary or an answer that does not parse.
    static ScanResult verdict(std::string answer, std::string &virus);

  protected:
    void read(ScanRules &rules) const override;
    ScanResult scan(const ScanRules &rules, const ScanRule &rule, const ScanTempFile &file,
                    const Filebuf &body, std::string &virus) const override;
};

Verdict fprot_respcheck(CONNECTION_T *connection, Filebuf *body);
int fprot_buffcheck(CONNECTION_T *connection, Filebuf *body);

extern FProtSection *fprot_section;
