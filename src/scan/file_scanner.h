// The frame the daemons that scan a temporary file share (F-Prot, Kaspersky,
// Sophie): a section with a rule list, a scan on a snapshot of the rules
// without the section lock, the temporary file made and removed around the
// daemon's exchange, and the virus page. Each daemon adds its settings and
// its exchange.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/rule_head.h"
#include "config/section.h"
#include "http/verdict.h"
#include "scan/scanner.h"

struct CONNECTION_T;
class Filebuf;

// One entry of a daemon's "rule" subsection.
struct ScanRule : RuleHead {
    ScanRule(const Item &item, const RuleHead::Positions &at, int template_position)
        : RuleHead(item, at), template_name(item.text(template_position)) {}
    std::string template_name;
    int archive = 0;  // F-Prot: archive depth
    int options = 0;  // F-Prot: option bits
};

// One configuration of a daemon's section.
struct ScanRules {
    bool enabled = false;
    std::string template_name;
    std::vector<ScanRule> entries;
    // The daemon's address, as far as the daemon has one of each.
    std::string host, socket;
    int port = 0, firstport = 0, lastport = 0;
};

class FileScannerSection : public Section {
  public:
    // `scanner` is the AVSCANNER text and `log_filter` the logged filter.
    FileScannerSection(const char *name, const char *scanner, const char *log_filter);
    void update() override;

    // True when the response body must be buffered to be scanned.
    bool check_match(CONNECTION_T *connection);
    // Scans the body; Answered when the response was replaced by the virus
    // page.
    Verdict check_and_block(CONNECTION_T *connection, Filebuf *body);

  protected:
    // Reads the section's globals and entries (under the write lock).
    virtual void read(ScanRules &rules) const = 0;
    // The daemon's exchange for the file: Clean, Virus (`virus` set) or
    // Failed (logged).
    virtual ScanResult scan(const ScanRules &rules, const ScanRule &rule, const ScanTempFile &file,
                            const Filebuf &body, std::string &virus) const = 0;
    // Whether a virus answer fills the record as the proxy's own refusal
    // (cache code, peer, 403).
    virtual bool own_answer() const { return true; }

  private:
    std::shared_ptr<const ScanRules> rules_for(CONNECTION_T *connection,
                                               const ScanRule **entry) const;

    const char *scanner_;
    const char *log_filter_;
    std::shared_ptr<const ScanRules> rules;  // replaced by update(); guarded by the section lock
};
