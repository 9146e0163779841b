#include "main/startup.h"

#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml2.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "auth/access.h"
#include "auth/dn_cache.h"
#include "auth/kerberos.h"
#include "auth/ldap_profile.h"
#include "auth/password_cache.h"
#include "cache/cache.h"
#include "categories/vexmarks.h"
#include "config/config_store.h"
#include "config/section.h"
#include "config/xml.h"
#include "http/cache_fill.h"
#include "http/clientpool.h"
#include "http/forward.h"
#include "http/ftp.h"
#include "http/http_header.h"
#include "http/modules.h"
#include "http/processors.h"
#include "http/protocol.h"
#include "log/accesslog.h"
#include "log/log.h"
#include "log/performance.h"
#include "log/stats.h"
#include "main/interface_sources.h"
#include "main/signals.h"
#include "main/threads.h"
#include "main/timers.h"
#include "net/global_t.h"
#include "net/network.h"
#include "net/network_section.h"
#include "net/serverpool.h"
#include "net/ssl.h"
#include "policy/cookies.h"
#include "policy/dnsbl.h"
#include "policy/general.h"
#include "policy/header_filter.h"
#include "policy/keywords.h"
#include "policy/limits.h"
#include "policy/mimefilter.h"
#include "policy/policy_hooks.h"
#include "policy/profiles.h"
#include "policy/redirect.h"
#include "policy/rewrite.h"
#include "policy/templates.h"
#include "policy/urlblacklist.h"
#include "policy/urlfilter.h"
#include "prefetch/prefetch.h"
#include "scan/clamav.h"
#include "scan/external.h"
#include "scan/fprot.h"
#include "scan/kaspersky.h"
#include "scan/scan_cache.h"
#include "scan/sophie.h"
#include "util/clock.h"
#include "util/eventloop.h"
#include "util/fatal.h"
#include "util/fiber.h"
#include "util/mem.h"
#include "util/settings.h"
#include "web/sync.h"

namespace {

// Write end of the pipe on which a daemon tells the waiting parent that
// start-up finished (a 0 byte) or failed (its exit status); -1 in the
// foreground.
int ready_fd = -1;

void report_ready(unsigned char status) {
    if (ready_fd == -1) return;
    ssize_t ignored = write(ready_fd, &status, 1);
    (void)ignored;
    close(ready_fd);
    ready_fd = -1;
}

[[noreturn]] void startup_exit(int status) {
    report_ready(static_cast<unsigned char>(status));
    exit(status);
}

// Start-up is over: a daemon lets go of the terminal's standard error (kept
// until now so that every failure to start says why) and tells the waiting
// parent to exit 0.
void startup_finished() {
    log_errors_to_stderr(false);
    if (ready_fd != -1) {
        int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd != -1) {
            dup2(null_fd, STDERR_FILENO);
            close(null_fd);
        }
    }
    report_ready(0);
}

// Splits "a:b[:c]" and stores the parts that are not empty.
void split_numbers(const char *text, std::initializer_list<int *> targets) {
    std::string value = text;
    size_t start = 0;
    for (int *target : targets) {
        size_t colon = value.find(':', start);
        std::string part = value.substr(start, colon == std::string::npos ? colon : colon - start);
        if (!part.empty()) *target = atoi(part.c_str());
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
}

}  // namespace

std::string version_line() {
    char line[256];
    snprintf(line, sizeof(line), "%s %s - VERSION - %s - BUILD - %d", PRODUCT_NAME, PRODUCT_EDITION,
             VERSION_TEXT, BUILD_NUMBER);
    return line;
}

void show_help(char **argv) {
    FILE *out = stderr;
    fprintf(out, "%s\n", version_line().c_str());
    fprintf(out, "%s, a multi-threaded %s for Linux\n", PRODUCT_NAME, PRODUCT_EDITION);
    fprintf(out, "\nUsage: %s [options]\n\n", argv[0]);
    fputs(" -c <file>            : location of config file (required)\n", out);
    fputs(" -s <file>            : location of section file (required)\n", out);
    fputs(" -l <file>            : file to log activity to (native log)\n", out);
    fputs(" -a <file>            : alternate format log file (access log)\n", out);
    fputs(" -e <file>            : alternate format log file (extended log)\n", out);
    fputs(" -A <file>            : access log as JSON lines, one object per request\n", out);
    fputs(
        " -r <file>            : performance log, a record every 2 seconds (default: "
        "/opt/quillvane/quillvane/logs/performance/performance.log; \"\" = none)\n",
        out);
    fputs(" -H <hostname>        : proxy's hostname (overrides configuration file)\n", out);
    fputs(" -L <ip:port>         : specify address and port to listen on\n", out);
    fputs(" -M <host:port>       : master host and port to syncronize configuration from\n", out);
    fputs(
        " -S <sections>        : comma separated list of sections to syncronize from master "
        "(default: all sections)\n",
        out);
    fputs(
        " -E <sections>        : comma separated list of sections to not syncronize from "
        "master (default: none)\n",
        out);
    fputs(" -I <seconds>         : time interval between syncronization attempts to master\n", out);
    fputs(
        " -W <file>            : file holding user:password of the master's web interface "
        "login (configuration sync)\n",
        out);
    fputs(
        " --check              : test the configuration file (with -M: the master's) and "
        "exit\n",
        out);
    fputs(" -m <dir>             : module directory\n", out);
    fputs(" -p <file>            : PID file\n", out);
    fputs(" -u <username>        : run as alternate user\n", out);
    fputs(" -g <groupname>       : run in alternate group\n", out);
    fprintf(out, " -x <pam>             : set the file containing PAM directives (default: %s) \n",
            DEFAULT_PAMFILE);
    fprintf(out,
            " -P <size:age>        : set the maximum size and age of the password_cache "
            "(default: %d:%d)\n",
            DEFAULT_PASSWORD_CACHESIZE, DEFAULT_PASSWORD_CACHEXPIRE);
    fprintf(out,
            " -t <max_threads>     : specify the maximum number of allowed concurrent "
            "threads (less than: %d)\n",
            MAXTHREADS_LIMIT);
    fprintf(out,
            " -z <stack_size>      : specify the base value for thread stacksize (Default of "
            "20, sets the stack size to %d; at least %d, at most %d) \n",
            1048576, STACK_POWER_MIN, STACK_POWER_MAX);
    fputs(
        " -T <thread_timeout>  : accepted so that older scripts keep working, and ignored: "
        "workers are fibers that never time out\n",
        out);
    fprintf(out,
            " -C <socket_timeout>  : specify the minimum time in seconds for a Client socket "
            "to be presumed available (default: %d)\n",
            CLIENT_POOL_TIMEOUT);
    fprintf(out,
            " -b <SND_BUF:RCV_BUF> : specify the TCP Send and Receive Buffer sizes "
            "(default: %d:%d)\n",
            SND_BUF, RCV_BUF);
    fprintf(out,
            " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP "
            "Keepalive parameters (default: %d:%d:%d)\n",
            TCP_KEEPIDLE_TIME, TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS);
    fprintf(out, " -o <overload_factor> : overload factor (default: %d)\n", 1);
    fputs(" -J <log_size_limit>  : log file size limit in bytes (default: 52428800)\n", out);
    fputs(
        " -j <process_old_logs>: specify action to take when log file size exceeds "
        "log_size_limit (default: 0)\n",
        out);
    fputs(
        " Add any of the following to specify action to take when log file size exceeds "
        "log_size_limit:\n",
        out);
    fputs(" 0 = Delete old log files\n", out);
    fputs(" 1 = Compress old log files using gzip\n", out);
    fputs(" 2 = Do nothing, leave old log files, as they are\n", out);
    fputs(" -f                   : don't daemonize (log written to stdout)\n", out);
    fputs(" -h                   : show this help, message and exit \n", out);
    fputs(" -v                   : show quillvane version, and exit \n", out);
    fprintf(out, " -d <level>           : set log level (default: %d)\n\n", loglevel);
    fputs(" Add any of the following to specify logging detail:\n", out);
#define QV_LOG_HELP(name, bit, help, word) \
    if (help[0]) fprintf(out, " %9d = %s\n", bit, help);
    QV_LOG_LEVELS(QV_LOG_HELP)
#undef QV_LOG_HELP
}

namespace {

// getopt_long's value for --check: no short option has it.
constexpr int OPTION_CHECK = 0x100;
const struct option LONG_OPTIONS[] = {{"check", no_argument, nullptr, OPTION_CHECK},
                                      {nullptr, 0, nullptr, 0}};

// Options that set one text as given.
const std::pair<int, std::string *> TEXT_OPTIONS[] = {
    {'W', &syncloginfile}, {'c', &configfile},   {'s', &sectionfile},    {'l', &logfile},
    {'a', &slogfile},      {'e', &elogfile},     {'A', &jlogfile},       {'r', &plogfile},
    {'H', &proxyhost},     {'S', &syncsections}, {'E', &nosyncsections}, {'p', &pidfile},
    {'u', &username},      {'g', &group},        {'x', &pamfile},        {'K', &krbSrvPrinc}};
// Options that set one number as atoi reads it.
const std::pair<int, int *> NUMBER_OPTIONS[] = {{'I', &syncinterval},
                                                {'C', &CLIENT_POOL_TIMEOUT},
                                                {'o', &overload_factor},
                                                {'j', &PROCESS_OLD_LOGS},
                                                {'d', &loglevel}};

bool table_option(int option, const char *value) {
    for (const auto &[letter, text] : TEXT_OPTIONS)
        if (letter == option) {
            *text = value;
            return true;
        }
    for (const auto &[letter, number] : NUMBER_OPTIONS)
        if (letter == option) {
            *number = atoi(value);
            return true;
        }
    return false;
}

// -L ip:port
bool listen_option(const char *value) {
    const char *colon = strchr(value, ':');
    if (!colon || colon - value > 15) return false;
    listenip.assign(value, colon - value);
    listenport = atoi(colon + 1);
    return true;
}

// -M host:port makes this proxy a slave; without a port it is ignored.
bool master_option(const char *value) {
    const char *colon = strchr(value, ':');
    if (!colon) return true;
    if (colon - value > 255) return false;
    masterhost.assign(value, colon - value);
    masterport = atoi(colon + 1);
    slave = 1;
    return true;
}

// -P size:age; 0:0 turns the password cache off.
bool password_cache_option(const char *value) {
    const char *colon = strchr(value, ':');
    if (!colon) return false;
    int size = atoi(value), age = atoi(colon + 1);
    if (size < 1 && age < 1) {
        if (size == 0 && age == 0) authflag = 1;
        // A cache with no room that still keeps entries makes no sense.
    } else if (size < 1 && age > 0) {
        return false;
    } else {
        password_cachesize = size;
        password_cachexpire = age;
        authflag = 0;
    }
    return true;
}

// -z power: a fiber stack too small for one request would crash on the
// first client, so it is refused here, with the reason.
bool stack_option(const char *value) {
    int power = atoi(value);
    if (power < STACK_POWER_MIN || power > STACK_POWER_MAX) {
        fprintf(stderr, "-z %s: the stack size must be 2 to the power of %d to %d\n", value,
                STACK_POWER_MIN, STACK_POWER_MAX);
        return false;
    }
    opt_stack = max_opt_stack = size_t{1} << power;
    return true;
}

// The options with rules of their own. False when the command line is
// wrong; unknown options and missing values are ignored.
bool ruled_option(int option, const char *value) {
    switch (option) {
        case 'L':
            return listen_option(value);
        case 'M':
            return master_option(value);
        case 'P':
            return password_cache_option(value);
        case 'z':
            return stack_option(value);
        case 'm':
            moduledir = value;
            if (moduledir.empty() || moduledir.back() != '/') moduledir += '/';
            return true;
        case 't':
            if (int threads = atoi(value); threads <= MAXTHREADS_LIMIT) MAXTHREADS = threads;
            return true;
        case 'b':
            split_numbers(value, {&SND_BUF, &RCV_BUF});
            if (SND_BUF > 8192 || RCV_BUF > 8192) BLOCKSIZE = std::max(SND_BUF, RCV_BUF);
            return true;
        case 'k':
            split_numbers(value, {&TCP_KEEPIDLE_TIME, &TCP_KEEPINTVL_TIME, &TCP_KEEPCNT_COUNTS});
            return true;
        case 'J':
            LOG_SIZE_LIMIT = atoll(value);
            return true;
        case 'f':
            daemonize = 0;
            return true;
        default:
            // -T: workers are fibers on the event loops; no thread waits
            // for a connection any more, so there is nothing to time out.
            return true;
    }
}

}  // namespace

OptionsResult parse_options(int argc, char **argv) {
    opterr = 0;
    optind = 1;
    int option;
    bool check = false;
    while ((option = getopt_long(
                argc, argv, "c:s:l:a:e:A:r:H:L:M:S:E:I:W:m:p:u:g:x:P:t:z:T:C:b:k:o:J:j:K:d:fvh",
                LONG_OPTIONS, nullptr)) != -1) {
        if (option == OPTION_CHECK)
            check = true;
        else if (option == 'v')
            return OptionsResult::Version;
        else if (option == 'h')
            return OptionsResult::Help;
        else if (!table_option(option, optarg) && !ruled_option(option, optarg))
            return OptionsResult::HelpError;
    }
    // The category feed lies beside the access log, whatever the order of
    // -a and -l.
    feedfile = slogfile.empty() ? "" : slogfile + FEEDFILE_SUFFIX;
    return check ? OptionsResult::Check : OptionsResult::Run;
}

unsigned long pid_check(const std::string &path) {
    if (FILE *file = fopen(path.c_str(), "re")) {
        unsigned long pid = 0;
        int matched = fscanf(file, "%lu", &pid);
        fclose(file);
        if (matched == 1 && pid > 0 && pid <= static_cast<unsigned long>(INT_MAX) &&
            static_cast<pid_t>(pid) != getpid() &&
            (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
            return pid;
    }
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd == -1) return 1;
    char text[32];
    int length = snprintf(text, sizeof(text), "%u\n", static_cast<unsigned>(getpid()));
    bool written = write(fd, text, length) == length;
    close(fd);
    return written ? 0 : 1;
}

void fix_gid() {
    if (group.empty()) {
        // Dropping to a user without -g: take that user's own group rather than
        // keeping root's.
        if (!username.empty() && getuid() == 0) {
            if (struct passwd *user = getpwnam(username.c_str())) {
                if (initgroups(username.c_str(), user->pw_gid) != 0 || setgid(user->pw_gid) != 0) {
                    perror("setgid");
                    startup_exit(1);
                }
            }
        }
        gid_t gid = getgid();
        if (struct group *entry = getgrgid(gid))
            group = entry->gr_name;
        else
            group = std::to_string(gid);
        return;
    }
    struct group *entry = getgrnam(group.c_str());
    if (!entry) {
        fputs("getgrnam: unknown group\n", stderr);
        startup_exit(1);
    }
    if (getuid() == 0) {
        int done = username.empty() ? setgroups(1, &entry->gr_gid)
                                    : initgroups(username.c_str(), entry->gr_gid);
        if (done != 0) {
            perror("setgid");
            startup_exit(1);
        }
    }
    if (setgid(entry->gr_gid) != 0) {
        perror("setgid");
        startup_exit(1);
    }
}

void fix_uid() {
    if (username.empty()) {
        uid_t uid = getuid();
        if (struct passwd *entry = getpwuid(uid))
            username = entry->pw_name;
        else
            username = std::to_string(uid);
        if (uid == 0)
            putlog(LOG_WARNINGS | LOG_SECURITY, "running as root: give -u to drop privileges");
        return;
    }
    struct passwd *entry = getpwnam(username.c_str());
    if (!entry) {
        fputs("getpwnam: unknown user\n", stderr);
        startup_exit(1);
    }
    if (setuid(entry->pw_uid) != 0) {
        perror("setuid");
        startup_exit(1);
    }
    // A process that could become root again has not dropped anything.
    if (entry->pw_uid != 0 && setuid(0) == 0) {
        fputs("setuid: root privileges could not be dropped\n", stderr);
        startup_exit(1);
    }
}

namespace {

long compute_gmtoffset() {
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    utc.tm_isdst = -1;  // let mktime apply the local daylight-saving rule
    return static_cast<long>(difftime(mktime(&utc), now));
}

void query_resource_limits() {
    static const int resources[] = {RLIMIT_AS,    RLIMIT_CORE,    RLIMIT_CPU,    RLIMIT_DATA,
                                    RLIMIT_FSIZE, RLIMIT_MEMLOCK, RLIMIT_NOFILE, RLIMIT_NPROC,
                                    RLIMIT_RSS,   RLIMIT_STACK};
    for (int resource : resources) {
        struct rlimit limit;
        if (getrlimit(resource, &limit) != 0)
            putlog(LOG_ERRORS, "[system: getrlimit:%d:%s], in %s, unable to get resource limit",
                   errno, strerror(errno), "config");
    }
}

// Loads the schema document that every section constructor reads; it lives
// for the whole process.
void load_schema() {
    sectionxml = new tinyxml2::XMLDocument;
    if (!xml_load_file(*sectionxml, sectionfile)) {
        const char *error = sectionxml->ErrorStr();
        putlog(LOG_ERRORS, "Error when parsing section.xml: %s", error);
        putlog(LOG_WARNINGS, "Please correct errors in section.xml: %s", error);
        startup_exit(1);
    }
}

}  // namespace

namespace {

// A worker that keeps its loop's thread this long without waiting is
// reported. Sanitizer builds run several times slower: their threshold stands
// for the same work as 50 ms of a release build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kStallThreshold = std::chrono::milliseconds(200);
#else
constexpr auto kStallThreshold = std::chrono::milliseconds(50);
#endif

}  // namespace

namespace {

// The process-wide record and what hangs on it, before any section.
void shared_objects_create() {
    threads_init();
    // Before the sections, so that everything they start can report.
    performance_log = new PerformanceLog;
    performance_set_slot_counter([] {
        thread_repo_t report;
        thread_report(&report);
        return ThreadSlotCounts{
            static_cast<unsigned>(report.unused), static_cast<unsigned>(report.client),
            static_cast<unsigned>(report.waiting), static_cast<unsigned>(report.special),
            static_cast<unsigned>(report.prefetch)};
    });
    global = new GLOBAL_T;
    globalstats_init();
    global->logbuffer = new LOGBUFFER(1000);
    log_ring_set(global->logbuffer);
    gmtoffset = compute_gmtoffset();

    ssl_init();

    global->dnscache = new DNS_CACHE;
    password_cache_init();
    dn_cache = new DnCache;
    global->serverpool = new ServerPool;
    global->clientpool = new ClientPool(process_new, thread_let_go);
    global->timers = timers_init().release();
}

// The schema, then the sections in the fixed order (each constructor reads
// its schema and registers its stage functions), then the modules' sections.
void sections_create() {
    load_schema();
    access_section = new AccessSection;
    filter_section = new FilterSection;
    general_section = new GeneralSection;
    dnsbl_section = new DnsblSection;
    network_section = new NetworkSection;
    header_section = new HeaderSection;
    template_section = new TemplateSection;
    cookie_section = new CookieSection;
    ldap_section = new LdapSection;
    rewrite_section = new RewriteSection;
    profile_section = new ProfileSection;
    mime_section = new MimeSection;
    redirect_section = new RedirectSection;
    keyword_section = new KeywordSection;
    limit_section = new LimitSection;
    forward_section = new ForwardSection;
    ftp_section = new FtpSection;
    clamav_section = new ClamAVSection;
    fprot_section = new FProtSection;
    kaspersky_section = new KasperskySection;
    sophie_section = new SophieSection;
    external_section = new ExternalSection;
    urlbl_section = new URLBLSection;
    vexmarks_section = new VEXMARKS_Section;
    cache_needs_scan = scan_cached_copy;
    forward_hostname = [] { return general_section->hostname_get(); };
    cache_header_parser = http_header_parse_response;
    cache_section = new CacheSection;
    prefetch_section = new PrefetchSection;
    body_reader_factory = prefetch_body_reader;
    modules_load();
}

// The synchronisation timer only starts an attempt: it runs as a fiber on
// loop 0, whose fetch waits there like a request's, and it leaves the
// document's test, load and save to the offload pool. So the one-second
// timers never wait for it.
void sync_timer(void *) {
    EventLoop *loop = loop_at(0);
    if (!loop) return;
    loop->post([] {
        if (!EventLoop::current()->spawn([] { config_sync(nullptr); }))
            putlog(LOG_ERRORS | LOG_SYNC, "cannot start a synchronisation with %s:%d",
                   masterhost.c_str(), masterport);
    });
}

}  // namespace

// Kerberos acceptor credentials, when a service principal was given or the
// access section offers NTLM and Negotiate; a proxy without either never
// looks its host name up for them.
static void kerberos_setup() {
    if (krbSrvPrinc.empty() && !(access_section && access_section->is_ntlm_enabled())) return;
    if (setup_gss_service_name() != 0)
        putlog(LOG_ERRORS | LOG_SECURITY, "GSS_API: Acquire Credentials failed");
}

void config() {
    interface_sources_register();
    shared_objects_create();
    query_resource_limits();
    sections_create();
    signal_setup();
    net_init();
    // SIGUSR1 rotates the diagnostic and access logs, then the performance
    // log.
    rotation_register(logrotate);
    shutdown_register(SHUTDOWN_LISTENERS, loops_stop_listening);
    rotation_register(performance_log_rotate);
    shutdown_register(SHUTDOWN_LISTENERS, net_listen_closeall);
    // Idle keep-alive clients would only wait for a next request.
    shutdown_register(SHUTDOWN_LISTENERS, [] {
        if (global && global->clientpool) global->clientpool->Clean();
    });
    shutdown_register(SHUTDOWN_CACHE, [] { cache_section->graceful_exit(); });
    // The stop's write is the last: none of the service thread follows it.
    shutdown_register(SHUTDOWN_CATEGORIES, [] { vexmarks_shutdown(shutdown_started()); });
    fd_failure_install(client_pool_clean);
    relief_register(client_pool_failure);
    relief_register(server_pool_failure);

    // Every section that exists takes its values; each rebuilds its rules.
    loading = true;
    config_url_loader = config_url_load;
    if (!configfile.empty()) {
        std::string problem;
        if (!config_load(1, configfile, &problem)) {
            // Said on standard error too (start-up keeps it until the end).
            putlog(LOG_ERRORS, "cannot start with the configuration %s", configfile.c_str());
            report_ready(1);
            shutdown_and_exit(1);
        }
    }
    loading = false;
    // A slave takes its master's configuration before it serves anyone.
    if (slave) config_sync(nullptr);
    access_interface_passwords_init();
    kerberos_setup();
    // Sections and modules that act on the loaded configuration.
    hooks.Execute(HOOK_CONFIGURE, nullptr, nullptr);

    // Site categorisation: the sites of the hint and cache files are known
    // before the first request; the access log's sites are looked up by the
    // service thread.
    profiles_second_pass = vexmarks_second;
    if (vexmarks_section->enabled_now()) {
        vexmarks_section->vexmark_filetocache_insert();
        if (!vexmarks_section->zone_get().empty()) vexmarks_feed_create(slogfile, feedfile);
    }

    putlog(LOG_NETWORK, "proxy hostname: %s",
           (proxyhost.empty() ? general_section->hostname_get() : proxyhost).c_str());

    // The blacklist is complete before the first client can be served.
    urlbl_section->load();
    if (!listenip.empty()) net_listen(listenport, listenip);
    network_section->check();

    timers_add(global->timers, 1, TIMER_REPEAT, limits_reset, nullptr);
    timers_add(global->timers, 60, TIMER_REPEAT, dnscache_clean, nullptr);
    timers_add(global->timers, 60, TIMER_REPEAT, clamav_pool_cleanup, nullptr);
    // Directory loads take seconds: a refresh that has work runs on a
    // thread of its own.
    timers_add(
        global->timers, 1, TIMER_REPEAT,
        [](void *) {
            if (ldap_section && ldap_section->refresh_due() &&
                thread_create_internal("ldap refresh", [] { ldap_section->refresh(); }) < 0)
                ldap_section->refresh_abandoned();
        },
        nullptr);
    timers_add(global->timers, 2, TIMER_REPEAT, threads_memory_release, nullptr);
    timers_add(global->timers, password_cache_clean_interval(), TIMER_REPEAT, password_cache_clean,
               nullptr);
    if (PROCESS_OLD_LOGS == 1) timers_add(global->timers, 60, TIMER_REPEAT, zip_files, nullptr);
    timers_add(global->timers, 1, TIMER_REPEAT, logs_check_removed, nullptr);
    if (slave)
        timers_add(global->timers, std::max(syncinterval, 1), TIMER_REPEAT, sync_timer, nullptr);

    ServerPool *serverpool = global->serverpool;
    thread_create_internal("serverpool", [serverpool] { serverpool_clean(serverpool); });
    ClientPool *clientpool = global->clientpool;
    thread_create_internal("clientpool", [clientpool] { clientpool_thread(clientpool); });
    thread_create_internal("clientclose", [clientpool] { clientclose_thread(clientpool); });
    TIMERS *timers = global->timers;
    thread_create_internal("timers", [timers] { timer_thread(timers); });
    thread_create_internal("icp", icp_thread);
    thread_create_internal("performance", performance_check);
    thread_create_internal("vexmarks", [] { vexmarks_section->cachedump(); });

    // The workers: fibers on one event loop per CPU, loop 0 on this thread.
    fiber_set_stall_hook(worker_stall, kStallThreshold);
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    loops_start(cpus > 0 ? static_cast<int>(std::min<long>(cpus, MAX_EVENT_LOOPS)) : 1);
    // The prefetch workers: fibers in worker slots, spread over the loops.
    prefetch_section->init_threads({.start =
                                        [](int index) {
                                            EventLoop *loop = loop_at(index % loops_count());
                                            if (!loop) return false;
                                            loop->post([] {
                                                if (thread_create(prefetch_worker, nullptr) < 0)
                                                    putlog(LOG_ERRORS | LOG_PREFETCH,
                                                           "no slot for a prefetch worker");
                                            });
                                            return true;
                                        },
                                    .show = thread_prefetch_show});

    putlog(LOG_DEBUGGING | LOG_NETWORK, "GMT offset is -%ld seconds", gmtoffset);
}

int configuration_check() {
    // Nothing is started and nothing written: no log file, no echo of the
    // log, no listener, pid file or interface password.
    for (std::string *path : {&logfile, &slogfile, &elogfile, &jlogfile, &plogfile, &feedfile})
        path->clear();
    daemonize = 1;
    shared_objects_create();
    sections_create();

    std::vector<std::string> problems;
    std::string checked = "configuration " + configfile;
    if (slave) {
        checked = "configuration of master " + masterhost + ":" + std::to_string(masterport);
        problems = config_sync_check();
    } else {
        problems = config_file_check(configfile);
    }
    if (problems.empty()) {
        printf("%s is valid\n", checked.c_str());
        return 0;
    }
    for (const std::string &problem : problems) fprintf(stderr, "%s\n", problem.c_str());
    return 1;
}

void mainloop() {
    config();
    putlog(0, "%s started", version_line().c_str());
    // The listeners are open: a waiting daemon parent may exit now.
    startup_finished();
    loops_run_main();
}

namespace {

// Detaches into the background. The original process waits until the daemon
// has finished start-up and exits with its status.
void daemon_start() {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        fputs("failed to fork daemon: first fork failed\n", stderr);
        exit(1);
    }
    pid_t first = fork();
    if (first < 0) {
        fputs("failed to fork daemon: first fork failed\n", stderr);
        exit(1);
    }
    if (first > 0) {
        close(pipe_fds[1]);
        unsigned char status = 1;  // EOF without a word: start-up died
        ssize_t n;
        do {
            n = read(pipe_fds[0], &status, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) status = 1;
        exit(status);
    }
    close(pipe_fds[0]);
    ready_fd = pipe_fds[1];
    if (chdir("/") != 0) {
        // The working directory only matters for relative paths.
    }
    setsid();
    umask(0);
    // Standard error stays until start-up is over (startup_finished).
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 1; fd++) {
        if (null_fd != -1)
            dup2(null_fd, fd);
        else
            close(fd);
    }
    if (null_fd > 2) close(null_fd);
    pid_t second = fork();
    if (second < 0) {
        fputs("failed to fork daemon: second fork failed\n", stderr);
        startup_exit(1);
    }
    if (second > 0) _exit(0);
}

}  // namespace

void process_handlers_install() {
    signal_block();
    mem_init();
}

int quillvane_main(int argc, char **argv) {
    srand(static_cast<unsigned>(time(nullptr)) + static_cast<unsigned>(getpid()));
    if (argc < 2) {
        show_help(argv);
        return 0;
    }
    OptionsResult result = parse_options(argc, argv);
    switch (result) {
        case OptionsResult::Help:
            show_help(argv);
            return 0;
        case OptionsResult::HelpError:
            show_help(argv);
            return 1;
        case OptionsResult::Version:
            printf("%s\n", version_line().c_str());
            return 0;
        case OptionsResult::Run:
        case OptionsResult::Check:
            break;
    }
    bool check = result == OptionsResult::Check;
    // Keep option values (passwords among them) out of process listings.
    for (int i = 1; i < argc; i++) memset(argv[i], 0, strlen(argv[i]));

    // The road's answers and filters of the policy floor, before anything
    // reads a configuration or a request.
    policy_hooks_fill();

    struct stat st;
    if (!configfile.empty() && stat(configfile.c_str(), &st) != 0) {
        fprintf(stderr, "couldn't stat %s\n", configfile.c_str());
        return 1;
    }
    if (configfile.empty() && !slave) {
        fputs("config file option missing\n", stderr);
        return 1;
    }
    if (sectionfile.empty()) {
        fputs("section file option missing\n", stderr);
        return 1;
    }
    if (stat(sectionfile.c_str(), &st) != 0) {
        fprintf(stderr, "couldn't stat %s\n", sectionfile.c_str());
        return 1;
    }
    // The master's login is read now, before privileges are dropped: the
    // file may be readable by root only.
    if (!syncloginfile.empty()) {
        std::string problem;
        if (!sync_login_read(syncloginfile, problem)) {
            fprintf(stderr, "-W %s: %s\n", syncloginfile.c_str(), problem.c_str());
            return 1;
        }
    }
    // The test runs where it was started: its messages name the files as
    // they were given.
    if (check) {
        mem_init();
        return configuration_check();
    }
    // Relative paths keep working after the daemon changes to "/".
    for (std::string *path : {&configfile, &sectionfile, &logfile, &slogfile, &elogfile, &jlogfile,
                              &plogfile, &pidfile, &feedfile, &moduledir}) {
        if (path->empty() || (*path)[0] == '/') continue;
        char resolved[PATH_MAX];
        if (char *cwd = getcwd(resolved, sizeof(resolved))) *path = std::string(cwd) + "/" + *path;
    }

    // Every thread created from here on inherits the blocked signals, which
    // the signal thread takes with sigwait.
    process_handlers_install();
    log_errors_to_stderr(true);

    if (!daemonize) {
        fix_gid();
        fix_uid();
        umask(027);
        mainloop();
    }
    daemon_start();
    umask(022);
    fix_gid();
    fix_uid();
    if (!pidfile.empty()) {
        unsigned long owner = pid_check(pidfile);
        if (owner != 0) {
            if (owner == 1)
                putlog(LOG_ERRORS, "unable to create pid file %s", pidfile.c_str());
            else
                putlog(LOG_ERRORS, "another instance (pid %lu) owns %s", owner, pidfile.c_str());
            startup_exit(1);
        }
    }
    umask(027);
    mainloop();
}
