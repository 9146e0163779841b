// The "clamav" section: response bodies streamed to clamd (INSTREAM) over
// session connections kept in a pool, and infected responses replaced with a
// template page. The daemon's address is a setting: a host and port, or a
// Unix socket path beginning with "/".
#pragma once

#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/rule_head.h"
#include "config/section.h"
#include "http/verdict.h"
#include "scan/scanner.h"

struct CONNECTION_T;
class Filebuf;
class Socket;

// One entry of "rule".
struct ClamAV : RuleHead {
    explicit ClamAV(const Item &item);
    std::string template_name;
};

// One configuration of the section; a scan keeps it while it talks to the
// daemon, without the section lock.
struct ClamAVRules {
    bool enabled = false;
    std::string host;
    int port = 0;
    std::string template_name;
    std::vector<ClamAV> entries;
};

// Idle clamd session connections, oldest first.
class ClamavPool {
  public:
    // The oldest idle connection, or null.
    std::unique_ptr<Socket> Find();
    // Keeps a connection that finished a scan; at most MAXTHREADS/10 are
    // kept (no cap when that is 0): the oldest goes first.
    void Add(std::unique_ptr<Socket> socket);
    // Closes every connection (`all`), or those idle for 60 seconds or more.
    void Clean(bool all);
    size_t size();

  private:
    struct Idle {
        std::unique_ptr<Socket> socket;
        time_t added;
    };
    std::mutex mutex;
    std::deque<Idle> idle;  // guarded by mutex
};

class ClamAVSection : public Section {
  public:
    // Reads the schema and registers clamav_respcheck (STAGE_RESPCHECK) and
    // clamav_buffcheck (STAGE_BUFFCHECK).
    ClamAVSection();
    // Rebuilds the rules and empties the pool (the address may have changed).
    void update() override;

    // True when the response body must be buffered to be scanned.
    bool check_match(CONNECTION_T *connection);
    // Scans the body; Answered when the response was replaced by the virus
    // page.
    Verdict check_and_block(CONNECTION_T *connection, Filebuf *body);
    // Enabled, as the pool's upkeep sees it.
    bool enabled_now() const;

    // One scan of `body` on the daemon at host:port: Clean, Virus (with the
    // daemon's verdict text in `virus`) or Failed (logged). A pooled session
    // that fails is retried once on a fresh connection.
    static ScanResult scan(const std::string &host, int port, const Filebuf &body,
                           std::string &virus);

  private:
    // The rule that applies to the request and the settings it runs with.
    std::shared_ptr<const ClamAVRules> rules_for(CONNECTION_T *connection,
                                                 const ClamAV **entry) const;

    std::shared_ptr<const ClamAVRules> rules;  // replaced by update(); guarded by the section lock
};

// Reads a session answer ("<id>: stream: <verdict>"): Clean only for the
// verdict "OK", Virus for "<name> FOUND" (the whole text in `virus`), Failed
// for everything else (an "ERROR" answer, a line that is no answer).
ScanResult clamd_verdict(const std::string &line, std::string &virus);

// A session connection to clamd (IDSESSION sent), or null (logged).
std::unique_ptr<Socket> new_clam_socket(const std::string &host, int port);

// STAGE_RESPCHECK: Answered when the response was replaced by the virus
// page.
Verdict clamav_respcheck(CONNECTION_T *connection, Filebuf *body);
// STAGE_BUFFCHECK: 1 when the body must be buffered for the scan.
int clamav_buffcheck(CONNECTION_T *connection, Filebuf *body);
// Timer (every 60 seconds): ages the pool, or empties it while the section
// is disabled.
void clamav_pool_cleanup(void *unused);

extern ClamAVSection *clamav_section;
extern ClamavPool clamavpool;
