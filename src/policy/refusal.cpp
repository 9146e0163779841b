// The table of refusals and the one path that answers them (http/refusal.h).
#include "http/refusal.h"

#include "cache/cache.h"
#include "cache/header_t.h"
#include "http/cache_fill.h"
#include "http/connection_t.h"
#include "log/logentry.h"
#include "policy/policy_hooks.h"

namespace {

constexpr int DENIED = CACHECODE_TCP_DENIED;
constexpr int FAILED = CACHECODE_TCP_CONNECTION_FAILED;
constexpr int AS_PAGE = -1;
constexpr const char *DETAIL = REFUSAL_DETAIL;

using R = Refusal;

// clang-format off
constexpr RefusalEntry REFUSALS[] = {
//   refusal                name                  page            page  erase  FILTER                   REASON                          log filter                log reason                    log  cache    own    closes
    {R::BadRequest,         "bad-request",        "badrequest",   400, false, "",                      DETAIL,                         "security-restrictions",  DETAIL,                       400, DENIED,  true,  true},
    {R::UrlTooLong,         "url-too-long",       "badrequest",   414, false, "",                      DETAIL,                         "security-restrictions",  DETAIL,                       414, DENIED,  true,  true},
    {R::HeaderTimeout,      "header-timeout",     nullptr,        0,   false, nullptr,                 nullptr,                        "security-restrictions",  DETAIL,                       0,   DENIED,  true,  true},
    {R::InvalidHeaders,     "invalid-headers",    nullptr,        400, false, nullptr,                 nullptr,                        "security-restrictions",  "invalid headers",            400, DENIED,  true,  true},
    {R::InvalidUrlCommand,  "invalid-url-command", nullptr,       400, false, nullptr,                 nullptr,                        "security-restrictions",  "invalid url command",        400, DENIED,  true,  false},
    {R::IncompleteBody,     "incomplete-body",    nullptr,        400, false, nullptr,                 nullptr,                        "security-restrictions",  "incomplete body",            0,   DENIED,  true,  true},
    {R::UploadLimit,        "upload-limit",       "uploadlimit",  200, false, "Upload Limits",         DETAIL,                         "limit_section",          DETAIL,                       403, DENIED,  true,  true},
    {R::ConnectMethod,      "connect-method",     "noaccess",     200, false, "Security",              "CONNECT Method",               "security",               "CONNECT Method",             403, DENIED,  true,  true},
    {R::ConnectPort,        "connect-port",       "noaccess",     404, false, "security-restrictions", DETAIL,                         "security-restrictions",  DETAIL,                       403, DENIED,  true,  true},
    {R::FormNotAllowed,     "form-not-allowed",   "noaccess",     200, false, "Security",              DETAIL,                         "security",               DETAIL,                       403, DENIED,  true,  true},
    {R::MalformedRequest,   "malformed-request",  "nofile",       404, false, "Security",              "malformatted request",         "security",               "malformatted request",       403, DENIED,  true,  true},
    {R::RequestLoops,       "request-loops",      "nofile",       200, false, "security-restrictions", DETAIL,                         "security-restrictions",  DETAIL,                       405, DENIED,  true,  true},
    {R::BadProtocol,        "bad-protocol",       "badprotocol",  200, false, "Security",              "URL Filtering Policy",         "security",               "bad protocol",               403, DENIED,  true,  true},
    {R::AccessPolicy,       "access-policy",      nullptr,        0,   false, nullptr,                 nullptr,                        "access-section",         "access policy restrictions", 403, DENIED,  true,  false},
    {R::AccessUnspecified,  "access-unspecified", nullptr,        0,   true,  "access-restrictions",   "Access Policy Denied",         "access-restrictions",    "Unspecified",                403, DENIED,  true,  false},
    {R::AccessDenied,       "access-denied",      nullptr,        0,   true,  "access-restrictions",   "Access Policy Denied",         "access-restrictions",    "Access Policy Denied",       403, DENIED,  true,  false},
    {R::ProxyAuthRequired,  "proxy-auth-required", nullptr,       0,   true,  "access-restrictions",   "Proxy Authentication Required", "access-restrictions",   "Proxy Authentication Required", 407, DENIED, true, false},
    {R::WwwAuthRequired,    "www-auth-required",  nullptr,        0,   true,  "access-restrictions",   "WWW Authentication Required",  "access-restrictions",    "WWW Authentication Required", 401, DENIED, true,  false},
    {R::CredentialLength,   "credential-length",  nullptr,        0,   true,  "access-restrictions",   "unacceptable credential length", "access-restrictions",  "unacceptable credential length", 401, DENIED, true, false},
    {R::NegativeCache,      "negative-cache",     nullptr,        0,   true,  "access-restrictions",   "negative in password cache",   "access-restrictions",    "negative in password cache", 403, DENIED,  true,  false},
    {R::InvalidLsa,         "invalid-lsa",        nullptr,        0,   true,  "access-restrictions",   "Invalid LSA Auth",             "access-restrictions",    "Invalid LSA Auth",           403, DENIED,  true,  false},
    {R::InvalidLdap,        "invalid-ldap",       nullptr,        0,   true,  "access-restrictions",   "Invalid LDAP Auth",            "access-restrictions",    "Invalid LDAP Auth",          403, DENIED,  true,  false},
    {R::InvalidSso,         "invalid-sso",        nullptr,        0,   true,  "access-restrictions",   "Invalid SSO Auth",             "access-restrictions",    "Invalid SSO Auth",           403, DENIED,  true,  false},
    {R::UrlFilter,          "url-filter",         DETAIL,         200, true,  "URL Filter",            nullptr,                        "url-filter",             "-",                          403, DENIED,  true,  false},
    {R::DnsBlacklist,       "dns-blacklist",      DETAIL,         200, true,  "DNS BlackList",         nullptr,                        "DNSBL",                  nullptr,                      403, DENIED,  true,  false},
    {R::UrlBlacklist,       "url-blacklist",      DETAIL,         200, false, "URL BlackList",         nullptr,                        "urlbl",                  nullptr,                      403, DENIED,  true,  false},
    {R::ConnectFailed,      "connect-failed",     DETAIL,         503, true,  nullptr,                 nullptr,                        nullptr,                  nullptr,                      503, FAILED,  true,  false},
    {R::NoAnswer,           "no-answer",          "noconnect",    503, false, nullptr,                 nullptr,                        nullptr,                  nullptr,                      503, FAILED,  false, false},
    {R::RetryFailed,        "retry-failed",       DETAIL,         503, false, nullptr,                 nullptr,                        nullptr,                  nullptr,                      503, FAILED,  false, false},
    {R::BadResponse,        "bad-response",       "badresponse",  500, false, nullptr,                 nullptr,                        nullptr,                  nullptr,                      500, AS_PAGE, false, false},
    {R::IncompleteResponse, "incomplete-response", "badresponse", 502, false, nullptr,                 nullptr,                        nullptr,                  nullptr,                      502, AS_PAGE, false, true},
    {R::IncompleteUpload,   "incomplete-upload",  "badrequest",   400, false, nullptr,                 nullptr,                        nullptr,                  nullptr,                      400, AS_PAGE, false, true},
    {R::DownloadLimit,      "download-limit",     "downloadlimit", 200, false, "Download Limits",      DETAIL,                         "limit_section",          DETAIL,                       403, DENIED,  true,  true},
    {R::NotImplemented,     "not-implemented",    "badrequest",   501, false, "",                      "method not implemented",       nullptr,                  nullptr,                      501, AS_PAGE, true,  false},
    {R::MimeFilter,         "mime-filter",        DETAIL,         200, false, "MiMe Filter",           nullptr,                        "mime-filter",            nullptr,                      403, DENIED,  true,  false},
    {R::KeywordFilter,      "keyword-filter",     DETAIL,         200, false, "KeyWord Filter",        nullptr,                        "keyword-filter",         nullptr,                      403, DENIED,  true,  false},
    {R::TimeLimit,          "time-limit",         DETAIL,         200, true,  "User Limits",           "Time Limits",                  "limit-section",          "time limit restrictions",    403, DENIED,  true,  false},
    {R::RequestLimit,       "request-limit",      DETAIL,         200, true,  "User Limits",           "Max Requests",                 "limit-section",          "max-requests restrictions",  403, DENIED,  true,  false},
    {R::NoInterface,        "no-interface",       "noaccess",     200, false, "Security",              "web interface",                "security",               "web interface",              403, DENIED,  true,  false},
};
// clang-format on

static_assert(sizeof(REFUSALS) / sizeof(REFUSALS[0]) == REFUSAL_COUNT, "one row per Refusal");

constexpr bool in_enum_order() {
    for (int i = 0; i < REFUSAL_COUNT; i++)
        if (static_cast<int>(REFUSALS[i].refusal) != i) return false;
    return true;
}
static_assert(in_enum_order(), "REFUSALS rows are in Refusal order");

const char *column(const char *text, const std::string &detail) {
    return text == DETAIL ? detail.c_str() : text;
}

// The status the page goes out with. A client reads any success answer to
// CONNECT as an open tunnel: a refused CONNECT gets an error status, the
// refusal's own when the page would say success.
int page_status(const CONNECTION_T *connection, const RefusalEntry &entry) {
    const HEADER *request = connection->req.request.get();
    if (!request || request->type != HEADER_CONNECT || entry.page_status >= 400)
        return entry.page_status;
    return entry.log_status >= 400 ? entry.log_status : 403;
}

}  // namespace

const RefusalEntry &policy::refusal_entry(Refusal refusal) {
    return REFUSALS[static_cast<int>(refusal)];
}

void policy::refuse(CONNECTION_T *connection, Refusal refusal, const std::string &detail) {
    // An origin that cannot be reached or does not answer: a stale copy
    // the request found may answer in its place.
    bool unreachable = refusal == Refusal::ConnectFailed || refusal == Refusal::NoAnswer ||
                       refusal == Refusal::RetryFailed || refusal == Refusal::BadResponse;
    if (unreachable && cache_answer_stale(connection, CacheSection::StaleUse::Unreachable)) return;
    const RefusalEntry &entry = policy::refusal_entry(refusal);
    // Before the page: the page's header says that the connection closes.
    if (entry.closes) connection->keepalive_client = 0;
    LogEntry &log = connection->log;
    log.size = 0;
    auto &variables = connection->req.variables;
    if (entry.erase_variables) {
        variables.erase("FILTER");
        variables.erase("REASON");
    }
    if (entry.filter) variables["FILTER"] = column(entry.filter, detail);
    if (entry.reason) variables["REASON"] = column(entry.reason, detail);
    // The page fills the record as sent; the refusal is logged over it.
    if (entry.page)
        policy::template_send(column(entry.page, detail), connection,
                              page_status(connection, entry));
    if (entry.cache_code >= 0) log.cache_code = entry.cache_code;
    if (entry.own_peer) {
        log.peer_code = PEERCODE_DIRECT;
        log.peer = LOG_PEER_SELF;
    }
    if (entry.log_filter) log.filter = column(entry.log_filter, detail);
    if (entry.log_reason) log.reason = column(entry.log_reason, detail);
    log.status = entry.log_status;
}
