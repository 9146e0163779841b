// The "icap" section, a loadable module: requests (REQMOD) and responses
// (RESPMOD) handed to ICAP servers (RFC 3507), and what they answer applied:
// a replaced request, a replaced response (a block page) or "no
// modification" (204). Bodies go with a preview when the server's OPTIONS
// answer gives one, so that a server answering 204 after the preview is not
// sent the rest. ICAP connections are kept in the server pool under "icap".
//
// Every failure (server down, garbage, 4xx/5xx, an unsupported
// encapsulation) leaves the content untouched, with a log line. No lock is
// held while a server is talking: an exchange works on a snapshot of the
// entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/rule_head.h"
#include "config/section.h"

struct CONNECTION_T;
class Filebuf;
class Socket;

// Preview sizes: learnt from OPTIONS, or one of these.
constexpr uint64_t ICAP_PREVIEW_UNKNOWN = UINT64_MAX;  // the query failed or gave none
constexpr int ICAP_REQMOD = 0x1;
constexpr int ICAP_RESPMOD = 0x2;
// Seconds one exchange with an ICAP server may wait in all.
constexpr int ICAP_ANSWER_TIMEOUT = 60;
// Seconds an OPTIONS answer may take.
constexpr int ICAP_OPTIONS_TIMEOUT = 6;
// Seconds before a failed OPTIONS query is tried again.
constexpr time_t ICAP_OPTIONS_RETRY = 30;

// One "server" entry.
struct ICAP : RuleHead {
    explicit ICAP(const Item &item);
    std::string host, service;
    int port = 0;
    int mode = 0;  // ICAP_MODE_* bits
    bool usable() const { return enabled && !host.empty() && !service.empty(); }
};

// What the server's OPTIONS answer gave, kept until the configuration
// changes or its Options-TTL runs out.
struct ICAPOptions {
    std::atomic<uint64_t> preview{ICAP_PREVIEW_UNKNOWN};
    std::atomic<time_t> valid_until{0};  // 0: never queried
};

struct ICAPRules {
    bool enabled = false;
    std::vector<ICAP> entries;
    // One per entry and mode (index 2 * entry + (mode == RESPMOD)).
    std::unique_ptr<ICAPOptions[]> options;
};

// What the servers made of a request or response.
struct ICAPResult {
    std::string virus;     // the finding an answer of status 200 names (marked); empty: none
    bool applied = false;  // the answer's new request or response was taken
};

// The offsets of an Encapsulated value; -1 when absent.
struct Encapsulation {
    int req_hdr = -1, res_hdr = -1, req_body = -1, res_body = -1, null_body = -1;
};

class ICAPSection : public Section {
  public:
    ICAPSection();
    void update() override;

    // True when some usable entry has the mode bit and fits the request.
    bool check_match(CONNECTION_T *connection, int mode);
    // Hands the request (mode 1) or response (mode 2) with `body` to the
    // fitting servers in turn until one answers with status 200: the
    // transaction is then marked with what it names and what it sent in
    // place of the message is applied (`result`), and the result is true.
    bool process(CONNECTION_T *connection, Filebuf *body, int mode, ICAPResult &result);

    static Encapsulation encapsulation_parse(std::string_view text);

  private:
    std::shared_ptr<const ICAPRules> snapshot(CONNECTION_T *connection) const;
    std::shared_ptr<const ICAPRules> rules;  // replaced by update(); guarded by the section lock
};

// The preview size the server offers for `mode` (OPTIONS query), or
// ICAP_PREVIEW_UNKNOWN.
uint64_t get_max_preview(int mode, const std::string &host, const std::string &service, int port,
                         time_t *ttl);

// Stage functions. icap_reqmod (STAGE_REQMOD) returns 1 when the server
// answered the request with a response, which the pipeline sends instead of
// fetching. icap_respmod (STAGE_RESPMOD, after the rewrite rules) applies
// what the server sent in place of the response; when the server names a
// virus without sending a page, it answers with the "virus" page itself and
// drops the response, which tells the pipeline that the client has its
// answer.
int icap_reqmod(CONNECTION_T *connection, Filebuf *body);
int icap_respmod(CONNECTION_T *connection, Filebuf *body);
int icap_buffcheck(CONNECTION_T *connection, Filebuf *body);

extern ICAPSection *icap_section;

extern "C" bool icap_load();
extern "C" bool icap_loop_safe();
