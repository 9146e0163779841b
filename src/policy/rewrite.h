// Rewriting ("rewrite"): regular-expression replacement in the raw request
// header, the raw response header, the response body and the request body.
// Unlike the filters, every applicable rule is applied, in configured order,
// each on the result of the previous one.
//
// What is never rewritten: a body still carrying a Content-Encoding (its
// decoding failed, so its bytes are not the text the rules were written
// for), and a header whose rewritten text would hold control bytes other
// than the line ends and tabs (the rewrite is then dropped and the header
// goes on as received). The exchange keeps a rewritten header from changing
// how the body is framed.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "config/rule_head.h"
#include "config/section.h"
#include "util/pattern_index.h"
#include "util/regexp.h"

struct CONNECTION_T;
class Filebuf;

// The places of a rule's `applies` bits.
constexpr int REWRITE_REQUEST_HEADER = 1;
constexpr int REWRITE_RESPONSE_HEADER = 2;
constexpr int REWRITE_RESPONSE_BODY = 4;
constexpr int REWRITE_REQUEST_BODY = 8;

// One entry of "rule".
class Rewrite : public RuleHead {
  public:
    explicit Rewrite(const Item &item);

    RulePattern mimetype;  // empty: no test
    std::string pattern_text;
    std::unique_ptr<regex_sub_t> pattern;  // null: the rule changes nothing
    std::string replacement;               // empty: matches are deleted
    int applies = 0;
};

// One configuration of the section, shared by the rewrites that started
// under it: a body is rewritten without the section lock, so the fiber may
// let others run between rules while an edit replaces them.
struct RewriteRules : Section::Prepared {
    bool enabled = false;
    std::vector<Rewrite> entries;  // entry order
    // The entries' substitution patterns in one pass: a rule whose pattern
    // finds nothing in the text changes nothing, so only the rules the
    // index yields are run.
    PatternIndex patterns;
    // Per place (the bit's position): the entries with a pattern that are
    // applied there.
    std::array<EntrySet, 4> places;
};

class RewriteSection : public Section {
  public:
    // Reads the schema and registers rewrite_reqmod (STAGE_REQMOD),
    // rewrite_respmod (STAGE_RESPMOD), rewrite_buffcheck (STAGE_BUFFCHECK),
    // rewrite_reqheader (STAGE_REQHEADER) and rewrite_respheader
    // (STAGE_RESPHEADER).
    RewriteSection();
    void update() override;
    std::unique_ptr<Prepared> prepare(const EntriesOf &entries) const override;
    void install(std::unique_ptr<Prepared> prepared) override;

    // Applies every applicable rule to `text` at the place `where` (one
    // REWRITE_* bit). Returns 1 when at least one rule with a pattern was
    // applied (matching or not), else 0.
    int rewrite_do(CONNECTION_T *connection, Filebuf *text, int where);
    // 1 when a rule with a pattern applies at `where`, else 0.
    int check_match(CONNECTION_T *connection, int where);

  private:
    // The rules that apply to this request, or null when none may.
    std::shared_ptr<const RewriteRules> rules_for(CONNECTION_T *connection) const;

    std::shared_ptr<const RewriteRules> rules;  // replaced by update(); guarded by the section lock
};

// Stage functions; each returns 0 at once for web-interface requests.
// STAGE_REQHEADER: rewrites the raw request header; returns 1.
int rewrite_reqheader(CONNECTION_T *connection, Filebuf *text);
// STAGE_RESPHEADER: rewrites the raw response header; returns 1.
int rewrite_respheader(CONNECTION_T *connection, Filebuf *text);
// STAGE_RESPMOD: rewrites the decoded response body; returns 1.
int rewrite_respmod(CONNECTION_T *connection, Filebuf *body);
// STAGE_REQMOD: rewrites a buffered request body that is not empty; returns
// 0, so that later request modifiers still run.
int rewrite_reqmod(CONNECTION_T *connection, Filebuf *body);
// STAGE_BUFFCHECK: 1 when a response-body rule applies and the body is to be
// buffered, else 0.
int rewrite_buffcheck(CONNECTION_T *connection, Filebuf *body);

// The single instance, created by config().
extern RewriteSection *rewrite_section;
