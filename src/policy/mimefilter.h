// The MIME filter ("mime-filtering"): decides, once the origin's response
// header is known and before any body byte reaches the client, whether the
// response may pass, from its content type, the request's host and path and
// its profiles. Two ordered lists, allow and deny, are consulted in the order
// `allowfirst` gives; a refused response is replaced by a template page (sent
// with 200), logged as refused (403), and its body is never read.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/rule_head.h"
#include "config/section.h"
#include "http/verdict.h"
#include "util/pattern_index.h"
#include "util/regexp.h"

struct CONNECTION_T;

// One allow or deny entry; a Mime without a source entry stands for the
// global policy (the allow list first and no allow entry matched).
class Mime : public RuleHead {
  public:
    Mime() = default;
    explicit Mime(const Item &item);

    const Item *source = nullptr;      // the entry shown by the "mime" command
    RulePattern host, file, mimetype;  // empty: no test
    std::string template_name;
};

// One ordered list of entries, with each pattern field of all its entries
// matched in one pass.
struct MimeList {
    std::vector<Mime> entries;
    PatternIndex host, file, mimetype;
};

class MimeSection : public Section {
  public:
    MimeSection();
    void update() override;
    std::unique_ptr<Prepared> prepare(const EntriesOf &entries) const override;
    void install(std::unique_ptr<Prepared> prepared) override;

    // Runs `use` under the read lock with the rule that refuses the response
    // of the connection: an entry, the global-policy Mime, or null when the
    // response may pass.
    void decide(CONNECTION_T *connection, const std::function<void(const Mime *)> &use) const;
    // Continue when the response may pass; Answered when it was refused: the
    // page has been sent and the access-log record filled.
    Verdict check_and_block(CONNECTION_T *connection);
    // Answers the "mime" URL command with a page naming the rule that decides
    // for this response.
    void check_show(CONNECTION_T *connection);

  private:
    // The deciding rule; the caller holds the read lock.
    const Mime *check(CONNECTION_T *connection) const;
    bool matches(const Mime &rule, CONNECTION_T *connection) const;
    const Mime *first_match(const MimeList &list, CONNECTION_T *connection) const;

    const int *enabled, *allowfirst;  // read under the section lock
    MimeList allow, deny;             // guarded by the section lock
    Mime global_policy;
};

// The single instance, created by config().
extern MimeSection *mime_section;
