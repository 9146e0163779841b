// Redirection ("redirect"): regular expressions over URLs change where a
// request goes or where a response sends the client. On a request URL the
// first matching rule either answers the client with a 302 to the new URL or
// re-addresses the request so that the proxy fetches the new URL instead; on
// a redirection response it replaces the Location. A new URL that holds
// control bytes is never sent: the request is refused with 400 "invalid url",
// and a Location is left as the origin sent it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/header_t.h"
#include "config/rule_head.h"
#include "config/section.h"
#include "http/verdict.h"
#include "util/pattern_index.h"
#include "util/regexp.h"

struct CONNECTION_T;

// `encoding` bits of a rule.
constexpr int REDIRECT_ENCODE_PATH = 0x1;    // URL-encode the path of the new URL
constexpr int REDIRECT_MATCH_DECODED = 0x2;  // match the URL-decoded subject
constexpr int REDIRECT_DECODE_PATH = 0x4;    // URL-decode the path of the new URL

// `applyto` values of a rule.
constexpr int REDIRECT_APPLY_LOCATION = 0;
constexpr int REDIRECT_APPLY_REQUEST = 1;
constexpr int REDIRECT_APPLY_BOTH = 2;

// The longest URL the rules are tried on. A longer one is left alone (and
// logged): a cut URL could match a rule that the whole URL does not.
constexpr size_t REDIRECT_SUBJECT_MAX = 8191;

// One entry of "rule".
class Redirect : public RuleHead {
  public:
    explicit Redirect(const Item &item);

    // True when the rule is tried at `place`.
    bool applies_at(Direction place) const;

    std::string pattern_text;
    std::unique_ptr<regex_sub_t> pattern;  // null: the rule never matches
    std::string replacement;
    int port = -1;
    bool send302 = false;
    int encoding = 0;
    int applyto = REDIRECT_APPLY_REQUEST;
};

// The path of `url` (from the first "/" after "://", or the first "/" when
// there is no "://") URL-encoded or URL-decoded as the `encoding` bits ask.
std::string redirect_path_coding(const std::string &url, int encoding);

class RedirectSection : public Section {
  public:
    RedirectSection();
    void update() override;
    std::unique_ptr<Prepared> prepare(const EntriesOf &entries) const override;
    void install(std::unique_ptr<Prepared> prepared) override;

    // Applies the first matching rule to the request URL (REQUEST) or to the
    // response's Location (RESPONSE). Answered when the client has been
    // answered (a 302, or the 400 page for a new URL with control bytes) and
    // the request is finished; Continue otherwise, the request or the
    // Location possibly changed.
    Verdict redirect_do(CONNECTION_T *connection, Direction place);

    // The rules with what picks the ones worth trying for a URL.
    struct Rules : Prepared {
        std::vector<Redirect> entries;  // configured order
        // The entries' patterns in one pass: a rule tried only if its
        // pattern may match, the first that does deciding as before.
        PatternIndex patterns;
        EntrySet decoded;  // the entries matched against the decoded URL
        EntrySet as_sent;  // the others
    };

  private:
    // The rules that may match the URL `subject`.
    EntrySet candidates(const std::string &subject) const;

    const int *enabled;  // read under the section lock
    Rules rules;         // guarded by the section lock
};

// The single instance, created by config().
extern RedirectSection *redirect_section;
