// Keyword scoring ("keywords-filtering"): every enabled entry that applies to
// the request and whose expression is found in the response body adds its
// score once; a total at or above the threshold replaces the response by a
// template page (sent with 200, logged as refused with 403). Scoring needs
// the whole body, so the section asks the exchange to buffer a response only
// when some entry could score it, and it answers the "score" URL command.
//
// The body is searched whole, with its length (a NUL byte does not end it),
// and only once it is decoded: a body whose Content-Encoding could not be
// removed, or one larger than the download buffer (streamed, or buffered
// whole for another reason), is not scored.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/rule_head.h"
#include "config/section.h"
#include "http/verdict.h"
#include "util/pattern_index.h"
#include "util/regexp.h"

struct CONNECTION_T;
class Filebuf;

// One entry of "keyword".
class Keyword : public RuleHead {
  public:
    explicit Keyword(const Item &item);

    RulePattern mimetype, keyword;  // empty: no test
    int score = 0;
};

// One configuration of the section, shared by the scans that started under
// it: a scan works on it without the section lock, so it may yield to the
// other fibers of its loop while an edit replaces the rules.
struct KeywordRules {
    bool enabled = false;
    int threshold = 0;
    std::string template_name;
    std::vector<Keyword> entries;    // entry order
    PatternIndex mimetype, keyword;  // each field of all entries matched in one pass
};

class KeywordSection : public Section {
  public:
    // Reads the schema and registers keyword_respcheck (STAGE_RESPCHECK),
    // keyword_buffcheck (STAGE_BUFFCHECK) and keyword_prerespmod
    // (HOOK_PRERESPMOD).
    KeywordSection();
    void update() override;
    std::unique_ptr<Prepared> prepare(const EntriesOf &entries) const override;
    void install(std::unique_ptr<Prepared> prepared) override;

    // The total score of the response's body (null: no body; then every
    // applicable entry counts, its keyword untested). 0 for requests to the
    // web interface, a disabled section or the keyword bypass.
    int check(CONNECTION_T *connection, Filebuf *body);
    // 1 when the response body must be buffered to be scored, else 0.
    int check_match(CONNECTION_T *connection);
    // Answered when the response was refused (the page has been sent and the
    // record filled), Continue when it passes.
    Verdict check_and_block(CONNECTION_T *connection, Filebuf *body);

  private:
    // The rules that score this request's response, or null when none do.
    std::shared_ptr<const KeywordRules> rules_for(CONNECTION_T *connection) const;
    static const std::string &type_of(CONNECTION_T *connection);
    // Applies to the request and the response's content type.
    static bool applies(const Keyword &entry, CONNECTION_T *connection);
    static int score_of(const KeywordRules &rules, CONNECTION_T *connection, Filebuf *body);

    std::shared_ptr<const KeywordRules> rules;  // replaced by update(); guarded by the section lock
};

// STAGE_RESPCHECK: Continue for web-interface requests, else check_and_block.
Verdict keyword_respcheck(CONNECTION_T *connection, Filebuf *body);
// STAGE_BUFFCHECK: 0 for web-interface requests, else 1 when the body is to
// be scored (check_match) or the "score" URL command asks for the score.
int keyword_buffcheck(CONNECTION_T *connection, Filebuf *body);
// HOOK_PRERESPMOD (connection, body): with the "score" URL command answers
// with the score page and returns 1; otherwise 0.
int keyword_prerespmod(void *connection, void *body);
// The page of the "score" URL command: "Keyword score for <host><path>" and
// the score.
void score_show(CONNECTION_T *connection, int score);

// The single instance, created by config().
extern KeywordSection *keyword_section;
