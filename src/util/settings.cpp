#include "util/settings.h"

#include <filesystem>
#include <system_error>

std::string configfile, sectionfile, logfile, slogfile, elogfile, plogfile, jlogfile, feedfile;
std::string proxyhost, listenip, masterhost, syncsections, nosyncsections;
std::string syncloginfile, syncuser, syncpassword;
std::string moduledir, pidfile, username, group, pamfile, krbSrvPrinc;
int listenport, masterport, slave, syncinterval;
int password_cachesize, password_cachexpire, authflag;
int MAXTHREADS;
size_t opt_stack, max_opt_stack;
int CLIENT_POOL_TIMEOUT;
int SND_BUF, RCV_BUF, BLOCKSIZE;
int TCP_KEEPIDLE_TIME, TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS;
int overload_factor;
long long LOG_SIZE_LIMIT;
int PROCESS_OLD_LOGS;
int loglevel;
int daemonize;

namespace {

// The module directory when -m is not given: beside the program, where the
// build tree and an installation keep the modules (<prefix>/bin/quillvane,
// <prefix>/lib/quillvane/modules/), wherever either lies.
std::string default_moduledir() {
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "/opt/quillvane/modules/";
    return (program.parent_path() / QV_MODULE_DIR_FROM_BIN).lexically_normal().string();
}

}  // namespace

void settings_reset() {
    configfile.clear();
    sectionfile.clear();
    logfile.clear();
    slogfile.clear();
    elogfile.clear();
    jlogfile.clear();
    plogfile = "/opt/quillvane/quillvane/logs/performance/performance.log";
    feedfile.clear();
    proxyhost.clear();
    listenip.clear();
    listenport = 0;
    masterhost.clear();
    masterport = 0;
    slave = 0;
    syncsections.clear();
    nosyncsections.clear();
    syncinterval = 60;
    syncloginfile.clear();
    syncuser.clear();
    syncpassword.clear();
    moduledir = default_moduledir();
    pidfile.clear();
    username.clear();
    group.clear();
    pamfile = DEFAULT_PAMFILE;
    password_cachesize = DEFAULT_PASSWORD_CACHESIZE;
    password_cachexpire = DEFAULT_PASSWORD_CACHEXPIRE;
    authflag = 0;
    MAXTHREADS = MAXTHREADS_LIMIT;
    opt_stack = max_opt_stack = 1048576;
    CLIENT_POOL_TIMEOUT = 1;
    // Socket buffers keep the kernel's sizes and its automatic tuning unless
    // -b asks for others: fixed 8 KiB buffers held loopback and LAN transfers
    // to a few hundred segments per second.
    SND_BUF = RCV_BUF = 0;
    BLOCKSIZE = 8192;
    TCP_KEEPIDLE_TIME = 900;
    TCP_KEEPINTVL_TIME = 75;
    TCP_KEEPCNT_COUNTS = 9;
    overload_factor = 1;
    LOG_SIZE_LIMIT = DEFAULT_LOG_SIZE_LIMIT;
    PROCESS_OLD_LOGS = 0;
    krbSrvPrinc.clear();
    loglevel = DEFAULT_LOGLEVEL;
    daemonize = 1;
}

namespace {
// Settings hold their defaults before main runs, so tests that never parse a
// command line see the same values as the program.
struct SettingsDefaults {
    SettingsDefaults() { settings_reset(); }
} settings_defaults;
}  // namespace
