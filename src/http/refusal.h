// The proxy's own answers that refuse or fail a request, as one table: for
// each refusal the template page, the status the page goes out with, the
// FILTER and REASON page variables, what the access-log record says (filter,
// reason, status, cache code) and whether the client connection closes.
// `refuse()` is the one path that fills the record of such an answer.
//
// Declared here, below every floor that refuses (http, auth, policy, main);
// defined with the templates (policy/refusal.cpp), which send the pages, and
// called through the hook table of http/policy_hooks.h.
#pragma once

#include <string>

struct CONNECTION_T;

enum class Refusal {
    // Reading the request (pipeline).
    BadRequest,         // unreadable header; detail: the reason
    UrlTooLong,         // unreadable header, URL too long; detail: the reason
    HeaderTimeout,      // no header within the time-out; detail: the reason
    InvalidHeaders,     // the request-header stage left nothing usable
    InvalidUrlCommand,  // URL commands that cannot be read
    IncompleteBody,     // a buffered request body that did not arrive whole
    UploadLimit,        // body above the upload limit; detail: the limit
    // Admission by form (pipeline).
    ConnectMethod,     // CONNECT without the permission
    ConnectPort,       // CONNECT to a port the general rule refuses; detail: "CONNECT:<port>"
    FormNotAllowed,    // absolute or origin form without the permission; detail:
                       // "Proxy"/"Transparent"
    MalformedRequest,  // origin form without a usable Host
    RequestLoops,      // a request for this proxy itself; detail: "request to <port>"
    BadProtocol,       // a scheme nothing handles
    // Access rules (auth).
    AccessPolicy,       // no access rule admits the connection
    AccessUnspecified,  // the access error codes 0..8, in order
    AccessDenied,
    ProxyAuthRequired,
    WwwAuthRequired,
    CredentialLength,
    NegativeCache,
    InvalidLsa,
    InvalidLdap,
    InvalidSso,
    // Request checks (policy).
    UrlFilter,     // blocked by the URL filter; detail: the page
    DnsBlacklist,  // the domain is listed in the DNS blacklist; detail: the page
    UrlBlacklist,  // listed in the URL blacklist; detail: the page (the section
                   // sets CATEGORY and the logged reason)
    // The origin (http).
    ConnectFailed,       // no connection to the origin; detail: the page (error_to_template)
    NoAnswer,            // no response header ("noconnect")
    RetryFailed,         // reconnecting for a dead pooled socket failed; detail: the page
    BadResponse,         // unparsable response header
    IncompleteResponse,  // a buffered response body that did not arrive whole
    IncompleteUpload,    // a streamed request body the client did not send whole
    DownloadLimit,       // response above the download limit; detail: the limit
    NotImplemented,      // a method the protocol gateway does not carry out
    // Response checks (policy): the section sets REASON and the logged reason.
    MimeFilter,     // refused by its content type; detail: the page
    KeywordFilter,  // the body's keyword score reached the threshold; detail: the page
    // Transfer limits (policy): the caller sets LIMIT_TYPE.
    TimeLimit,     // a time-limit entry applies; detail: the page
    RequestLimit,  // the entry's request count is used up; detail: the page
    // The web interface (web).
    NoInterface,  // the interface refused: no permission, or a path form for another host
};
constexpr int REFUSAL_COUNT = static_cast<int>(Refusal::NoInterface) + 1;

// A text column whose value is the `detail` argument of refuse().
inline constexpr const char REFUSAL_DETAIL[] = "<detail>";

struct RefusalEntry {
    Refusal refusal;         // the row's own key (the table is in enum order)
    const char *name;        // for logs and tests
    const char *page;        // template page; null: none; REFUSAL_DETAIL: the detail names it
    int page_status;         // status the page goes out with (a template entry's code wins)
    bool erase_variables;    // FILTER and REASON removed before the two below
    const char *filter;      // FILTER variable; null: not set
    const char *reason;      // REASON variable; null: not set
    const char *log_filter;  // logged filter; null: left as it is
    const char *log_reason;  // logged reason; null: left as it is
    int log_status;          // logged status (0: the request is not logged)
    int cache_code;          // logged cache code; -1: as the page left it
    bool own_peer;           // peer logged as this proxy (PEERCODE_DIRECT, LOG_PEER_SELF)
    bool closes;             // the client connection ends after the answer
};

// The table's row for `refusal`.
const RefusalEntry &refusal_entry(Refusal refusal);

// Refuses the request as the table says: closes (before the page, so that
// it says so), sets the page variables, sends the page, fills the access-log
// record (size 0 unless the page gave one). `detail` fills the columns marked
// REFUSAL_DETAIL.
void refuse(CONNECTION_T *connection, Refusal refusal, const std::string &detail = {});

// Sends the template page `name` with HTTP status `code` (policy/templates.cpp);
// when nothing could be sent, the client connection is marked to close.
void template_send(const std::string &name, CONNECTION_T *connection, int code);

// Answers with the configured template page named after the origin's status
// code ("404"), sent with that code, in place of the origin's answer
// (policy/templates.cpp). Returns true when the page went out; false when no
// such page is configured for the request, and the origin's answer goes on.
bool code_template_send(CONNECTION_T *connection, int code);

// Gives the request its profiles again once the response header is known, so
// that rules on the MIME type and the response headers apply, and takes the
// general rule that then fits (policy/profiles.cpp).
void profiles_update_response(CONNECTION_T *connection);
