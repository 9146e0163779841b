// The pieces of the antivirus clients that do not need a daemon: clamd's
// answers, the clamd session pool, F-Prot's query and answers, Sophie's
// answers and the temporary files handed to daemons.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/socket.h"
#include "scan/clamav.h"
#include "scan/fprot.h"
#include "scan/scanner.h"
#include "scan/sophie.h"
#include "util/clock.h"
#include "util/filebuf.h"
#include "util/settings.h"

namespace {

// One input line with the result and virus text expected for it. The clamd and Sophie tables both
// use it, and an empty virus means the out-parameter must stay empty.
struct VerdictCase {
    const char *line;
    ScanResult result;
    const char *virus;
};

// The virus text kept is everything after "stream: ", the trailing "FOUND" included: "2: stream:
// Test.EICAR.HDB.UNOFFICIAL FOUND" gives "Test.EICAR.HDB.UNOFFICIAL FOUND". A colon inside the
// name (case 8) does not cut it short, and lowercase "ok" or "OK but" is a failure, not clean.
TEST(ClamdVerdict, SessionAnswers) {
    const VerdictCase cases[] = {
        {"1: stream: OK", ScanResult::Clean, ""},
        {"2: stream: Test.EICAR.HDB.UNOFFICIAL FOUND", ScanResult::Virus,
         "Test.EICAR.HDB.UNOFFICIAL FOUND"},
        // Only the exact clean answer is clean.
        {"6: stream: OKTest.Sample.UNOFFICIAL FOUND", ScanResult::Virus,
         "OKTest.Sample.UNOFFICIAL FOUND"},
        {"7: stream: OK FOUND", ScanResult::Virus, "OK FOUND"},
        {"8: stream: Win.Test:Colon FOUND", ScanResult::Virus, "Win.Test:Colon FOUND"},
        {"9: stream: ok", ScanResult::Failed, ""},
        {"10: stream: OK but", ScanResult::Failed, ""},
        // clamd failing is never a virus.
        {"3: INSTREAM size limit exceeded. ERROR", ScanResult::Failed, ""},
        {"4: stream: Can't allocate memory ERROR", ScanResult::Failed, ""},
        {"5: stream:", ScanResult::Failed, ""},
        {"", ScanResult::Failed, ""},
        {"garbage", ScanResult::Failed, ""},
    };
    for (const VerdictCase &c : cases) {
        // A fresh string for each case, so an expected empty virus checks that clean and failed
        // answers write nothing into it.
        std::string virus;
        EXPECT_EQ(clamd_verdict(c.line, virus), c.result) << c.line;
        EXPECT_EQ(virus, c.virus) << c.line;
    }
}

// The time the fake clock reports. Tests move it forward by hand and it is never reset, so a test
// may rely only on differences from its starting value.
time_t fake_now = 1000;
time_t fake_clock() {
    return fake_now;
}

class ClamavPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_threads = MAXTHREADS;
        // From here on the pool reads its ages from fake_now instead of the real clock.
        clock_set_source(fake_clock);
    }
    void TearDown() override {
        // Clean(true) empties the pool so no socket carries into the next test. MAXTHREADS is a
        // global, so its value is put back too.
        pool.Clean(true);
        MAXTHREADS = saved_threads;
        clock_set_source(nullptr);
    }
    ClamavPool pool;
    int saved_threads = 0;
};

TEST_F(ClamavPoolTest, CappedAtATenthOfTheThreadsOldestFirst) {
    // A tenth of 20 threads caps the pool at 2, so the third Add pushes out the first socket.
    MAXTHREADS = 20;
    std::vector<Socket *> added;
    for (int i = 0; i < 3; ++i) {
        auto socket = std::make_unique<Socket>();
        added.push_back(socket.get());
        pool.Add(std::move(socket));
    }
    EXPECT_EQ(pool.size(), 2u);
    // The first one was dropped; the oldest of the rest comes out first.
    EXPECT_EQ(pool.Find().get(), added[1]);
    EXPECT_EQ(pool.Find().get(), added[2]);
    // An empty pool gives a null pointer rather than failing.
    EXPECT_EQ(pool.Find(), nullptr);
}

TEST_F(ClamavPoolTest, BelowTenThreadsOnlyAgeLimits) {
    // A tenth of 5 would be 0, yet all four sockets stay, so below ten threads no count cap
    // applies.
    MAXTHREADS = 5;
    for (int i = 0; i < 4; ++i) {
        pool.Add(std::make_unique<Socket>());
        // Each socket is 30 seconds younger than the one before, and the loop ends 120 seconds
        // after the first Add.
        fake_now += 30;
    }
    EXPECT_EQ(pool.size(), 4u);
    // Added 120, 90, 60 and 30 seconds ago: those of 60 seconds or more go.
    pool.Clean(false);
    EXPECT_EQ(pool.size(), 1u);
    // Clean(true) drops every socket whatever its age.
    pool.Clean(true);
    EXPECT_EQ(pool.size(), 0u);
}

struct QueryCase {
    int options;
    int archive;
    const char *query;
};

// Each flag bit adds one word, and the words come out in a fixed order joined by "%20". 0x1 brings
// "-archive=" with the archive number, and "-remote-dtd%20" ends every query, even one with no
// options.
TEST(FProt, OptionsMakeTheQueryInOrder) {
    const QueryCase cases[] = {
        {0, 5, "-remote-dtd%20"},
        {0x1 | 0x4, 5, "-archive=5%20-ai%20-remote-dtd%20"},
        {0x2 | 0x8 | 0x10 | 0x20, 1, "-packed%20-noheur%20-nomacro%20-onlymacro%20-remote-dtd%20"},
    };
    for (const QueryCase &c : cases) EXPECT_EQ(FProtSection::query(c.options, c.archive), c.query);
}

// The second answer declares an external entity in a DOCTYPE and must still yield the detected
// name. The summary is matched without regard to case or surrounding whitespace, an infected
// summary without a name gives "unknown", and cut-off or foreign XML fails.
TEST(FProt, AnswersAreReadSafely) {
    struct AnswerCase {
        const char *xml;
        ScanResult result;
        const char *virus;
    } cases[] = {
        {"<fprot-results><summary>clean</summary></fprot-results>", ScanResult::Clean, ""},
        {"<!DOCTYPE fprot-results [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
         "<fprot-results><file><detected><name>W32/Test</name></detected></file>"
         "<summary>Infected</summary></fprot-results>",
         ScanResult::Virus, "W32/Test"},
        {"<fprot-results><summary>infected</summary></fprot-results>", ScanResult::Virus,
         "unknown"},
        {"<fprot-results><summary>\n  INFECTED \n</summary></fprot-results>", ScanResult::Virus,
         "unknown"},
        // Only the exact clean summary is clean.
        {"<fprot-results><summary>suspicious</summary></fprot-results>", ScanResult::Failed, ""},
        {"<fprot-results><summary>infected, cleaned</summary></fprot-results>", ScanResult::Failed,
         ""},
        {"<fprot-results><summary>", ScanResult::Failed, ""},
        {"<other/>", ScanResult::Failed, ""},
    };
    for (const AnswerCase &c : cases) {
        std::string virus;
        EXPECT_EQ(FProtSection::verdict(c.xml, virus), c.result) << c.xml;
        EXPECT_EQ(virus, c.virus) << c.xml;
    }
}

TEST(Sophie, OnlyTheExactCleanAnswerIsClean) {
    const VerdictCase cases[] = {
        {"0", ScanResult::Clean, ""},
        {"1:Test.Marker", ScanResult::Virus, "Test.Marker"},
        {"-1:cannot read file", ScanResult::Failed, ""},
        {"", ScanResult::Failed, ""},
        {"0k", ScanResult::Failed, ""},
        {"2:what", ScanResult::Failed, ""},
    };
    // Every case is checked with over_unix both true and false, so the answer is read the same way
    // whatever that flag is.
    for (bool over_unix : {true, false})
        for (const VerdictCase &c : cases) {
            std::string virus;
            EXPECT_EQ(SophieSection::verdict(c.line, over_unix, virus), c.result) << c.line;
            EXPECT_EQ(virus, c.virus) << c.line;
        }
}

TEST(ScanTempFile, PrivateFileWithTheBodyRemovedAfterUse) {
    Filebuf body;
    // 15 bytes with a NUL at offset 4; the size checks below show nothing is cut at the NUL.
    body.Add(std::string_view("body\0with a NUL", 15));
    std::string path;
    {
        // The inner block bounds the file's life, and it is destroyed at the closing brace.
        std::optional<ScanTempFile> file = ScanTempFile::create("/tmp", body);
        ASSERT_TRUE(file);
        path = file->path();
        // rfind with position 0 tests for a prefix: the path must start with "/tmp/qv".
        EXPECT_EQ(path.rfind("/tmp/qv", 0), 0u) << path;
        EXPECT_EQ(file->size(), 15);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // Only the owner may read and write the file.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 15);
    }
    // Once the ScanTempFile is gone, its file no longer exists.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // A directory that does not exist gives an empty optional.
    EXPECT_FALSE(ScanTempFile::create("/nonexistent-directory", body));
}

}  // namespace
