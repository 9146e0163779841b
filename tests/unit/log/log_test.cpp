/*
 * Unit tests for the logging layer. Each PutlogTest case gets a fresh directory under the temp
 * path, points the global logfile into it and installs a 1000-line ring with log_ring_set. Tests
 * then call putlog and read the file back, or walk the ring from newest to oldest. Between cases
 * logfd is closed and reset so that putlog opens the file again. The event-loop tests switch
 * log_batch_rounds on to check that writes are held until a round ends, and switch it off again
 * before returning.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include "util/eventloop.h"
#include "util/settings.h"

namespace fs = std::filesystem;

namespace {

class PutlogTest : public ::testing::Test {
  protected:
    // Settings are reset first so that a loglevel or size limit changed by an earlier test does
    // not carry over. The pid and test name keep directories of separate tests and runs apart, and
    // remove_all clears anything a crashed run left behind.
    void SetUp() override {
        settings_reset();
        directory = fs::temp_directory_path() /
                    ("qvlog-" + std::to_string(getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory);
        fs::create_directories(directory);
        logfile = (directory / "native.log").string();
        // The fixture owns the ring and log_ring_set only receives the raw pointer, so TearDown
        // must detach it before the unique_ptr frees it.
        ring = std::make_unique<LOGBUFFER>(1000);
        log_ring_set(ring.get());
    }
    void TearDown() override {
        // The file is closed before its directory is removed, and the ring is detached while it
        // still exists.
        putlog_rotate_close();
        log_ring_set(nullptr);
        fs::remove_all(directory);
        settings_reset();
    }
    // Closes the open file without rotating so the next test starts clean.
    void putlog_rotate_close() {
        // A value of -1 marks that no file is open, so the next putlog reopens logfile. The tests
        // rely on this after deleting the file.
        if (logfd != -1) {
            close(logfd);
            logfd = -1;
        }
    }
    // If the file does not exist, the failed stream yields an empty string, which the "not
    // written" checks depend on.
    std::string file_text() {
        std::ifstream in(logfile);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> ring_lines() {
        std::vector<std::string> lines;
        // Following older from newest puts the most recent line at index 0.
        for (auto *line = ring->newest; line; line = line->older) lines.push_back(line->text);
        return lines;
    }
    fs::path directory;
    std::unique_ptr<LOGBUFFER> ring;
};

// Each case deletes the file and closes the descriptor, so the file holds only that case's line,
// which must carry " [0] " and the words expected for its level.
TEST_F(PutlogTest, WordsFollowTheClientId) {
    struct Case {
        int level;
        const char *words;
    } cases[] = {
        {0x2000000, "] error: advice: m\n"}, {0x2000002, "] error: network: m\n"},
        {0x1000800, "] warn: cache: m\n"},   {0, "] advice: m\n"},
        {0x4000000, "] profiles: m\n"},      {0x3, "] m\n"},  // several categories: no word
    };
    for (const auto &c : cases) {
        fs::remove(logfile);
        putlog_rotate_close();
        putlog(c.level, "m");
        std::string text = file_text();
        EXPECT_NE(text.find(c.words), std::string::npos) << c.level << ": " << text;
        EXPECT_NE(text.find(" [0] "), std::string::npos);
    }
}

// Bits are traced here, not meanings. With loglevel 0x8000000, the level 0x8000800 shares only the
// high bit and nothing is written. With 0xFFFFFFF, the level 0x8000000 has no other bit to share
// and nothing is written either.
TEST_F(PutlogTest, DebugNeedsTheDebugBitAndASharedCategory) {
    struct Case {
        int loglevel;
        int level;
        bool written;
    } cases[] = {
        {0x8000800, 0x8000800, true},
        {0x8000000, 0x8000800, false},
        {0x0000800, 0x8000800, false},
        {0xFFFFFFF, 0x8000000, false},
    };
    for (const auto &c : cases) {
        fs::remove(logfile);
        putlog_rotate_close();
        loglevel = c.loglevel;
        putlog(c.level, "dbg");
        EXPECT_EQ(file_text().find("dbg") != std::string::npos, c.written)
            << std::hex << c.loglevel;
    }
    EXPECT_TRUE(ring_lines().empty()) << "debug lines never reach the ring";
}

// With every bit except 0x4 set, the line stays out of the file but still enters the ring with its
// words. Level 0 is then written even with a mask of 0.
TEST_F(PutlogTest, DisabledCategoriesStillReachTheRing) {
    loglevel = ~0x4;
    putlog(0x4, "filtered %d", 1);
    EXPECT_EQ(file_text().find("filtered"), std::string::npos);
    ASSERT_EQ(ring_lines().size(), 1u);
    EXPECT_NE(ring_lines()[0].find("url filter: filtered 1"), std::string::npos);

    loglevel = 0;
    putlog(0, "always");
    EXPECT_NE(file_text().find("advice: always\n"), std::string::npos);
}

// Lines are formatted as printf would, whichever conversions they use.
TEST_F(PutlogTest, MessagesReadAsPrintfWouldWriteThem) {
    // Passed for %s. The expected text comes from the platform's snprintf, so putlog must print
    // whatever that prints for a null string.
    const char *none = nullptr;
    char expected[256];
    // Requires exactly one formatted line: the wanted text must appear, and no second "] advice: "
    // may follow it. The file is then deleted and closed so the next case starts empty. The line
    // argument is used only in the failure message.
    auto check = [&](const std::string &line) {
        std::string text = file_text();
        std::string want = std::string("] advice: ") + expected + "\n";
        EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
        EXPECT_EQ(text.find("] advice: ", text.find(want) + 1), std::string::npos) << line;
        fs::remove(logfile);
        putlog_rotate_close();
    };
// Expands the same arguments twice, once into snprintf for the expected text and once into putlog,
// and stringizes them for the failure message.
#define QV_CASE(...)                                      \
    do {                                                  \
        snprintf(expected, sizeof expected, __VA_ARGS__); \
        putlog(0, __VA_ARGS__);                           \
        check(#__VA_ARGS__);                              \
    } while (0)
    QV_CASE("%s %s", "GET", "http://example.com/a%20b");
    // Length modifiers are paired with extreme values, such as SIZE_MAX, -1LL << 62 and 1ULL <<
    // 63. Any conversion that consumed the wrong width would shift every later argument.
    QV_CASE("[IP:%s] %d of %u: %zu/%zd %ld %lu %lld %llu", "10.0.0.1", -42, 4000000000u,
            static_cast<size_t>(18446744073709551615ull), static_cast<ssize_t>(-7), -9000000000L,
            18000000000UL, -1LL << 62, 1ULL << 63);
    QV_CASE("%c%c 100%% %s", 'o', 'k', none);
    // Adjacent conversions and an escaped percent with nothing between them must still stay
    // aligned.
    QV_CASE("%i%%%s", 0, "");
    QV_CASE("no conversion at all");
    // Widths, precisions, flags and other conversions.
    QV_CASE("%5d|%-4s|%.2s|%x|%08.3f|%p", 42, "ab", "xyz", 255u, 3.14159,
            static_cast<void *>(nullptr));
    QV_CASE("%zx %lc", static_cast<size_t>(255), static_cast<wint_t>('w'));
#undef QV_CASE
}

// A message that already ends in a newline gets none added. The 20000-byte line starts after the
// first line's newline, and the file and the ring both cap the whole line, header included.
TEST_F(PutlogTest, NewlineOnlyWhenMissingAndLongLinesAreCut) {
    putlog(0, "ends\n");
    EXPECT_NE(file_text().find("ends\n"), std::string::npos);
    EXPECT_EQ(file_text().find("ends\n\n"), std::string::npos);

    std::string huge(20000, 'x');
    putlog(0, "%s", huge.c_str());
    std::string text = file_text();
    size_t start = text.find('\n') + 1;
    std::string line = text.substr(start);
    EXPECT_EQ(line.size(), 8192u);  // 8191 bytes of text plus the newline
    EXPECT_EQ(line.back(), '\n');
    // The ring keeps the cut text without its newline.
    EXPECT_EQ(ring_lines()[0].size(), 8191u);
}

// On an event loop a round's records leave together when the round ends:
// none is in the file while the fibers still run, all are whole and in order
// after it; log_flush_all (the shutdown) writes them at once.
TEST_F(PutlogTest, LoopRoundsWriteTheirRecordsWhenTheRoundEnds) {
    // AppendLog holds pointers to these locals, so they must live until log_file_close. The legend
    // is expected as the first line of a new file.
    std::string path = (directory / "records.log").string();
    std::shared_mutex lock;
    int fd = -1;
    uint64_t size = 0;
    const AppendLog records{&path, &lock, &fd, &size, "#legend\n"};
    auto text = [&] {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    };

    log_batch_rounds(true);
    EventLoop loop(64 * 1024);
    std::string seen_in_round;
    // Each posted task spawns one fiber. Fiber 1 reads the file while the round is still running.
    for (int fiber = 0; fiber < 2; fiber++) {
        loop.post([&, fiber] {
            loop.spawn([&, fiber] {
                for (int n = 0; n < 3; n++)
                    log_append_soon(records, "fiber " + std::to_string(fiber) + " record " +
                                                 std::to_string(n) + "\n");
                if (fiber == 1) seen_in_round = text();
            });
        });
    }
    // Once the loop is idle, the records of both fibers are present, whole and in fiber order.
    loop.run_until_idle();
    EXPECT_EQ(seen_in_round.find("record"), std::string::npos) << seen_in_round;
    EXPECT_EQ(text(),
              "#legend\nfiber 0 record 0\nfiber 0 record 1\nfiber 0 record 2\n"
              "fiber 1 record 0\nfiber 1 record 1\nfiber 1 record 2\n");

    std::string after_flush;
    loop.post([&] {
        loop.spawn([&] {
            log_append_soon(records, "shutting down\n");
            // Called inside a fiber, log_flush_all writes the held record before the round ends,
            // so after_flush already contains it.
            log_flush_all();
            after_flush = text();
        });
    });
    loop.run_until_idle();
    EXPECT_NE(after_flush.find("shutting down\n"), std::string::npos);
    // Batching is switched off before the descriptor behind fd is closed.
    log_batch_rounds(false);
    log_file_close(records);
}

// On a loop, a diagnostic line made while other fibers of the same round are
// still to run waits for the round's last fiber, which writes the held lines
// with its own in one go (or for the round's end, when that fiber logs
// nothing). A fiber alone in its round, and an error line, write at once;
// the crash handler's writer finds what is held. Order and text are kept.
TEST_F(PutlogTest, LoopLinesWaitForTheLastFiberOfTheirRound) {
    // Marks a fiber that logs nothing, so it can be the round's last fiber without writing.
    constexpr int SILENT = -1;
    struct Case {
        const char *name;
        std::vector<int> levels;         // one fiber each, all in one round
        std::vector<size_t> lines_seen;  // lines in the file right after each
    } cases[] = {
        {"alone", {LOG_REQUESTS}, {1}},
        {"three fibers", {LOG_REQUESTS, LOG_REQUESTS, LOG_WARNINGS}, {0, 0, 3}},
        {"an error between", {LOG_REQUESTS, LOG_ERRORS, LOG_REQUESTS}, {0, 2, 3}},
        {"the last says nothing", {LOG_REQUESTS, LOG_REQUESTS, SILENT}, {0, 0, 0}},
    };
    // Counts newlines, which equals the number of whole log lines in the file.
    auto lines = [&] {
        std::string text = file_text();
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    log_batch_rounds(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(logfile);
        putlog_rotate_close();
        std::vector<size_t> seen;
        std::string held_at_crash;
        size_t written = 0;
        {
            // The scope destroys the loop before the checks below run.
            EventLoop loop(64 * 1024);
            // All fibers are spawned from one posted task, so they share one round.
            loop.post([&] {
                for (size_t fiber = 0; fiber < c.levels.size(); fiber++) {
                    loop.spawn([&, fiber] {
                        if (c.levels[fiber] != SILENT) {
                            putlog(c.levels[fiber], "fiber %zu", fiber);
                            written++;
                        }
                        seen.push_back(lines());
                        // Fiber 0 probes the crash writer through a pipe and reads up to 4096
                        // bytes once. In "alone" it saw 1 line, so nothing is held. In "three
                        // fibers" it saw 0, so its own line must be among the held text.
                        if (fiber == 0) {
                            int pipe_fds[2];
                            ASSERT_EQ(pipe(pipe_fds), 0);
                            log_write_held_at_crash(pipe_fds[1]);
                            close(pipe_fds[1]);
                            char buffer[4096];
                            ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
                            close(pipe_fds[0]);
                            held_at_crash.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
                        }
                    });
                }
            });
            loop.run_until_idle();
        }
        // For "an error between": fiber 0 waits (0), the error line writes the held line with its
        // own (2), and the last fiber writes its line (3).
        EXPECT_EQ(seen, c.lines_seen);
        EXPECT_EQ(held_at_crash.find("fiber 0") != std::string::npos, c.lines_seen[0] == 0)
            << held_at_crash;
        std::string text = file_text();
        EXPECT_EQ(lines(), written) << text;
        size_t at = 0;
        // Each search starts after the previous match, so the lines must appear in fiber order.
        for (size_t fiber = 0; fiber < written; fiber++) {
            std::string mark = "fiber " + std::to_string(fiber) + "\n";
            size_t found = text.find(mark, at);
            ASSERT_NE(found, std::string::npos) << mark << " in order in " << text;
            at = found + mark.size();
        }
    }
    log_batch_rounds(false);
}

// For each action the directory and zip list are emptied first. The 901 bytes already present plus
// a header and 150 bytes pass 1000, so the file is rotated. Action 0 keeps no rotated file, action
// 1 keeps one queued for zipping, and action 2 keeps one without zipping.
TEST_F(PutlogTest, SizeRotationAppliesTheConfiguredAction) {
    for (int action : {0, 1, 2}) {
        putlog_rotate_close();
        for (auto &entry : fs::directory_iterator(directory)) fs::remove(entry.path());
        while (ziplist_size() > 0) zip_files();
        PROCESS_OLD_LOGS = action;
        LOG_SIZE_LIMIT = 1000;
        {
            std::ofstream existing(logfile);
            existing << std::string(900, 'e') << "\n";  // counts towards the limit
        }
        putlog(0, "%s", std::string(150, 'a').c_str());  // crosses 1000 bytes
        EXPECT_FALSE(fs::exists(logfile)) << action;
        size_t kept = 0;
        for (auto &entry : fs::directory_iterator(directory)) {
            kept++;
            EXPECT_NE(entry.path().filename().string().find("-native.log"), std::string::npos);
        }
        EXPECT_EQ(kept, action == 0 ? 0u : 1u) << action;
        EXPECT_EQ(ziplist_size(), action == 1 ? 1u : 0u);
        if (action == 1) {
            zip_files();
            EXPECT_EQ(ziplist_size(), 0u);
            bool gz = false;
            for (auto &entry : fs::directory_iterator(directory))
                gz |= entry.path().extension() == ".gz";
            EXPECT_TRUE(gz);
        }
        // The next line goes to a new file that holds none of the old bytes.
        putlog(0, "fresh");
        EXPECT_NE(file_text().find("fresh"), std::string::npos);
        EXPECT_EQ(file_text().find("eee"), std::string::npos);
    }
}

// Two quick renames must produce different names and keep both files. A path with no existing file
// yields an empty string.
TEST_F(PutlogTest, TimeStampedNamesAreUnique) {
    std::string first, second;
    for (std::string *name : {&first, &second}) {
        // The file is recreated on each pass because the rename moved it away.
        std::ofstream(logfile) << "x";
        *name = time_stamped_rename(logfile);
        EXPECT_FALSE(name->empty());
    }
    EXPECT_NE(first, second);
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
    EXPECT_EQ(time_stamped_rename("nodirectory.log"), "");
}

// With room for 1000, adding 1001 lines drops "0". A resize to -1 changes nothing. A resize to 3
// keeps 998 to 1000 and ends the chain at the oldest line. Capacity 0 empties the ring and refuses
// adds, and clear empties it but keeps its capacity.
TEST(LogBuffer, CapacityAndResize) {
    LOGBUFFER ring(1000);
    for (int i = 0; i < 1001; i++) logbuffer_add(&ring, std::to_string(i).c_str());
    EXPECT_EQ(ring.count, 1000);
    EXPECT_EQ(ring.newest->text, "1000");
    EXPECT_EQ(ring.oldest->text, "1");

    logbuffer_resize(&ring, -1);
    EXPECT_EQ(ring.count, 1000);
    logbuffer_resize(&ring, 3);
    EXPECT_EQ(ring.count, 3);
    EXPECT_EQ(ring.capacity, 3);
    EXPECT_EQ(ring.oldest->text, "998");
    EXPECT_EQ(ring.oldest->older, nullptr);

    logbuffer_resize(&ring, 0);
    EXPECT_EQ(ring.count, 0);
    EXPECT_EQ(ring.newest, nullptr);
    logbuffer_add(&ring, "ignored");
    EXPECT_EQ(ring.count, 0);

    logbuffer_resize(&ring, 5);
    logbuffer_add(&ring, "a");
    logbuffer_clear(&ring);
    EXPECT_EQ(ring.count, 0);
    EXPECT_EQ(ring.capacity, 5);
}

}  // namespace
