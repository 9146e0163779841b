// The "external" section: parser programs of the administrator's own that
// see requests, responses and authentication. A parser gets the message on
// its standard input or in a temporary file (optionally with the raw request
// and response header in front) and the request's template variables as its
// whole environment; it may answer with a header block (a request line or a
// status line and header lines) and a body that replace the message, name
// the user (X-username) and add profiles (X-profiles). Parsers run through
// the program runner (util/program.h) on a snapshot of the rules, with no
// section lock held; one that fails, hangs or misbehaves leaves the message
// as it was, with a log line.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/rule_head.h"
#include "config/section.h"
#include "http/verdict.h"
#include "util/program.h"

struct CONNECTION_T;
class Filebuf;

// `External::stages` bits, and the modes of check_match and process.
constexpr int EXTERNAL_REQUESTS = 0x1;
constexpr int EXTERNAL_RESPONSES = 0x2;
constexpr int EXTERNAL_AUTHENTICATION = 0x4;

// `External::headers` bits: raw header text put in front of the body.
constexpr int EXTERNAL_HEADER_REQUEST = 0x1;
constexpr int EXTERNAL_HEADER_RESPONSE = 0x2;

// `auth_flags` bit: an authenticator has decided this connection.
constexpr int AUTH_EXTERNAL_DONE = 0x1;

// Seconds a parser runs when the section's time-out is 0.
constexpr int EXTERNAL_DEFAULT_TIMEOUT = 30;

// One entry of "rule".
struct External : RuleHead {
    explicit External(const Item &item);
    std::string command;
    bool tempfile = false;
    int stages = 0;  // EXTERNAL_REQUESTS | EXTERNAL_RESPONSES | EXTERNAL_AUTHENTICATION
    bool authenticator = false;
    int headers = 0;  // EXTERNAL_HEADER_*
};

// One configuration of the section, kept by a run for as long as its parsers
// take, without the section lock.
struct ExternalRules {
    bool enabled = false;
    int timeout = EXTERNAL_DEFAULT_TIMEOUT;
    std::vector<External> entries;
};

class ExternalSection : public Section {
  public:
    // Reads the schema and registers external_reqmod (STAGE_REQMOD),
    // external_respmod (STAGE_RESPMOD), external_auth (STAGE_AUTH) and
    // external_buffcheck (STAGE_BUFFCHECK).
    ExternalSection();
    void update() override;

    // True when some entry would run for the request in `mode`
    // (EXTERNAL_* bits): the section enabled, no "e" bypass, an enabled entry
    // with a command whose profiles fit and whose stages meet `mode`.
    bool check_match(CONNECTION_T *connection, int mode);
    // Runs every entry that applies in `mode` on `body` (may be null), in
    // order; what a parser answers may replace the request, the response or
    // the body, set the user and add profiles.
    void process(CONNECTION_T *connection, Filebuf *body, int mode);

  private:
    // The rules, or null when the section is off for this request.
    std::shared_ptr<const ExternalRules> snapshot(const CONNECTION_T *connection) const;

    std::shared_ptr<const ExternalRules>
        rules;  // replaced by update(); guarded by the section lock
};

// Runs the parser `command` for the connection with `input`: the request's
// template variables are its environment; with `tempfile` the input goes in
// a temporary file of the general section's "tempdir". At most `limit`
// bytes of output are taken. A run that did not complete is logged here.
ProgramResult external_exec(CONNECTION_T *connection, const std::string &command,
                            std::string_view input, bool tempfile, int timeout, size_t limit);

// STAGE_REQMOD: runs the request parsers; 1 when one answered the client
// (the connection now has a response).
int external_reqmod(CONNECTION_T *connection, Filebuf *body);
// STAGE_RESPMOD: runs the response parsers; returns 1.
int external_respmod(CONNECTION_T *connection, Filebuf *body);
// STAGE_AUTH: runs the authentication parsers; Answered when one answered.
Verdict external_auth(CONNECTION_T *connection, Filebuf *body);
// STAGE_BUFFCHECK: 1 when a response parser applies (the body is buffered
// for it).
int external_buffcheck(CONNECTION_T *connection, Filebuf *unused);

extern ExternalSection *external_section;
