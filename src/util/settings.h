// Process-wide settings from the command line. Written only during start-up,
// before any other thread runs, and read without locking afterwards.
#pragma once

#include <string>

extern std::string configfile;   // -c
extern std::string sectionfile;  // -s
extern std::string logfile;      // -l
extern std::string slogfile;     // -a
extern std::string elogfile;     // -e
extern std::string plogfile;     // -r
extern std::string jlogfile;     // -A
extern std::string feedfile;     // category feed beside the access log (-a)
extern std::string proxyhost;    // -H
extern std::string listenip;     // -L
extern int listenport;
extern std::string masterhost;  // -M
extern int masterport;
extern int slave;
extern std::string syncsections;    // -S
extern std::string nosyncsections;  // -E
extern int syncinterval;            // -I
extern std::string syncloginfile;   // -W: the file holding user:password
// The master's web-interface login read from that file at start; never
// logged or shown.
extern std::string syncuser, syncpassword;
extern std::string moduledir;   // -m
extern std::string pidfile;     // -p
extern std::string username;    // -u
extern std::string group;       // -g
extern std::string pamfile;     // -x
extern int password_cachesize;  // -P
extern int password_cachexpire;
extern int authflag;
extern int MAXTHREADS;    // -t
extern size_t opt_stack;  // -z
extern size_t max_opt_stack;
// The powers of two -z accepts: the smallest fiber stack that serves every
// kind of request (the sanitizers' frames are larger), and a largest that
// the address space holds for many fibers.
#if defined(__SANITIZE_ADDRESS__)
constexpr int STACK_POWER_MIN = 18;
#else
constexpr int STACK_POWER_MIN = 16;
#endif
constexpr int STACK_POWER_MAX = 30;
extern int CLIENT_POOL_TIMEOUT;  // -C
extern int SND_BUF;              // -b
extern int RCV_BUF;
extern int BLOCKSIZE;
extern int TCP_KEEPIDLE_TIME;  // -k
extern int TCP_KEEPINTVL_TIME;
extern int TCP_KEEPCNT_COUNTS;
extern int overload_factor;       // -o
extern long long LOG_SIZE_LIMIT;  // -J
extern int PROCESS_OLD_LOGS;      // -j
extern std::string krbSrvPrinc;   // -K
extern int loglevel;              // -d
extern int daemonize;             // -f clears it

// Limits and defaults that the help text shows.
constexpr int MAXTHREADS_LIMIT = 16384;
constexpr int DEFAULT_LOGLEVEL = 134217727;
constexpr const char *DEFAULT_PAMFILE = "quillvane";
constexpr int DEFAULT_PASSWORD_CACHESIZE = 8111;
constexpr int DEFAULT_PASSWORD_CACHEXPIRE = 600;
constexpr long long DEFAULT_LOG_SIZE_LIMIT = 52428800;
// Suffix of the category feed file next to the access log.
constexpr const char *FEEDFILE_SUFFIX = ".vmfeed";

// Product name and version texts.
constexpr const char *PRODUCT_NAME = "Quillvane";
constexpr const char *PRODUCT_EDITION = "filtering and caching forward proxy";
constexpr const char *VERSION_TEXT = QV_VERSION_TEXT;
constexpr int BUILD_NUMBER = QV_BUILD_NUMBER;

// Restores every setting to its default (start-up and tests).
void settings_reset();
