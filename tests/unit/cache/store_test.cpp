// Disk stores: object files and their names, journal lines, what a restart
// brings back (and what it drops), damaged files and MD5 checks, the
// deletion queue and the cleaning of a full store.
#include "cache/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cache/cache.h"
#include "http/cache_fill.h"
#include "support/policy_fixture.h"
#include "util/digest.h"
#include "util/hash.h"

namespace fs = std::filesystem;

namespace {

// Tests for the cache's disk store: the tab-separated journal line format and its parser, the
// hashed path of object files, the background unlink queue, and a StoreTest fixture that builds a
// CacheSection with one store in a per-test temporary directory under a fake clock. Store tests
// write objects through cache_open, add and cache_close. They then mimic a process restart with
// stop() followed by start(), which builds a new section over the same directory so the journal
// and object files are read back. Assertions check what later lookups serve, the store_figures
// counts, and which files the unlink queue deletes; several loops poll the pending count because
// deletion happens off the test's thread.
const std::string URL = "http://example.com/stored";

// Returns the file's bytes unchanged, so it can be compared with the header text plus the body
// that a store writes.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Journal, LinesRoundTripAndDamagedLinesAreRefused) {
    JournalLine line;
    line.flags = CACHE_DISK | CACHE_MEM;
    line.key = URL;
    line.size = 1234;
    line.mtime = 1000;
    line.atime = 2000;
    line.minage = 1;
    line.maxage = 2;
    line.defaultage = 3;
    line.lmfactor = 4;
    line.md5 = "0123456789abcdef0123456789abcdef";
    // The expected string at the next line fixes the order: flags in decimal, key, size, mtime,
    // atime, minage, maxage, defaultage, lmfactor, md5, each separated by one tab.
    std::string text = journal_format(line);
    EXPECT_EQ(text, "384\t" + URL + "\t1234\t1000\t2000\t1\t2\t3\t4\t" + line.md5);
    std::optional<JournalLine> back = journal_parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->flags, line.flags);
    EXPECT_EQ(back->key, URL);
    EXPECT_EQ(back->size, 1234u);
    EXPECT_EQ(back->atime, 2000);
    // All ten fields were present, so the parser reports that the line carried its own refresh
    // values.
    EXPECT_TRUE(back->has_refresh);
    EXPECT_EQ(back->lmfactor, 4u);
    EXPECT_EQ(back->md5, line.md5);

    // Five fields: the refresh values come from the rules, no digest.
    std::optional<JournalLine> short_line = journal_parse("128\t" + URL + "\t10\t5\t6");
    ASSERT_TRUE(short_line);
    EXPECT_FALSE(short_line->has_refresh);
    // A five-field line reads back with md5 "0", the value standing for no digest.
    EXPECT_EQ(short_line->md5, "0");

    // Every malformed line must give nullopt rather than a partly filled JournalLine. The last two
    // are a ten-field line whose digest holds a CR and has an extra field, and the empty string.
    for (const std::string &bad : std::vector<std::string>{
             std::string("128\t") + URL + "\t10\t5",  // four fields
             "x\t" + URL + "\t10\t5\t6",              // flags not a number
             "128\t" + URL + "\t-1\t5\t6",            // negative size
             "128\thttp://a/\x01\t10\t5\t6",          // control byte in key
             // a CR inside the digest would not be written back
             "128\t" + URL + "\t10\t5\t6\t1\t2\t3\t4\tab\rcd\tx", std::string("")})
        EXPECT_FALSE(journal_parse(bad)) << bad;
    EXPECT_FALSE(journal_key_ok("http://a/b\nc"));
    // A 9000-byte key is refused, so the accepted key length has a limit below that.
    EXPECT_FALSE(journal_key_ok(std::string(9000, 'a')));
    EXPECT_TRUE(journal_key_ok(URL));
}

// The path is the store directory, a two-digit hex bucket taken from hash_key over 256 buckets,
// then the MD5 hex of the key. The 999 start value shows that the out-parameter is overwritten
// with the bucket.
TEST(Journal, ObjectFilesLieInTheirHashedSubdirectory) {
    unsigned subdirectory = 999;
    std::string path = object_filename("/var/cache", URL, &subdirectory);
    char expected[16];
    // %.2x pads to two digits, so bucket 10 gives "/0a/".
    snprintf(expected, sizeof expected, "/%.2x/", hash_key(256, URL));
    EXPECT_EQ(path, "/var/cache" + std::string(expected) + md5_string(URL));
    EXPECT_LT(subdirectory, 256u);
}

TEST(UnlinkQueueTest, DeletesPacedAndZapRemovesEveryEntryOfAName) {
    // The pid in the name keeps concurrent runs of the test binary from sharing a directory.
    fs::path dir = fs::temp_directory_path() / ("qv-unlink-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto touch = [&](const std::string &name) {
        std::ofstream(dir / name) << "x";
        return (dir / name).string();
    };
    {
        // The queue lives in its own scope so its destructor has run before remove_all at the end.
        UnlinkQueue queue;
        std::string kept = touch("kept"), gone = touch("gone");
        // Files ahead of it keep the paced thread busy for a while.
        for (int n = 0; n < 30; n++) queue.add(touch("before-" + std::to_string(n)));
        // Queued twice, then recreated: neither request may delete it.
        queue.add(kept);
        queue.add(kept);
        queue.zap(kept);
        queue.add(gone);
        // Waits up to 500 × 2 ms, about one second, for the paced deletions to finish.
        for (int tries = 0; tries < 500 && queue.pending() > 0; tries++)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(queue.pending(), 0u);
        EXPECT_TRUE(fs::exists(kept));
        EXPECT_FALSE(fs::exists(gone));
        EXPECT_FALSE(fs::exists(dir / "before-0"));
        // A missing file is no failure worth keeping in the queue.
        queue.add((dir / "never-was").string());
        queue.drain();
        EXPECT_EQ(queue.pending(), 0u);
    }
    fs::remove_all(dir);
}

// The fixture installs fake_clock as the clock source, so tests move time by bumping this value,
// which orders access and modification times.
time_t fake_now = 1'000'000'000;
time_t fake_clock() {
    return fake_now;
}

class StoreTest : public PolicyFixture {
  protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        // Reset here because earlier tests advanced it.
        fake_now = 1'000'000'000;
        clock_set_source(fake_clock);
        cache_header_parser = http_header_parse_response;
        dir = fs::temp_directory_path() /
              ("qv-store-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        start();
    }
    void TearDown() override {
        stop();
        clock_set_source(nullptr);
        fs::remove_all(dir);
        PolicyFixture::TearDown();
    }
    // A cache with one store in `dir` (the process start).
    void start(const std::map<std::string, std::string> &store_values = {},
               const std::string &globals = "") {
        // Each call builds a fresh section and points the global cache_section at it. Store
        // defaults are 100M, cleansize 0 and MD5 checks on, and store_values replace them key by
        // key.
        cache = std::make_unique<CacheSection>();
        cache_section = cache.get();
        std::map<std::string, std::string> store = {{"enabled", "true"},
                                                    {"directory", dir.string()},
                                                    {"size", "100M"},
                                                    {"cleansize", "0"},
                                                    {"md5", "true"}};
        for (const auto &[name, value] : store_values) store[name] = value;
        // The refresh rule keeps objects for up to 86400 seconds, so stored responses are served
        // as hits.
        std::map<std::string, std::string> rule = {{"enabled", "true"}, {"keep", "true"},
                                                   {"minage", "0"},     {"maxage", "86400"},
                                                   {"defaultage", "0"}, {"lmfactor", "10"}};
        load(*cache, "<cache>" + globals + entry(*cache, "store", store) +
                         entry(*cache, "refresh", rule) + "</cache>");
    }
    void stop() {
        // The global is cleared before the section is destroyed, so it never points at a freed
        // object.
        cache_section = nullptr;
        cache.reset();
    }
    // Header only, for example response(5) announces a five-byte body; object files hold this text
    // followed by the body.
    static std::string response(size_t length) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
               "\r\nCache-Control: max-age=600\r\n\r\n";
    }
    CACHEMAP *store_open(const std::string &body_size_header, const std::string &key = URL) {
        auto c = connection(get_request(key));
        // The response header is passed to cache_open before any body bytes are added.
        return cache->cache_open(cache_asker(c.get()), key, body_size_header, CACHE_MODE_STORE);
    }
    void store(const std::string &body, const std::string &key = URL) {
        CACHEMAP *object = store_open(response(body.size()), key);
        ASSERT_NE(object, nullptr);
        // add returns 0 on success; closing with true commits the object, while false only
        // releases it.
        ASSERT_EQ(cache->add(object, body.data(), body.size()), 0);
        cache->cache_close(object, true);
    }
    CACHEMAP *lookup(const std::string &key = URL) {
        return cache->cache_open({}, key, {}, CACHE_MODE_LOOKUP);
    }
    // The body a lookup serves, or "(miss)".
    std::string served(const std::string &key = URL) {
        CACHEMAP *object = lookup(key);
        if (!object) return "(miss)";
        // The request always uses URL whatever the key; written() then returns what send delivered
        // to the client.
        auto c = connection(get_request(URL), true);
        cache->send(object, c->client.get());
        cache->cache_close(object, false);
        return written();
    }
    std::string file_of(const std::string &key = URL) { return object_filename(dir.string(), key); }

    fs::path dir;
    std::unique_ptr<CacheSection> cache;
};

TEST_F(StoreTest, ObjectFileHoldsTheResponseAndARestartServesIt) {
    std::string body(100000, 'b');
    store(body);
    EXPECT_EQ(read_file(file_of()), response(body.size()) + body);
    auto figures = cache->store_figures();
    ASSERT_EQ(figures.size(), 1u);
    EXPECT_EQ(figures[0].entries, 1);
    // The byte count covers the stored header as well as the body.
    EXPECT_EQ(figures[0].bytes, response(body.size()).size() + body.size());
    EXPECT_TRUE(fs::exists(dir / "journal"));

    // No rewrite, no orderly exit: the appended lines bring it back.
    stop();
    start();
    EXPECT_EQ(served(), body);
    EXPECT_EQ(cache->store_figures()[0].entries, 1);

    // After an orderly exit the rewritten journal does too.
    cache->graceful_exit();
    stop();
    EXPECT_FALSE(fs::exists(dir / "journal.new"));
    start();
    EXPECT_EQ(served(), body);
}

TEST_F(StoreTest, AnUnfinishedOrKilledObjectIsDroppedAtRestart) {
    std::string body(50000, 'w');
    CACHEMAP *writing = store_open(response(body.size()));
    ASSERT_NE(writing, nullptr);
    // Only half the body is added and the object is never closed, so the journal must not bring it
    // back.
    ASSERT_EQ(cache->add(writing, body.data(), body.size() / 2), 0);
    store("killed", URL + "/killed");
    // This one was complete but invalidated before the unannounced stop.
    cache->invalidate_key(URL + "/killed");
    // The process ends without a word to the journal, as a SIGKILL would
    // end it; the next start reads the journal as it was left.
    stop();
    start();
    EXPECT_EQ(served(), "(miss)");
    EXPECT_EQ(served(URL + "/killed"), "(miss)");
    EXPECT_EQ(cache->store_figures()[0].entries, 0);
    // Their files are queued for deletion.
    for (int tries = 0; tries < 500 && cache->unlinks_pending() > 0; tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(fs::exists(file_of()));
    EXPECT_FALSE(fs::exists(file_of(URL + "/killed")));
}

TEST_F(StoreTest, DamagedFilesAreMissesNeverCrashes) {
    const std::string body = "0123456789";
    // Truncated, empty, missing, one byte changed (found by the MD5).
    std::vector<std::function<void(const std::string &)>> damages = {
        [](const std::string &path) { truncate(path.c_str(), 20); },
        [](const std::string &path) { truncate(path.c_str(), 0); },
        [](const std::string &path) { unlink(path.c_str()); },
        [&](const std::string &path) {
            // Changes one byte three from the end without changing the size, so only the MD5
            // comparison can detect it.
            std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(-3, std::ios::end);
            file << 'X';
        },
    };
    for (size_t n = 0; n < damages.size(); n++) {
        std::string key = URL + "/" + std::to_string(n);
        // The body is ten bytes; truncating to 20 cuts into the header text, since the status line
        // alone is 17 bytes.
        store(body, key);
    }
    // Damage is done between stop and start, so only the restart's reading of journal and files
    // meets it.
    stop();
    for (size_t n = 0; n < damages.size(); n++) damages[n](file_of(URL + "/" + std::to_string(n)));
    start();
    for (size_t n = 0; n < damages.size(); n++)
        EXPECT_EQ(served(URL + "/" + std::to_string(n)), "(miss)") << "damage " << n;
}

// A line without a digest reads back as md5 "0"; this checks that a real digest whose first
// character is '0' is still compared.
TEST_F(StoreTest, DigestsBeginningWithZeroAreVerifiedToo) {
    // A body whose object (header and body) has a digest beginning with "0".
    std::string body;
    // About one hex digest in sixteen starts with '0', so a match turns up early; the assertion
    // below fails only if none of the 1000 candidates qualifies.
    for (int n = 0; n < 1000; n++) {
        std::string candidate = "body " + std::to_string(n);
        if (md5_string(response(candidate.size()) + candidate)[0] == '0') {
            body = candidate;
            break;
        }
    }
    ASSERT_FALSE(body.empty());
    store(body);
    stop();
    start();
    EXPECT_EQ(served(), body);  // the unchanged file passes
    stop();
    {
        std::fstream file(file_of(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(-1, std::ios::end);
        // Always writes a byte different from the last one, so the file really changes.
        file << (body.back() == 'x' ? 'y' : 'x');
    }
    start();
    EXPECT_EQ(served(), "(miss)");
}

TEST_F(StoreTest, ACopyRefreshedByA304StaysInTheStoreAcrossARestart) {
    store("hello");
    // Opened before the revalidation so it must keep serving the bytes it already had.
    CACHEMAP *reader = lookup();  // an old reader keeps the old bytes
    CACHEMAP *validating = lookup();
    ASSERT_NE(validating, nullptr);
    fake_now += 1000;
    // The 304 yields a new map distinct from the one being validated; its header X-New is checked
    // after the restart.
    CACHEMAP *fresh = cache->revalidated(
        validating, "HTTP/1.1 304 Not Modified\r\nCache-Control: max-age=900\r\nX-New: 1\r\n\r\n");
    ASSERT_NE(fresh, nullptr);
    ASSERT_NE(fresh, validating);
    cache->sync_to_disk(fresh);
    cache->cache_close(fresh, false);
    auto c = connection(get_request(URL), true);
    // send returns the five body bytes the old reader still holds.
    EXPECT_EQ(cache->send(reader, c->client.get()), 5);
    EXPECT_EQ(written(), "hello");
    cache->cache_close(reader, false);
    // The refreshed copy replaces the old one rather than adding a second entry.
    EXPECT_EQ(cache->store_figures()[0].entries, 1);
    stop();
    start();
    CACHEMAP *again = lookup();
    ASSERT_NE(again, nullptr);
    EXPECT_NE(cache->cachemap_headers(again).find("X-New: 1"), std::string::npos);
    cache->cache_close(again, false);
    EXPECT_EQ(served(), "hello");
}

TEST_F(StoreTest, AReaderOfAKilledCopyKeepsItsBytesWhileANewCopyTakesTheName) {
    store("old!!");
    CACHEMAP *reader = lookup();
    ASSERT_NE(reader, nullptr);
    cache->invalidate_key(URL);
    store("new!!");
    // The new copy takes the same file name, because the name comes from the key alone.
    EXPECT_EQ(read_file(file_of()), response(5) + "new!!");
    auto c = connection(get_request(URL), true);
    EXPECT_EQ(cache->send(reader, c->client.get()), 5);
    EXPECT_EQ(written(), "old!!");
    // Releasing the killed copy queues a deletion, which must not remove the file now owned by the
    // new copy.
    cache->cache_close(reader, false);  // its deletion must spare the new file
    for (int tries = 0; tries < 500 && cache->unlinks_pending() > 0; tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(read_file(file_of()), response(5) + "new!!");
    stop();
    start();
    EXPECT_EQ(served(), "new!!");
}

TEST_F(StoreTest, KeysWithControlBytesStayInMemoryAndOutOfTheJournal) {
    // The tab fails journal_key_ok, so the object is served from memory, counts no store entry and
    // leaves the journal without the key.
    std::string key = URL + "/a\tb";
    auto c = connection(get_request(URL));
    CACHEMAP *object = cache->cache_open(cache_asker(c.get()), key, response(6), CACHE_MODE_STORE);
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(cache->add(object, "tabbed", 6), 0);
    cache->cache_close(object, true);
    EXPECT_EQ(served(key), "tabbed");
    EXPECT_EQ(cache->store_figures()[0].entries, 0);
    EXPECT_EQ(read_file((dir / "journal").string()).find("a\tb"), std::string::npos);
}

TEST_F(StoreTest, ANewObjectKeepsItsFileWhenTheOldOnesDeletionIsQueued) {
    store("first");
    // A later time separates the two copies.
    fake_now += 1;
    // Recreated: the old copy's file is queued for deletion, then the new
    // copy takes the name at once.
    store("second");
    for (int tries = 0; tries < 500 && cache->unlinks_pending() > 0; tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(fs::exists(file_of()));
    EXPECT_EQ(served(), "second");
    stop();
    start();
    EXPECT_EQ(served(), "second");
}

TEST_F(StoreTest, CleaningBringsAFullStoreToItsTargetAndSparesObjectsInUse) {
    stop();
    // 25 MB allowed; a cleaning frees at least 10 MB.
    start({{"size", "25000000"}}, "<memsize>200M</memsize>");
    // Each object is 4,000,000 body bytes plus a header. Six make about 24 MB, under the
    // 25,000,000 limit, and the seventh pushes the store to about 28 MB.
    std::string body(4'000'000, 'c');
    for (int n = 0; n < 6; n++) {
        store(body, URL + "/" + std::to_string(n));
        fake_now += 1;
    }
    // Held open, the oldest object must survive the cleaning.
    CACHEMAP *held = lookup(URL + "/0");  // the oldest, but in use
    ASSERT_NE(held, nullptr);
    fake_now += 1;
    // The seventh object takes the store over its size.
    store(body, URL + "/6");
    CACHEMAP *probe = lookup(URL + "/6");
    ASSERT_NE(probe, nullptr);
    cache->cache_close(probe, false);
    auto figures = cache->store_figures();
    // The bound is 25,000,000 − 10,000,000 + 4,000,000 + 200 = 19,000,200 bytes, allowing one
    // object plus its header beyond the cleaning target.
    EXPECT_LE(figures[0].bytes, 25'000'000u - 10'000'000u + body.size() + 200);
    EXPECT_TRUE(cache->exists(URL + "/0"));
    // /1 is the oldest object not in use, so the cleaning removes it.
    EXPECT_FALSE(cache->exists(URL + "/1"));
    EXPECT_TRUE(cache->exists(URL + "/6"));
    cache->cache_close(held, false);
    CACHEMAP *again = lookup(URL + "/0");
    ASSERT_NE(again, nullptr);
    // After the holder is released, /0 is still served at its full 4,000,000-byte size.
    EXPECT_EQ(cache->get_cachemap_size(again), body.size());
    cache->cache_close(again, false);
}

}  // namespace
