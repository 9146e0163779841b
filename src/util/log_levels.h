// Diagnostic log levels: one category bit, optionally combined with the
// warning, error and debug markers. One list serves putlog's words and the -d
// help text.
#pragma once

// X(constant, bit, name in the -d help text (empty: not listed), word written)
#define QV_LOG_LEVELS(X)                                              \
    X(LOG_REQUESTS, 0x1, "requests", "request: ")                     \
    X(LOG_NETWORK, 0x2, "network", "network: ")                       \
    X(LOG_URLFILTER, 0x4, "url filtering", "url filter: ")            \
    X(LOG_HEADERFILTER, 0x8, "header filtering", "header: ")          \
    X(LOG_MIMEFILTER, 0x10, "mime filtering", "mime filter: ")        \
    X(LOG_COOKIEFILTER, 0x20, "cookie filtering", "cookie filter: ")  \
    X(LOG_REDIRECT, 0x40, "redirections", "redirect: ")               \
    X(LOG_TEMPLATES, 0x80, "templates", "template: ")                 \
    X(LOG_KEYWORDS, 0x100, "keyword filtering", "keyword filter: ")   \
    X(LOG_REWRITE, 0x200, "rewriting", "rewriting: ")                 \
    X(LOG_LIMITS, 0x400, "limits", "limits: ")                        \
    X(LOG_CACHE, 0x800, "caching", "cache: ")                         \
    X(LOG_PREFETCH, 0x1000, "prefetching", "prefetch: ")              \
    X(LOG_ICP, 0x2000, "ICP", "ICP: ")                                \
    X(LOG_FORWARD, 0x4000, "forwarding", "forwarding: ")              \
    X(LOG_SYNC, 0x8000, "config syncronization", "sync: ")            \
    X(LOG_ANTIVIRUS, 0x10000, "antivirus", "antivirus: ")             \
    X(LOG_EXTERNAL, 0x20000, "external parsers", "external: ")        \
    X(LOG_ICAP, 0x40000, "ICAP", "ICAP: ")                            \
    X(LOG_DNSBL, 0x80000, "DNS blacklist", "dnsbl: ")                 \
    X(LOG_URLBLACKLIST, 0x100000, "URL blacklist", "URL blacklist: ") \
    X(LOG_URLCOMMAND, 0x200000, "URL commands", "URL command: ")      \
    X(LOG_MODULES, 0x400000, "modules", "module: ")                   \
    X(LOG_SECURITY, 0x800000, "security", "security: ")               \
    X(LOG_WARNINGS, 0x1000000, "warnings", "warn: ")                  \
    X(LOG_ERRORS, 0x2000000, "errors", "error: ")                     \
    X(LOG_PROFILES, 0x4000000, "profiles", "profiles: ")              \
    X(LOG_DEBUGGING, 0x8000000, "debug", "debug: ")                   \
    X(LOG_VERIFY, 0x10000000, "", "verify: ")

enum LogLevel : int {
#define QV_LOG_ENUM(name, bit, help, word) name = bit,
    QV_LOG_LEVELS(QV_LOG_ENUM)
#undef QV_LOG_ENUM
};

// Marker bits: they add a word but are not categories.
constexpr int LOG_MARKERS = LOG_WARNINGS | LOG_ERRORS | LOG_DEBUGGING;
