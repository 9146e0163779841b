#include "log/accesslog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/log_files.h"
#include "util/clock.h"
#include "util/settings.h"

namespace fs = std::filesystem;

namespace {

// 2023-11-14 22:13:20 UTC, 17:13:20 in New York.
constexpr time_t S = 1700000000;

struct timeval fixed_time;
struct timeval fixed_clock() {
    return fixed_time;
}
void set_time(time_t seconds, long micro) {
    fixed_time.tv_sec = seconds;
    fixed_time.tv_usec = micro;
}

const std::string ACCESS_LEGEND =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url "
    "username peercode/peer mime\n";
const std::string EXTENDED_LEGEND =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method "
    "proto://url\" status size \"http_referer\" \"useragent\" mime \"filter_name "
    "filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
    "\"interface_ip:interface_port\n";

std::string read_gzip(const fs::path &path) {
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in) return "<unreadable>";
    std::string text;
    char block[4096];
    int n;
    while ((n = gzread(in, block, sizeof(block))) > 0) text.append(block, static_cast<size_t>(n));
    gzclose(in);
    return text;
}

// A request as the pipeline fills it.
LogEntry filled_entry() {
    LogEntry entry;
    entry.client_address = "192.0.2.7";
    entry.interface_ip = "127.0.0.1";
    entry.interface_port = "8080";
    entry.client_id = 42;
    entry.username = "alice";
    entry.useragent = "Mozilla/5.0 (X11)";
    entry.referer = "http://ref.example/";
    set_time(S, 5000);
    entry.Reset();
    entry.set_cachecode(CACHECODE_TCP_MISS);
    entry.set_peercode(PEERCODE_DIRECT);
    entry.status = 200;
    entry.size = 3000000000ULL;
    entry.method = "GET";
    entry.url = "http://bob:s3cret@example.com:8080/a?b=c";
    entry.peer = "example.com";
    entry.mime = "text/html";
    entry.filter = "mime-filter";
    entry.reason = "blocked type";
    entry.applied_profiles = "staff,web";
    set_time(S, 255000);
    return entry;
}

class AccessLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        directory = log_test_directory("qvaccess");
        slogfile = (directory / "access.log").string();
        elogfile = (directory / "extended.log").string();
        clock_set_timeval_source(fixed_clock);
        set_time(S, 0);
    }
    void TearDown() override {
        accesslog_close();
        if (logfd != -1) {
            close(logfd);
            logfd = -1;
        }
        PROCESS_OLD_LOGS = 0;
        // Nothing a test queued may reach the next one.
        for (int i = 0; i < 100 && ziplist_size() > 0; i++) {
            for (auto &entry : fs::directory_iterator(directory)) fs::remove_all(entry.path());
            zip_files();
        }
        clock_set_timeval_source(nullptr);
        fs::remove_all(directory);
        settings_reset();
    }
    // Names in the test directory, sorted.
    std::vector<std::string> files() {
        std::set<std::string> names;
        for (auto &entry : fs::directory_iterator(directory))
            names.insert(entry.path().filename().string());
        return {names.begin(), names.end()};
    }
    // Rotated copies of `name`: "<stamp>-name", "<stamp>.<n>-name", maybe ".gz".
    std::vector<fs::path> rotated(const std::string &name) {
        std::vector<fs::path> found;
        for (auto &entry : fs::directory_iterator(directory)) {
            std::string file = entry.path().filename().string();
            if (file != name && file.find("-" + name) != std::string::npos)
                found.push_back(entry.path());
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    fs::path directory;
};

TEST_F(AccessLogTest, AccessRecordFieldByField) {
    LogEntry entry = filled_entry();
    EXPECT_EQ(entry.Build(),
              "\n1700000000.005 250 192.0.2.7 TCP_MISS/200 3000000000 GET "
              "http://bob:[hidden]@example.com:8080/a?b=c alice DIRECT/example.com text/html");
    EXPECT_EQ(entry.end.tv_sec, S);
    EXPECT_EQ(entry.end.tv_usec, 255000);

    // Elapsed time across a second boundary; a size of all 64 bits.
    set_time(S, 900000);
    entry.Reset();
    entry.status = 403;
    entry.size = UINT64_MAX;
    entry.set_cachecode(CACHECODE_TCP_DENIED);
    entry.set_peercode(PEERCODE_DIRECT);
    entry.peer = LOG_PEER_SELF;
    set_time(S + 1, 100000);
    EXPECT_EQ(entry.Build(),
              "\n1700000000.900 200 192.0.2.7 TCP_DENIED/403 18446744073709551615 - - alice "
              "DIRECT/quillvane -");

    // A clock stepped back during the request: the time is written as it is.
    set_time(S + 1, 0);
    entry.Reset();
    set_time(S, 100000);
    EXPECT_EQ(entry.Build().substr(0, 21), "\n1700000001.000 -900 ");
    EXPECT_EQ(entry.apache_Build().substr(0, 20), "\n\"1700000001.000-42-");
    EXPECT_NE(entry.apache_Build().find("\" -900 192.0.2.7 "), std::string::npos);
}

TEST_F(AccessLogTest, ExtendedRecordFieldByField) {
    LogEntry entry = filled_entry();
    EXPECT_EQ(entry.apache_Build(),
              "\n\"1700000000.005-42-127.0.0.1-8080\" 250 192.0.2.7 \"alice\" \"42\" "
              "[14/Nov/2023:17:13:20] \"GET http://bob:[hidden]@example.com:8080/a?b=c\" 200 "
              "3000000000 \"http://ref.example/\" \"Mozilla/5.0 (X11)\" text/html "
              "\"mime-filter blocked type\" \"staff,web\" \"127.0.0.1:8080\"");

    // The date is the local time of writing, not of the start.
    set_time(S + 7200, 0);
    EXPECT_NE(entry.apache_Build().find(" [14/Nov/2023:19:13:20] "), std::string::npos);
}

TEST_F(AccessLogTest, CodeTexts) {
    struct Case {
        int code;
        const char *cache;
        const char *peer;
    } cases[] = {
        {0, "UNSPECIFIED", "NONE"},
        {1, "TCP_HIT", "DIRECT"},
        {9, "TCP_DENIED", "PARENT_HIT"},
        {16, "TCP_CONNECTION_FAILED", "DEFAULT_PARENT"},
        {17, "UNSPECIFIED", "ROUNDROBIN_PARENT"},
        {19, "UNSPECIFIED", "CLOEST_DIRECT"},
        {20, "UNSPECIFIED", "NONE"},
        {-1, "UNSPECIFIED", "NONE"},
    };
    for (const auto &c : cases) {
        LogEntry entry;
        entry.set_cachecode(c.code);
        entry.set_peercode(c.code);
        EXPECT_STREQ(entry.cachecode(), c.cache) << c.code;
        EXPECT_STREQ(entry.peercode(), c.peer) << c.code;
    }
}

TEST_F(AccessLogTest, PasswordsInUrlsAreHidden) {
    struct Case {
        const char *url;
        const char *logged;
    } cases[] = {
        {"http://bob:pw@host/x", "http://bob:[hidden]@host/x"},
        {"ftp://bob:p:w@d@host:21/f", "ftp://bob:[hidden]@host:21/f"},
        {"http://bob:@host/", "http://bob:[hidden]@host/"},
        {"ftp://bob@host/f", "ftp://bob@host/f"},
        {"http://host:8080/a@b:c", "http://host:8080/a@b:c"},
        {"http://host/?u=a:b@c", "http://host/?u=a:b@c"},
        {"bob:pw@host:443", "bob:[hidden]@host:443"},
        {"host:443", "host:443"},
        {"/origin/form@x:y", "/origin/form@x:y"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(log_hide_url_password(c.url), c.logged) << c.url;

    LogEntry entry = filled_entry();
    entry.referer = "http://carol:secret@ref.example/";
    std::string extended = entry.apache_Build();
    EXPECT_EQ(extended.find("secret"), std::string::npos);
    EXPECT_EQ(extended.find("s3cret"), std::string::npos);
    EXPECT_NE(extended.find("\"http://carol:[hidden]@ref.example/\""), std::string::npos);
}

TEST_F(AccessLogTest, OddCharactersCannotBreakARecord) {
    LogEntry entry = filled_entry();
    entry.useragent = "Evil\"agent\r\n\"1.0\" 200 \\x";
    entry.username = "";  // not set: the field still shows
    entry.url = "http://host/a\tb\x7f";
    entry.reason = "said \"no\"";
    std::string access = entry.Build();
    std::string extended = entry.apache_Build();
    for (const std::string *record : {&access, &extended}) {
        EXPECT_EQ(record->find('\n', 1), std::string::npos) << *record;
        EXPECT_EQ(record->find('\r'), std::string::npos) << *record;
        EXPECT_EQ(record->find('\t'), std::string::npos) << *record;
    }
    EXPECT_NE(access.find(" GET http://host/a\\x09b\\x7f - DIRECT/"), std::string::npos) << access;
    EXPECT_NE(extended.find(" \"-\" \"42\" "), std::string::npos) << extended;
    EXPECT_NE(extended.find(" \"Evil\\\"agent\\x0d\\x0a\\\"1.0\\\" 200 \\\\x\" "),
              std::string::npos)
        << extended;
    EXPECT_NE(extended.find(" \"mime-filter said \\\"no\\\"\" "), std::string::npos) << extended;
    // Every quote left unescaped belongs to the format: 9 quoted items.
    size_t quotes = 0;
    for (size_t i = 0; i < extended.size(); i++)
        if (extended[i] == '"' && extended[i - 1] != '\\') quotes++;
    EXPECT_EQ(quotes, 18u) << extended;
}

TEST_F(AccessLogTest, ResetClearsTheRequestAndKeepsTheConnection) {
    LogEntry entry = filled_entry();
    set_time(S + 60, 123456);
    entry.Reset();
    EXPECT_STREQ(entry.cachecode(), "UNSPECIFIED");
    EXPECT_STREQ(entry.peercode(), "NONE");
    EXPECT_EQ(entry.start.tv_sec, S + 60);
    EXPECT_EQ(entry.start.tv_usec, 123456);
    EXPECT_EQ(entry.status, 0);
    EXPECT_EQ(entry.size, 0u);
    for (const std::string *field : {&entry.method, &entry.url, &entry.peer, &entry.mime,
                                     &entry.filter, &entry.reason, &entry.applied_profiles})
        EXPECT_EQ(*field, "-");
    EXPECT_EQ(entry.client_address, "192.0.2.7");
    EXPECT_EQ(entry.username, "alice");
    EXPECT_EQ(entry.useragent, "Mozilla/5.0 (X11)");
    EXPECT_EQ(entry.referer, "http://ref.example/");
    EXPECT_EQ(entry.interface_ip, "127.0.0.1");
    EXPECT_EQ(entry.interface_port, "8080");
    EXPECT_EQ(entry.client_id, 42u);

    LogEntry fresh;
    for (const std::string *field :
         {&fresh.client_address, &fresh.username, &fresh.useragent, &fresh.referer})
        EXPECT_EQ(*field, "-");
}

TEST_F(AccessLogTest, RecordsGoToBothLogsBehindALegend) {
    LogEntry entry = filled_entry();
    entry.status = 0;
    accesslog_write(entry);
    EXPECT_TRUE(files().empty()) << "a request without a status is not logged";

    entry.status = 200;
    std::string access = entry.Build(), extended = entry.apache_Build();
    accesslog_write(entry);
    accesslog_write(entry);
    EXPECT_EQ(read_file(slogfile), ACCESS_LEGEND + access + access);
    EXPECT_EQ(read_file(elogfile), EXTENDED_LEGEND + extended + extended);
    EXPECT_EQ(slogsize, (ACCESS_LEGEND + access + access).size());

    // A file that already holds records gets no second legend and its size
    // counts towards the limit.
    accesslog_close();
    fs::remove(elogfile);
    elogfile.clear();
    accesslog_write(entry);
    EXPECT_EQ(read_file(slogfile), ACCESS_LEGEND + access + access + access);
    EXPECT_EQ(slogsize, (ACCESS_LEGEND + access + access + access).size());
    EXPECT_FALSE(fs::exists(directory / "extended.log")) << "-e not given";
}

TEST_F(AccessLogTest, UnopenableLogIsReportedAndRetried) {
    slogfile = (directory / "missing" / "access.log").string();
    elogfile = (directory / "missing" / "extended.log").string();
    LogEntry entry = filled_entry();
    accesslog_write(entry);
    std::string native = read_file(logfile);
    EXPECT_NE(native.find("error: advice: [system: open64:2:No such file or directory], in Write, "
                          "unable to open logfile " +
                          slogfile + "\n"),
              std::string::npos)
        << native;
    EXPECT_NE(native.find("error: advice: [system: s_open64:2:No such file or directory], in "
                          "apache_Write, unable to open file " +
                          elogfile + "\n"),
              std::string::npos)
        << native;

    fs::create_directories(directory / "missing");
    accesslog_write(entry);
    EXPECT_EQ(read_file(slogfile), ACCESS_LEGEND + entry.Build());
}

TEST_F(AccessLogTest, SizeRotationAppliesTheConfiguredAction) {
    for (int action : {0, 1, 2}) {
        SCOPED_TRACE(action);
        accesslog_close();
        for (auto &entry : fs::directory_iterator(directory)) fs::remove_all(entry.path());
        PROCESS_OLD_LOGS = action;
        LOG_SIZE_LIMIT = 10000;
        logfile.clear();

        LogEntry entry = filled_entry();
        std::string record = entry.Build();
        // The write that takes the file to the limit or beyond ends it.
        size_t before = (LOG_SIZE_LIMIT - ACCESS_LEGEND.size()) / record.size();
        for (size_t i = 0; i < before; i++) entry.Write();
        ASSERT_EQ(slogsize, ACCESS_LEGEND.size() + before * record.size());
        ASSERT_LT(slogsize, 10000u);
        entry.Write();
        EXPECT_EQ(slogfd, -1);
        EXPECT_FALSE(fs::exists(slogfile));

        std::vector<fs::path> old = rotated("access.log");
        EXPECT_EQ(old.size(), action == 0 ? 0u : 1u);
        EXPECT_EQ(ziplist_size(), action == 1 ? 1u : 0u);
        if (action == 1) {
            EXPECT_EQ(zip_queue_drain(), 0u);
            old = rotated("access.log");
            ASSERT_EQ(old.size(), 1u);
            EXPECT_EQ(old[0].extension(), ".gz");
            EXPECT_EQ(read_gzip(old[0]).size(),
                      ACCESS_LEGEND.size() + (before + 1) * record.size());
        } else if (action == 2) {
            EXPECT_EQ(read_file(old[0]).size(),
                      ACCESS_LEGEND.size() + (before + 1) * record.size());
        }

        // The next record starts a new file with a new legend.
        entry.Write();
        EXPECT_EQ(read_file(slogfile), ACCESS_LEGEND + record);
    }

    // Rotations within one second keep every old file under its own name.
    accesslog_close();
    for (auto &entry : fs::directory_iterator(directory)) fs::remove_all(entry.path());
    LogEntry entry = filled_entry();
    size_t per_file = LOG_SIZE_LIMIT / entry.Build().size() + 1;
    for (size_t i = 0; i < 3 * per_file; i++) entry.Write();
    std::vector<fs::path> old = rotated("access.log");
    ASSERT_EQ(old.size(), 3u);
    for (const fs::path &file : old) EXPECT_GE(fs::file_size(file), 10000u) << file;
}

TEST_F(AccessLogTest, ExtendedLogRotatesOnItsOwn) {
    PROCESS_OLD_LOGS = 2;
    LOG_SIZE_LIMIT = 2000;
    LogEntry entry = filled_entry();
    entry.useragent = std::string(300, 'u');  // only the extended log shows it
    for (int i = 0; i < 5; i++) accesslog_write(entry);
    EXPECT_EQ(rotated("extended.log").size(), 1u);
    EXPECT_EQ(rotated("access.log").size(), 0u);
    EXPECT_TRUE(fs::exists(slogfile));
}

TEST_F(AccessLogTest, AFailedWriteDoesNotRotate) {
    PROCESS_OLD_LOGS = 0;  // a rotation would delete the file
    LOG_SIZE_LIMIT = 1000000;
    elogfile.clear();
    LogEntry entry = filled_entry();
    entry.Write();
    uint64_t size = slogsize;

    // The file may not grow: writes fail with EFBIG.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit saved, limit;
    getrlimit(RLIMIT_FSIZE, &saved);
    limit = saved;
    limit.rlim_cur = size;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    entry.Write();
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_TRUE(fs::exists(slogfile));
    EXPECT_EQ(fs::file_size(slogfile), size);
    EXPECT_EQ(slogfd, -1) << "closed so that the next record reopens it";
    EXPECT_TRUE(rotated("access.log").empty());
    EXPECT_NE(read_file(logfile).find("in Write, unable to write to " + slogfile),
              std::string::npos);

    entry.Write();
    EXPECT_EQ(fs::file_size(slogfile), size + entry.Build().size());
}

TEST_F(AccessLogTest, ConcurrentWritersLoseNoRecordAcrossRotations) {
    PROCESS_OLD_LOGS = 1;
    LOG_SIZE_LIMIT = 64 * 1024;
    clock_set_timeval_source(nullptr);
    constexpr int THREADS = 8, RECORDS = 2000;
    std::atomic<int> running{THREADS};
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; t++) {
        writers.emplace_back([t, &running] {
            LogEntry entry;
            entry.client_address = "10.0.0." + std::to_string(t);
            for (int i = 0; i < RECORDS; i++) {
                entry.Reset();
                entry.status = 200;
                entry.method = "GET";
                entry.url = "http://host/" + std::to_string(t) + "/" + std::to_string(i);
                accesslog_write(entry);
            }
            running--;
        });
    }
    // The rotation signal arrives while the writers run.
    std::thread signal_thread([&running] {
        for (int i = 0; i < 50 && running > 0; i++) {
            logrotate();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (auto &writer : writers) writer.join();
    signal_thread.join();
    accesslog_close();
    EXPECT_EQ(zip_queue_drain(), 0u);

    const std::regex access_line(
        R"(^\d+\.\d{3} \d+ 10\.0\.0\.\d UNSPECIFIED/200 0 GET http://host/\d/\d+ - NONE/- -$)");
    for (const char *name : {"access.log", "extended.log"}) {
        SCOPED_TRACE(name);
        std::vector<fs::path> parts = rotated(name);
        EXPECT_GT(parts.size(), 2u) << "the test must cross rotations";
        parts.push_back(directory / name);
        std::map<std::string, int> seen;
        size_t records = 0;
        for (const fs::path &part : parts) {
            if (!fs::exists(part)) continue;
            std::string text = part.extension() == ".gz" ? read_gzip(part) : read_file(part);
            EXPECT_EQ(text.rfind("#", 0), 0u) << part << " starts with its legend";
            std::istringstream lines(text);
            std::string line;
            std::getline(lines, line);  // legend
            while (std::getline(lines, line)) {
                if (line.empty()) continue;
                size_t at = line.find("http://host/");
                ASSERT_NE(at, std::string::npos) << line;
                std::string key = line.substr(at, line.find_first_of(" \"", at) - at);
                seen[key]++;
                records++;
                if (std::string(name) == "access.log") {
                    EXPECT_TRUE(std::regex_search(line, access_line)) << line;
                }
            }
        }
        EXPECT_EQ(records, static_cast<size_t>(THREADS * RECORDS));
        EXPECT_EQ(seen.size(), static_cast<size_t>(THREADS * RECORDS)) << "each record once";
    }
}

TEST_F(AccessLogTest, RotationSignalRotatesAllThreeLogs) {
    for (int action : {0, 1, 2}) {
        SCOPED_TRACE(action);
        accesslog_close();
        for (auto &entry : fs::directory_iterator(directory)) fs::remove_all(entry.path());
        PROCESS_OLD_LOGS = action;
        putlog(0, "native line");
        LogEntry entry = filled_entry();
        accesslog_write(entry);
        std::string access = read_file(slogfile), extended = read_file(elogfile);
        std::string native = read_file(logfile);

        logrotate();
        EXPECT_EQ(logfd, -1);
        EXPECT_EQ(slogfd, -1);
        EXPECT_EQ(elogfd, -1);
        EXPECT_EQ(ziplist_size(), 0u) << "compressed before logrotate returns";
        for (auto [name, text] : {std::pair{"native.log", native},
                                  {"access.log", access},
                                  {"extended.log", extended}}) {
            EXPECT_FALSE(fs::exists(directory / name)) << name;
            std::vector<fs::path> old = rotated(name);
            if (action == 0) {
                EXPECT_TRUE(old.empty()) << name;
                continue;
            }
            ASSERT_EQ(old.size(), 1u) << name;
            if (action == 1) {
                EXPECT_EQ(old[0].extension(), ".gz");
                EXPECT_EQ(read_gzip(old[0]), text) << name;
            } else {
                EXPECT_EQ(read_file(old[0]), text) << name;
            }
        }
        accesslog_write(entry);
        EXPECT_EQ(read_file(slogfile), ACCESS_LEGEND + entry.Build());
    }
}

TEST_F(AccessLogTest, RotationSignalTakesFilesNoRecordOpenedAndSkipsTheUncompressible) {
    PROCESS_OLD_LOGS = 1;
    logfile.clear();
    std::ofstream(slogfile) << ACCESS_LEGEND << "\nold record";
    // A queued name that can never be compressed (reading a directory fails)
    // is tried once and left queued.
    fs::create_directory(directory / "stuck");
    add_to_ziplist((directory / "stuck").string());

    logrotate();
    std::vector<fs::path> old = rotated("access.log");
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(read_gzip(old[0]), ACCESS_LEGEND + "\nold record");
    EXPECT_EQ(ziplist_size(), 1u);
    EXPECT_FALSE(fs::exists(directory / "stuck.gz"));

    // Gone for good: dropped from the queue.
    fs::remove(directory / "stuck");
    EXPECT_EQ(zip_queue_drain(), 0u);
}

}  // namespace

TEST_F(AccessLogTest, JsonRecordFieldByField) {
    LogEntry entry = filled_entry();
    entry.client_port = 51234;
    EXPECT_EQ(entry.json_Build(),
              "{\"time\":\"2023-11-14T17:13:20.005-05:00\",\"elapsed_ms\":250,"
              "\"client_ip\":\"192.0.2.7\",\"client_port\":51234,\"client_id\":42,"
              "\"user\":\"alice\",\"method\":\"GET\","
              "\"url\":\"http://bob:[hidden]@example.com:8080/a?b=c\",\"status\":200,"
              "\"cache_code\":\"TCP_MISS\",\"bytes\":3000000000,\"peer_code\":\"DIRECT\","
              "\"peer\":\"example.com\",\"mime\":\"text/html\","
              "\"referer\":\"http://ref.example/\",\"user_agent\":\"Mozilla/5.0 (X11)\","
              "\"filter\":\"mime-filter\",\"reason\":\"blocked type\","
              "\"profiles\":[\"staff\",\"web\"],\"server\":\"127.0.0.1:8080\"}\n");

    // Summer time gives its own offset; what the record lacks is null, no
    // profiles an empty list.
    set_time(S + 200 * 86400, 0);
    LogEntry bare;
    bare.Reset();
    bare.status = 503;
    bare.referer = "http://carol:secret@ref.example/";
    EXPECT_EQ(bare.json_Build(),
              "{\"time\":\"2024-06-01T18:13:20.000-04:00\",\"elapsed_ms\":0,"
              "\"client_ip\":null,\"client_port\":null,\"client_id\":null,\"user\":null,"
              "\"method\":null,\"url\":null,\"status\":503,\"cache_code\":\"UNSPECIFIED\","
              "\"bytes\":0,\"peer_code\":\"NONE\",\"peer\":null,\"mime\":null,"
              "\"referer\":\"http://carol:[hidden]@ref.example/\",\"user_agent\":null,"
              "\"filter\":null,\"reason\":null,\"profiles\":[],\"server\":null}\n");
}

TEST_F(AccessLogTest, JsonStringsStayStrictJsonWhateverTheBytes) {
    struct Case {
        std::string agent;
        const char *written;
    } cases[] = {
        {"say \"hi\" \\o/", "say \\\"hi\\\" \\\\o/"},
        {std::string("a\r\nb\tc\x01\x7f", 8), "a\\u000d\\u000ab\\u0009c\\u0001\\u007f"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"latin1 caf\xe9!", "latin1 caf\\u00e9!"},
        {"overlong \xc0\xaf", "overlong \\u00c0\\u00af"},
        {"surrogate \xed\xa0\x80", "surrogate \\u00ed\\u00a0\\u0080"},
        {"too high \xf4\x90\x80\x80", "too high \\u00f4\\u0090\\u0080\\u0080"},
        {"cut \xe2\x82", "cut \\u00e2\\u0082"},
        {"lone \x80 tail", "lone \\u0080 tail"},
    };
    for (const auto &c : cases) {
        LogEntry entry = filled_entry();
        entry.useragent = c.agent;
        std::string record = entry.json_Build();
        EXPECT_NE(record.find(std::string("\"user_agent\":\"") + c.written + "\","),
                  std::string::npos)
            << record;
        EXPECT_EQ(record.find('\n'), record.size() - 1) << record;
    }
}

TEST_F(AccessLogTest, JsonLogTakesTheSameRecordsAsTheAccessLog) {
    jlogfile = (directory / "access.json").string();
    LogEntry entry = filled_entry();
    entry.status = 0;
    accesslog_write(entry);
    EXPECT_FALSE(fs::exists(jlogfile)) << "a request without a status is not logged";

    entry.status = 200;
    set_time(S + 5, 0);
    accesslog_write(entry);
    // One end time for all formats: the records agree on the elapsed time.
    EXPECT_EQ(entry.end.tv_sec, S + 5);
    EXPECT_EQ(read_file(jlogfile), entry.json_record()) << "no legend: every line is JSON";
    EXPECT_EQ(read_file(slogfile), ACCESS_LEGEND + entry.access_record());
    EXPECT_EQ(read_file(elogfile), EXTENDED_LEGEND + entry.extended_record());

    // Rotated like the other logs, by size and by the signal.
    LOG_SIZE_LIMIT = 1;
    PROCESS_OLD_LOGS = 2;
    accesslog_write(entry);
    EXPECT_FALSE(fs::exists(jlogfile));
    EXPECT_EQ(rotated("access.json").size(), 1u);
    LOG_SIZE_LIMIT = 0;
    accesslog_write(entry);
    logrotate();
    EXPECT_EQ(jlogfd, -1);
    EXPECT_EQ(rotated("access.json").size(), 2u);
}

TEST_F(AccessLogTest, ForwardedClientHasNoPort) {
    LogEntry entry;
    entry.client_port = 40000;
    entry.set_client_address("10.0.0.1", "10.0.0.1");
    EXPECT_EQ(entry.client_port, 40000);
    entry.set_client_address("198.51.100.9", "10.0.0.1");
    EXPECT_EQ(entry.client_address, "198.51.100.9");
    EXPECT_EQ(entry.client_port, 0);
}

// logrotate moves the files, then sends the rotation signal: each log only
// opens a new file at its path; nothing is renamed a second time.
TEST_F(AccessLogTest, LogsMovedAwayByAnOutsideToolAreOnlyReopened) {
    PROCESS_OLD_LOGS = 1;
    jlogfile = (directory / "access.json").string();
    putlog(0, "before");
    LogEntry entry = filled_entry();
    accesslog_write(entry);
    std::map<std::string, std::string> moved;
    for (const char *name : {"native.log", "access.log", "extended.log", "access.json"}) {
        moved[name] = read_file(directory / name);
        fs::rename(directory / name, directory / (std::string(name) + ".1"));
        std::ofstream(directory / name);  // logrotate's "create"
    }
    // Records made between the move and the signal follow the open file.
    accesslog_write(entry);
    moved["access.log"] += entry.Build();

    logrotate();
    for (const char *name : {"native.log", "access.log", "extended.log", "access.json"}) {
        EXPECT_TRUE(rotated(name).empty()) << name;
        EXPECT_EQ(read_file(directory / name), "") << name;
    }
    EXPECT_EQ(read_file(directory / "access.log.1"), moved["access.log"]);
    EXPECT_EQ(ziplist_size(), 0u);

    accesslog_write(entry);
    EXPECT_EQ(read_file(slogfile), ACCESS_LEGEND + entry.Build());
    EXPECT_EQ(read_file(jlogfile), entry.json_Build());
    putlog(0, "after");
    EXPECT_EQ(read_file(logfile).find("before"), std::string::npos);
    EXPECT_NE(read_file(directory / "native.log.1").find("before"), std::string::npos);
}

// A log whose directory is removed under it is closed by the check, which
// says so; the next record reports that it cannot open the path, and the
// records go on once the directory is back.
TEST_F(AccessLogTest, RemovedLogDirectoryIsReportedAndRecovered) {
    fs::create_directories(directory / "logs");
    slogfile = (directory / "logs" / "access.log").string();
    LogEntry entry = filled_entry();
    accesslog_write(entry);
    fs::remove_all(directory / "logs");
    logs_check_removed();
    EXPECT_EQ(slogfd, -1);
    accesslog_write(entry);
    std::string native = read_file(logfile);
    EXPECT_NE(native.find("log file " + slogfile + " was removed: opening it again"),
              std::string::npos)
        << native;
    EXPECT_NE(native.find("unable to open logfile " + slogfile), std::string::npos) << native;

    logs_check_removed();  // nothing open: nothing more to say
    native = read_file(logfile);
    EXPECT_EQ(native.find("was removed"), native.rfind("was removed")) << native;
    fs::create_directories(directory / "logs");
    accesslog_write(entry);
    EXPECT_EQ(read_file(slogfile), ACCESS_LEGEND + entry.Build());
}

// A log pointed at a device turns like a file would, but the device itself
// is never deleted or moved (the link stands in for /dev/null here).
TEST_F(AccessLogTest, LogOnADeviceIsNeverDeletedOrMoved) {
    fs::create_symlink("/dev/null", directory / "null");
    slogfile = (directory / "null").string();
    LogEntry entry = filled_entry();
    for (int action : {0, 1, 2}) {
        PROCESS_OLD_LOGS = action;
        LOG_SIZE_LIMIT = 1;
        accesslog_write(entry);
        logrotate();
        EXPECT_TRUE(fs::is_symlink(directory / "null")) << action;
        EXPECT_TRUE(rotated("null").empty()) << action;
    }
}
