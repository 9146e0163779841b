// The site cache and its files: one record per site whatever the letter
// case, lines that are no record skipped and counted, a file always
// replaced whole.
#include "categories/vexmarks_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace {

// Builds the score column of a record line: VEXMARKS_SLOTS decimals joined by commas, all 0 except
// slot `first`, which gets `value`. For example, scores_text(25, 10) puts "10" as the 26th number.
// With the default arguments slot 0 gets 0, so scores_text() is all zeros.
std::string scores_text(int first = 0, int value = 0) {
    std::string text;
    for (int i = 0; i < VEXMARKS_SLOTS; i++) {
        // Writing the comma before every number except the first leaves no separator at either
        // end. The parser treats any extra field as a wrong score count.
        if (i) text += ",";
        text += std::to_string(i == first ? value : 0);
    }
    return text;
}

// Gives the parsed form that matches scores_text: a value-initialised (all zero) VexmarkScores
// with one slot set, so parse results compare with a single EXPECT_EQ.
VexmarkScores scores_with(int index, uint16_t value) {
    VexmarkScores scores{};
    scores[static_cast<size_t>(index)] = value;
    return scores;
}

TEST(VexmarksLine, RecordsAndLinesThatAreNone) {
    std::string line = "shop.example.\t" + scores_text(25, 10);
    auto record = vexmarks_line_parse(line);  // views into `line`
    ASSERT_TRUE(record);
    EXPECT_EQ(record->first, "shop.example") << "one trailing dot is not part of the name";
    EXPECT_EQ(record->second, scores_with(25, 10));
    // Only success is checked here, so a temporary line is enough. It covers the shortest name and
    // the last slot at the largest 16-bit value.
    EXPECT_TRUE(vexmarks_line_parse("x\t" + scores_text(31, 65535)));

    // The refused cases are built from this all-zero list. substr(2) drops the leading "0," (one
    // score short), while appending ",0" adds one. substr(1) drops the first digit so that another
    // first field takes its place. The 31 and 33 cases mean a record needs exactly 32 scores.
    std::string full = scores_text();
    struct Case {
        const char *what;
        std::string line;
    } refused[] = {
        {"no tab", "shop.example " + full},
        {"no name", "\t" + full},
        {"only a dot", ".\t" + full},
        {"two trailing dots", "a.example..\t" + full},
        {"an empty label", "a..example\t" + full},
        {"a leading dot", ".a.example\t" + full},
        {"31 scores", "a\t" + full.substr(2)},
        {"33 scores", "a\t" + full + ",0"},
        {"above 65535", "a\t" + scores_text(0, 65536)},
        {"negative", "a\t-1" + full.substr(1)},
        {"empty score", "a\t," + full.substr(1)},
        {"not a number", "a\tx" + full.substr(1)},
        {"space after", "a\t" + full + " "},
        {"control byte", std::string("a\x01"
                                     "b\t") +
                             full},
        {"space in the name", "a b\t" + full},
        {"name over 1024 bytes", std::string(1025, 'n') + "\t" + full},
    };
    // Each case must give an empty result. The label is streamed so that a failure names the rule
    // the line broke.
    for (const Case &c : refused) EXPECT_FALSE(vexmarks_line_parse(c.line)) << c.what;
    // This is the boundary of the 1025-byte case above: a name of exactly 1024 bytes is still
    // accepted.
    EXPECT_TRUE(vexmarks_line_parse(std::string(1024, 'n') + "\t" + full));

    std::string out;
    vexmarks_line_append(out, "a.example", scores_with(0, 3));
    // The append puts the newline before the record, not after it. A file is therefore a leading
    // newline followed by records, with no newline at the end.
    EXPECT_EQ(out, "\na.example\t" + scores_text(0, 3));
}

// As seen here, store returns 1 and then 2 when a site is added, and 0 when an existing record is
// replaced.
TEST(VexmarksSiteCache, OneRecordPerSiteWhateverTheLetterCase) {
    VexmarkSiteCache cache;
    EXPECT_EQ(cache.store("Shop.Example", scores_with(25, 10)), 1u);
    EXPECT_EQ(cache.store("news.example", scores_with(21, 7)), 2u);
    // Only the letter case differs, so this hits the Shop.Example record and replaces its scores.
    // The size stays 2.
    EXPECT_EQ(cache.store("SHOP.example", scores_with(25, 12)), 0u) << "replaced, not added";
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.find("shop.EXAMPLE"), scores_with(25, 12));
    EXPECT_FALSE(cache.find("other.example"));
    // Every store counts as a change, the replacement included: three stores give three changes
    // even though only two sites exist.
    EXPECT_EQ(cache.changes(), 3u);

    std::string text;
    // dump appends one line per site and returns 3, the change count at that moment, not the two
    // lines it wrote. That count is what written() is later given.
    uint64_t dumped = cache.dump(text);
    EXPECT_EQ(dumped, 3u);
    // The name as first stored, each site once.
    EXPECT_NE(text.find("\nShop.Example\t" + scores_text(25, 12)), std::string::npos) << text;
    EXPECT_NE(text.find("\nnews.example\t" + scores_text(21, 7)), std::string::npos) << text;
    // Each record starts with a newline, so two newlines mean exactly two records, and the
    // replaced site is not written twice.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

    // Changes made after a dump stay to write.
    EXPECT_TRUE(cache.remove("NEWS.example"));
    EXPECT_FALSE(cache.remove("news.example"));
    // remove is case-insensitive and the second call finds nothing. The removal makes a fourth
    // change, and written(3) clears only the three covered by the dump, which leaves 1 still to
    // write.
    cache.written(dumped);
    EXPECT_EQ(cache.changes(), 1u);
    EXPECT_EQ(cache.size(), 1u);
}

// Names made of the same letters in another order, or with the dot moved, must stay separate
// records. Only letter case is folded.
TEST(VexmarksSiteCache, NamesOfTheSameLettersAreToldApart) {
    VexmarkSiteCache cache;
    const char *names[] = {"ab.example", "ba.example", "a.bexample", "AB.example"};
    for (int i = 0; i < 3; i++) cache.store(names[i], scores_with(i, static_cast<uint16_t>(i + 1)));
    for (int i = 0; i < 3; i++) EXPECT_EQ(cache.find(names[i]), scores_with(i, i + 1)) << names[i];
    // AB.example was never stored, but it folds to ab.example, so it finds that record: slot 0,
    // value 1.
    EXPECT_EQ(cache.find(names[3]), scores_with(0, 1));
    EXPECT_EQ(cache.size(), 3u);
}

// Each test gets a fresh temporary directory. `dir` is a reference to temp.path, and it is valid
// because members are initialised in declaration order, so temp exists before dir binds to it.
class VexmarksFiles : public ::testing::Test {
  protected:
    // Stops the test at once if the temporary directory could not be made.
    void SetUp() override { ASSERT_FALSE(temp.path.empty()); }
    void write(const std::string &name, const std::string &text) { temp.write(name, text); }
    std::string read(const std::string &name) { return temp.read(name); }
    bool exists(const std::string &name) { return temp.exists(name); }

    TempDir temp;
    const std::string &dir = temp.path;
};

TEST_F(VexmarksFiles, MalformedLinesAreSkippedAndCountedAndTheRestIsKept) {
    // The text opens with a newline, as written files do. The first record ends in CRLF and is
    // still counted as a record.
    std::string text = "\nshop.example\t" + scores_text(25, 10) + "\r\n";
    text += "broken line\n";
    text += std::string(3000, 'x') + "\t" + scores_text() + "\n";  // longer than a line may be
    text += "news.example\t" + scores_text(21, 7) + "\n";
    text += "shop.example\t" + scores_text(25, 11);  // last line without its end; replaces
    write("hints.vexmarks", text);
    VexmarkSiteCache cache;
    VexmarkFileRead got = vexmarks_file_read(dir + "/hints.vexmarks", cache);
    EXPECT_TRUE(got.opened);
    // The three records are shop twice and news. The two malformed lines are "broken line" and the
    // 3000-byte line. The empty first line counts as neither.
    EXPECT_EQ(got.records, 3u);
    EXPECT_EQ(got.malformed, 2u);
    EXPECT_EQ(cache.size(), 2u);
    // The last shop line replaces the first one, so 11 is kept and only two sites remain.
    EXPECT_EQ(cache.find("shop.example"), scores_with(25, 11));
    EXPECT_EQ(cache.find("news.example"), scores_with(21, 7));

    VexmarkFileRead missing = vexmarks_file_read(dir + "/none.vexmarks", cache);
    EXPECT_FALSE(missing.opened);
    // A missing file is reported through `opened` and the errno value in `error`, not as a
    // malformed line.
    EXPECT_EQ(missing.error, ENOENT);
    // What is no plain file is refused at once, a FIFO without a writer too.
    ASSERT_EQ(mkfifo((dir + "/fifo.vexmarks").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir + "/dir.vexmarks").c_str(), 0755), 0);
    // Opening a FIFO for reading blocks until a writer appears. This check would therefore hang
    // unless the reader refuses the FIFO before waiting on it.
    for (const char *name : {"/fifo.vexmarks", "/dir.vexmarks"}) {
        VexmarkFileRead refused = vexmarks_file_read(dir + name, cache);
        EXPECT_FALSE(refused.opened) << name;
        EXPECT_NE(refused.error, 0) << name;
    }
}

TEST_F(VexmarksFiles, TheCacheFileIsReplacedWholeThroughANewFile) {
    // A 077 umask would give new files mode 0600. The 0644 checked below therefore shows that the
    // writer sets the mode itself.
    mode_t old_mask = umask(077);
    VexmarkSiteCache cache;
    cache.store("shop.example", scores_with(25, 10));
    cache.store("news.example", scores_with(21, 7));
    write(VEXMARKS_CACHE_FILE, "old contents\n");
    struct stat before, after;
    // The old file's inode is recorded so that a different inode afterwards proves the path now
    // names a new file.
    ASSERT_EQ(stat((dir + "/" + VEXMARKS_CACHE_FILE).c_str(), &before), 0);

    std::string nested = dir + "/made/here";
    // The nested target does not exist yet, so this write succeeds only if the writer creates the
    // missing directories.
    ASSERT_TRUE(vexmarks_file_write(nested, cache)) << "missing directories are made";
    ASSERT_TRUE(vexmarks_file_write(dir, cache));
    umask(old_mask);
    // A successful write clears every pending change.
    EXPECT_EQ(cache.changes(), 0u);
    ASSERT_EQ(stat((dir + "/" + VEXMARKS_CACHE_FILE).c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "a new file, not the old one rewritten";
    EXPECT_EQ(after.st_mode & 0777, 0644u);
    // After success, no file is left under the name that the new contents passed through.
    EXPECT_FALSE(exists(std::string(VEXMARKS_CACHE_FILE) + ".new"));

    // It reads back as it was.
    VexmarkSiteCache again;
    VexmarkFileRead got = vexmarks_file_read(dir + "/" + VEXMARKS_CACHE_FILE, again);
    EXPECT_EQ(got.records, 2u);
    EXPECT_EQ(got.malformed, 0u);
    EXPECT_EQ(again.find("news.example"), scores_with(21, 7));
    // A written file starts with a newline, as vexmarks_line_append produces.
    EXPECT_EQ(read(VEXMARKS_CACHE_FILE).front(), '\n');
}

TEST_F(VexmarksFiles, AFailedWriteLeavesNoNewFileAndKeepsTheChanges) {
    VexmarkSiteCache cache;
    cache.store("shop.example", scores_with(25, 10));
    // The hints directory is a file: nothing can be made in it.
    write("plain", "x");
    // The hints path is a plain file, so nothing can be created under it. The change count stays 1
    // so that a later write still carries the record.
    EXPECT_FALSE(vexmarks_file_write(dir + "/plain", cache));
    EXPECT_EQ(cache.changes(), 1u);
    // The new file's name is taken by a directory: it cannot be created.
    ASSERT_EQ(mkdir((dir + "/" + VEXMARKS_CACHE_FILE + ".new").c_str(), 0755), 0);
    write(VEXMARKS_CACHE_FILE, "kept\n");
    // The write fails before touching the existing cache file, whose contents are checked next.
    EXPECT_FALSE(vexmarks_file_write(dir, cache));
    EXPECT_EQ(read(VEXMARKS_CACHE_FILE), "kept\n");
    EXPECT_EQ(cache.changes(), 1u);
}

TEST(VexmarksLines, LongLinesAreReportedWithoutBeingHeld) {
    // mkstemp fills in the XXXXXX in place. Unlinking right away leaves the file reachable only
    // through fd, so nothing remains once it is closed.
    char pattern[] = "/tmp/qv-vexmarks-lines-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    unlink(pattern);
    // The three lines are a short one, a 200000-byte one far over the limit of 10, and a last line
    // with no newline.
    std::string text = "one\n" + std::string(200000, 'x') + "\nthree";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The write left the offset at the end, so reading must start again from the beginning.
    lseek(fd, 0, SEEK_SET);
    std::vector<std::string> lines;
    // The callback gets each line that fits, or nullopt for one longer than the limit. The reader
    // still skips to the next line after a long one and reports the unterminated last line.
    EXPECT_TRUE(vexmarks_lines_read(fd, 10, [&](std::optional<std::string_view> line) {
        lines.push_back(line ? std::string(*line) : "<long>");
        return true;
    }));
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "<long>", "three"}));
    // The reader stops when asked to.
    lseek(fd, 0, SEEK_SET);
    lines.clear();
    // Returning false from the callback ends the read after the first line, so exactly one entry
    // is pushed.
    vexmarks_lines_read(fd, 10, [&](std::optional<std::string_view>) {
        lines.push_back("");
        return false;
    });
    EXPECT_EQ(lines.size(), 1u);
    close(fd);
}

}  // namespace
