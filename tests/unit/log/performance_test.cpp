/*
 * Checks the performance log: its legend, how the counter setters combine reports, the 63
 * comma-separated columns that Build returns, the zero fallback when the statm and loadavg files
 * can't be read, and how Write and performance_log_rotate open, fill, rotate and reopen the file.
 * Each test gets its own directory and points the log at fake statm and loadavg files there, so
 * the memory and load columns are predictable. The tests share globals with the code under test
 * (plogfile, plogfd, logfd, logfile), so the order of steps inside a test matters. TearDown closes
 * every descriptor before it deletes the directory.
 */
#include "log/performance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/accesslog.h"
#include "log/log.h"
#include "support/log_files.h"
#include "util/settings.h"

namespace fs = std::filesystem;

namespace {

// The values of a record ("\n" and 63 comma-separated values).
std::vector<std::string> values(const std::string &record) {
    // A record starts with its newline instead of ending with one, which is why the file test
    // finds a file that never ends in a newline.
    EXPECT_EQ(record.substr(0, 1), "\n");
    std::vector<std::string> found;
    std::stringstream in(record.substr(1));
    std::string value;
    while (std::getline(in, value, ',')) found.push_back(value);
    return found;
}

// Columns by their number in the legend (1-based).
const std::string &column(const std::vector<std::string> &record, int number) {
    // Numbers are 1-based, so column 1 is index 0; at() throws on a short record, which fails the
    // test instead of reading past the end.
    return record.at(static_cast<size_t>(number - 1));
}

class PerformanceLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        directory = log_test_directory("qvperformance");
        plogfile = (directory / "performance.log").string();
        // Redirecting both reads to files the test writes makes the memory and load columns known
        // in advance.
        log.statm_path = (directory / "statm").string();
        log.loadavg_path = (directory / "loadavg").string();
        // Seven numbers in statm's order; each memory column shows its page count times the page
        // size in KB, so 1000 shows as 4000 on 4096-byte pages.
        std::ofstream(log.statm_path) << "1000 500 200 100 7 300 0\n";
        // Three load averages, then running and total processes as "3/456"; columns 53 to 57 take
        // the first five fields.
        std::ofstream(log.loadavg_path) << "0.50 1.25 2.00 3/456 789\n";
    }
    void TearDown() override {
        // Closes whatever file is open: the test's path names none of them
        // any more (never rotate a path a test pointed at /dev/full).
        plogfile = (directory / "none").string();
        performance_log_rotate();
        // -1 marks the native log's descriptor as closed, so it is never closed twice.
        if (logfd != -1) {
            close(logfd);
            logfd = -1;
        }
        // Runs only after rotation and the close above, so no open file is left inside the deleted
        // tree.
        fs::remove_all(directory);
        settings_reset();
    }
    // Rotated files end in "-performance.log"; the live "performance.log" has no dash before it
    // and is not matched.
    std::vector<fs::path> rotated() {
        std::vector<fs::path> found;
        for (auto &entry : fs::directory_iterator(directory))
            if (entry.path().filename().string().ends_with("-performance.log"))
                found.push_back(entry.path());
        return found;
    }

    PerformanceLog log;
    fs::path directory;
};

TEST_F(PerformanceLogTest, LegendHasTheSixtyThreeColumns) {
    std::string legend = performance_legend;
    // 62 commas make 63 columns, the count values() expects from a record.
    EXPECT_EQ(std::count(legend.begin(), legend.end(), ','), 62);
    EXPECT_TRUE(legend.starts_with("Time Stamp (YYYYMMDDhhmmss) , Elapsed Time ,"));
    EXPECT_TRUE(legend.ends_with(", System Time Delta , Total Time Delta\n"));
    EXPECT_NE(legend.find(", DNS Query failures Delta, load avg.(1 min), load avg.(5 min),"),
              std::string::npos);
}

TEST_F(PerformanceLogTest, CountersChangeAsTheirReportsSay) {
    log.set_connections_handled(5);
    log.set_connections_handled(3);
    // Connections handled keep the highest value reported, clients in pool keep the last one, and
    // bytes in and DNS misses add up: 1536 + 0 and 2 + 1 = 3.
    EXPECT_EQ(log.get_connections_handled(), 5u) << "the highest client id seen";
    log.set_clients_in_pool(4);
    log.set_clients_in_pool(2);
    EXPECT_EQ(log.get_clients_in_pool(), 2u) << "the last report";
    log.set_bytes_in(1536);
    log.set_bytes_in(0);
    log.set_dns_miss(2);
    log.set_dns_miss(1);
    EXPECT_EQ(log.get_bytes_in(), 1536u);
    EXPECT_EQ(log.get_dns_miss(), 3u);

    std::vector<std::string> record = values(log.Build());
    // 1536 bytes is 1.5 KB, written as 1.
    EXPECT_EQ(column(record, 17), "1") << "bytes in, KB rounded down";
    EXPECT_EQ(column(record, 3), "5");
    EXPECT_EQ(column(record, 22), "3");
}

TEST_F(PerformanceLogTest, RecordColumnsAndDeltas) {
    log.set_requests_completed(7);
    log.set_connection_pool_size(3);
    log.set_bytes_out(4096);
    std::vector<std::string> first = values(log.Build());
    ASSERT_EQ(first.size(), 63u);
    EXPECT_EQ(column(first, 1).size(), 14u) << "YYYYMMDDhhmmss";
    EXPECT_EQ(column(first, 2), "0") << "no file open yet";
    // statm's order is size, resident, shared, text, library, data; the
    // columns put code, data, library.
    long kb = sysconf(_SC_PAGESIZE) / 1024;
    const char *memory[] = {"1000", "500", "200", "100", "300", "7"};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(column(first, 26 + i), std::to_string(std::stol(memory[i]) * kb)) << 26 + i;
    EXPECT_EQ(column(first, 53), "0.50");
    EXPECT_EQ(column(first, 54), "1.25");
    EXPECT_EQ(column(first, 55), "2.00");
    EXPECT_EQ(column(first, 56), "3");
    EXPECT_EQ(column(first, 57), "456");
    // The first record's deltas are its totals.
    EXPECT_EQ(column(first, 34), "7");
    EXPECT_EQ(column(first, 45), "3");
    EXPECT_EQ(column(first, 47), "4");
    // User plus system time delta must equal the total time delta in columns 58 to 60.
    EXPECT_DOUBLE_EQ(std::stod(column(first, 58)) + std::stod(column(first, 59)),
                     std::stod(column(first, 60)));

    // Nothing happened: every counter and slot delta is 0; a value that went
    // down shows a negative delta.
    std::vector<std::string> quiet = values(log.Build());
    // Columns 32 to 52 hold the counter and slot deltas, all 0 when nothing changed between two
    // records.
    for (int number = 32; number <= 52; number++) EXPECT_EQ(column(quiet, number), "0") << number;
    log.set_connection_pool_size(1);
    // The pool size went from 3 to 1, so its delta is 1 - 3 = -2.
    EXPECT_EQ(column(values(log.Build()), 45), "-2");
}

TEST_F(PerformanceLogTest, UnreadableSystemFilesShowZeroAndAreLoggedOnce) {
    fs::remove(log.statm_path);
    fs::remove(log.loadavg_path);
    Statm statm;
    // Both readers return 0 when the file is missing, and the memory columns then show 0.
    EXPECT_EQ(log.read_memory_usage(&statm), 0);
    EXPECT_EQ(log.set_read_load_avg(), 0);
    std::vector<std::string> record = values(log.Build());
    for (int number = 26; number <= 31; number++) EXPECT_EQ(column(record, number), "0") << number;
    // A second record repeats the failed read, which shows the statm failure goes into the native
    // log only once.
    log.Build();
    std::string native = read_file(logfile);
    size_t first = native.find("unable to read " + log.statm_path);
    ASSERT_NE(first, std::string::npos) << native;
    EXPECT_EQ(native.find("unable to read " + log.statm_path, first + 1), std::string::npos);
    EXPECT_NE(native.find("unable to read " + log.loadavg_path), std::string::npos);

    // A statm with fewer than seven numbers is also a failed read.
    std::ofstream(log.statm_path) << "1 2 3\n";  // not seven numbers
    EXPECT_EQ(log.read_memory_usage(&statm), 0);
}

TEST_F(PerformanceLogTest, FileStartsWithTheLegendAndRotatesToAKeptName) {
    // The file grows past 10 bytes and the second Write still doesn't rotate it, which shows
    // neither setting reaches this log.
    PROCESS_OLD_LOGS = 0;  // never applies to this log
    LOG_SIZE_LIMIT = 10;   // nor does the size limit
    log.Write();
    std::string text = read_file(plogfile);
    // The legend ends with its own newline and the first record starts with one, so the file opens
    // with the legend followed by a newline.
    ASSERT_TRUE(text.starts_with(std::string(performance_legend) + "\n")) << text;
    EXPECT_NE(text.back(), '\n');
    std::vector<std::string> first = values(text.substr(strlen(performance_legend)));
    EXPECT_EQ(column(first, 2), "0");
    log.Write();
    EXPECT_EQ(rotated().size(), 0u);
    text = read_file(plogfile);
    // The last newline marks where the last record starts.
    std::vector<std::string> second = values(text.substr(text.rfind('\n')));
    EXPECT_EQ(second.size(), 63u);

    // Rotation closes the descriptor and renames the whole file to a "-performance.log" name. The
    // path then stays empty until the next Write, which starts a new file with the legend and an
    // elapsed time of 0.
    performance_log_rotate();
    EXPECT_EQ(plogfd, -1);
    ASSERT_EQ(rotated().size(), 1u);
    EXPECT_EQ(read_file(rotated()[0]), text);
    EXPECT_FALSE(fs::exists(plogfile));
    log.Write();
    text = read_file(plogfile);
    ASSERT_TRUE(text.starts_with(performance_legend));
    EXPECT_EQ(column(values(text.substr(strlen(performance_legend))), 2), "0");
}

// Once another tool has moved the file, rotation only reopens the path: it makes no renamed copy,
// and it writes the legend only when the next record comes.
TEST_F(PerformanceLogTest, MovedAwayFileIsOnlyReopened) {
    log.Write();
    fs::rename(plogfile, plogfile + ".1");
    std::ofstream{plogfile};  // logrotate's "create"
    log.Write();              // into the moved file, until the signal
    performance_log_rotate();
    EXPECT_TRUE(rotated().empty());
    EXPECT_EQ(read_file(plogfile), "");
    log.Write();
    EXPECT_TRUE(read_file(plogfile).starts_with(performance_legend));
    std::string moved = read_file(plogfile + ".1");
    // The legend's newline plus the leading newline of each of the two records written before the
    // reopen.
    EXPECT_EQ(std::count(moved.begin(), moved.end(), '\n'), 3) << "legend line and two records";
}

// An empty path turns the log off, so neither Write nor rotation creates a file; only the two fake
// system files remain.
TEST_F(PerformanceLogTest, NoPathNoFile) {
    plogfile.clear();
    log.Write();
    performance_log_rotate();
    for (auto &entry : fs::directory_iterator(directory))
        EXPECT_TRUE(entry.path().filename() == "statm" || entry.path().filename() == "loadavg")
            << entry.path();
}

TEST_F(PerformanceLogTest, OpenAndWriteFailuresAreLoggedAndRetried) {
    plogfile = (directory / "gone" / "performance.log").string();
    log.Write();
    log.Write();
    std::string native = read_file(logfile);
    std::string message = "failed to open " + plogfile;
    ASSERT_NE(native.find(message), std::string::npos) << native;
    // The first and last match are the same, so the open failure was logged once over two Writes.
    EXPECT_EQ(native.find(message), native.rfind(message)) << "once until it opens";

    fs::create_directories(directory / "gone");
    log.Write();
    EXPECT_TRUE(read_file(plogfile).starts_with(performance_legend));
    // Removed under the open file: closed, reported, and reopened once the
    // directory is back.
    fs::remove_all(directory / "gone");
    log.Write();
    native = read_file(logfile);
    EXPECT_NE(native.find("performance log " + plogfile + " was removed"), std::string::npos);
    // After the file is removed, the open fails again and is logged as a fresh failure, so the
    // message now appears twice.
    EXPECT_NE(native.rfind(message), native.find(message)) << "a new failure is reported";
    fs::create_directories(directory / "gone");
    log.Write();
    EXPECT_TRUE(read_file(plogfile).starts_with(performance_legend));

    // A full disk: the write fails, is logged, and the next record tries again.
    plogfile = "/dev/full";
    // Closes the file that is open, so the next Write opens /dev/full, where every write fails.
    performance_log_rotate();
    log.Write();
    log.Write();
    native = read_file(logfile);
    size_t first = native.find("failed to write into /dev/full");
    ASSERT_NE(first, std::string::npos) << native;
    EXPECT_NE(native.find("failed to write into /dev/full", first + 1), std::string::npos);
    // A failed write closes the descriptor, so the next Write opens the file again and tries
    // again.
    EXPECT_EQ(plogfd, -1);
}

}  // namespace
