// Filebuf: capacity rules, editing, lines, files and gzip/deflate coding,
// checked against zlib itself and the gzip program.
#include "util/filebuf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "log/log.h"
#include "support/log_capture.h"

namespace {

// Builds a buffer holding the given bytes through Add.
Filebuf make(std::string_view text) {
    Filebuf b;
    b.Add(text);
    return b;
}

// The same seed gives the same bytes, so failures repeat. Each byte is the low 8 bits of one
// mt19937 output.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(rng());
    return s;
}

// A private directory for files, removed with its contents.
class TempDir {
  public:
    // mkdtemp replaces the XXXXXX in the pattern in place and creates the directory; path_ keeps a
    // copy of the resulting name.
    TempDir() {
        char pattern[] = "/tmp/qv_filebuf_XXXXXX";
        path_ = mkdtemp(pattern);
    }
    // Removes the directory and everything in it through the shell.
    ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
    std::string file(const char *name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Reads a whole file through Filebuf::Read into a string, also checking that the read did not
// fail.
std::string slurp(const std::string &path) {
    Filebuf b;
    EXPECT_GE(b.Read(path.c_str()), 0);
    return std::string(b.view());
}

// Raw inflate through zlib directly, for cross-checks.
std::string zlib_inflate(std::string_view in, int window) {
    // The window follows inflateInit2: 16 + 15 accepts only a gzip wrapper, and -15 means raw
    // deflate with no wrapper. Output is collected 4096 bytes at a time until inflate returns
    // something other than Z_OK, and that status must be Z_STREAM_END.
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, window), Z_OK);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char area[4096];
    int status;
    do {
        zs.next_out = reinterpret_cast<Bytef *>(area);
        zs.avail_out = sizeof area;
        status = inflate(&zs, Z_NO_FLUSH);
        out.append(area, sizeof area - zs.avail_out);
    } while (status == Z_OK);
    EXPECT_EQ(status, Z_STREAM_END);
    inflateEnd(&zs);
    return out;
}

// ---- Capacity and editing ---------------------------------------------------

TEST(FilebufCapacity, ResizeSteps) {
    // Each case resizes to first, then to second, and checks the size, the capacity and whether
    // the storage stayed. Capacity grows in 65536-byte steps and shrinks only when more than one
    // step would be spare. From 196608 to 131072 the spare is exactly 65536, so the capacity
    // stays. For 131071 the spare is 65537, so it drops to 131072.
    struct {
        size_t first, second, capacity;
        bool same_storage;
    } cases[] = {
        {1, 1, 65536, true},
        {1, 65536, 65536, true},
        {1, 65537, 131072, false},
        {196608, 131072, 196608, true},   // 64 KiB to spare: kept
        {196608, 131071, 131072, false},  // more to spare: given back
        {196608, 1, 65536, false},
        {131072, 0, 131072, true},  // never reallocated to nothing
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " -> " + std::to_string(c.second));
        Filebuf b;
        b.Resize(c.first);
        char *before = b.data;
        b.Resize(c.second);
        EXPECT_EQ(b.size, c.second);
        EXPECT_EQ(b.capacity, c.capacity);
        EXPECT_NE(b.data, nullptr);
        if (c.same_storage) {
            EXPECT_EQ(b.data, before);
        }
    }
    // A default buffer owns no storage.
    Filebuf fresh;
    EXPECT_EQ(fresh.size, 0u);
    EXPECT_EQ(fresh.capacity, 0u);
    EXPECT_EQ(fresh.data, nullptr);
}

// Reserve sets the capacity to exactly the size asked. Adds that fit keep that capacity, and
// asking for less never shrinks it.
TEST(FilebufCapacity, ReserveTakesExactlyWhatAShortTextNeeds) {
    Filebuf b;
    b.Reserve(300);
    EXPECT_EQ(b.capacity, 300u);
    b.Add(std::string(299, 'h'));
    // Appends one NUL byte, as the substr check at the end shows.
    b.Add("", 1);
    EXPECT_EQ(b.capacity, 300u);  // no step of 64 KiB for a header
    EXPECT_EQ(b.size, 300u);
    b.Reserve(10);  // never shrinks
    EXPECT_EQ(b.capacity, 300u);
    // The text no longer fits in 300 bytes, so the buffer grows, and the earlier bytes must
    // survive.
    b.Add("more");
    EXPECT_EQ(b.size, 304u);
    EXPECT_EQ(b.view().substr(299), std::string_view("\0more", 5));
}

// 200000 random bytes are added in 7000-byte pieces, 28 whole pieces and then 4000 bytes, forcing
// several growth steps. Embedded NULs must pass through, and the capacity stays a multiple of
// FILEBUF_STEP.
TEST(FilebufEdit, AddKeepsBytesAcrossGrowth) {
    Filebuf b;
    std::string big = random_bytes(200000, 1);
    for (size_t pos = 0; pos < big.size(); pos += 7000) b.Add(big.substr(pos, 7000));
    b.Add(std::string_view("\0x", 2));
    EXPECT_EQ(b.view(), big + std::string("\0x", 2));
    EXPECT_EQ(b.capacity % FILEBUF_STEP, 0u);
}

// Replace(start, end, text) puts text in place of bytes [start, end). For {2, 5, "xyz"} on
// "0123456789" it keeps "01", drops "234" and keeps "56789", giving "01xyz56789". An empty range
// inserts, and empty text deletes.
TEST(FilebufEdit, ReplaceTable) {
    struct {
        size_t start, end;
        const char *text, *result;
    } cases[] = {
        {2, 5, "", "0156789"},          {2, 5, "abcdef", "01abcdef56789"},
        {2, 5, "xyz", "01xyz56789"},    {0, 0, "x", "x0123456789"},
        {10, 10, "z", "0123456789z"},   {0, 10, "", ""},
        {9, 10, "end", "012345678end"}, {0, 1, "", "123456789"},
    };
    for (const auto &c : cases) {
        Filebuf b = make("0123456789");
        b.Replace(c.start, c.end, c.text);
        EXPECT_EQ(b.view(), c.result) << c.start << "," << c.end << "," << c.text;
    }
    // Text taken from the buffer itself survives the storage moving.
    Filebuf self = make("abc");
    // Adding the buffer's own view doubles "abc" to "abcabc", even if the storage moves while
    // growing.
    self.Add(self.view());
    // Replacing "a" with the bytes at positions 3 to 5, which are "abc", gives "abc" + "bcabc".
    self.Replace(0, 1, std::string_view(self.data + 3, 3));
    EXPECT_EQ(self.view(), "abcbcabc");
    // The buffer is exactly one step full, so appending its own view must grow the storage while
    // copying from it.
    Filebuf grow = make(std::string(FILEBUF_STEP, 'g'));
    grow.Add(grow.view());
    EXPECT_EQ(grow.view(), std::string(2 * FILEBUF_STEP, 'g'));
    // Growing far past the first step moves the tail intact.
    Filebuf b = make("head|tail");
    std::string middle(100000, 'm');
    // Puts 100000 bytes in place of the "|".
    b.Replace(4, 5, middle);
    EXPECT_EQ(b.view(), "head" + middle + "tail");
}

// Trim(n) drops the first n bytes, and Shorten cuts the capacity down to the size. Dup copies only
// the bytes, into storage of exactly their size, and leaves content_type empty. Swap exchanges the
// bytes but each buffer keeps its content_type. Swap(nullptr) leaves the buffer empty with no
// storage.
TEST(FilebufEdit, TrimShortenDupSwap) {
    Filebuf b = make("abcdef");
    b.Trim(2);
    EXPECT_EQ(b.view(), "cdef");
    b.Trim(4);
    EXPECT_EQ(b.size, 0u);

    Filebuf c = make("hello");
    c.Shorten();
    EXPECT_EQ(c.capacity, 5u);
    EXPECT_EQ(c.view(), "hello");
    c.content_type = "text/html";
    Filebuf d = c.Dup();
    EXPECT_EQ(d.view(), "hello");
    EXPECT_EQ(d.capacity, 5u);
    EXPECT_TRUE(d.content_type.empty());
    // Writing to the copy leaves the original alone, because Dup gives separate storage.
    d.data[0] = 'J';
    EXPECT_EQ(c.view(), "hello");

    Filebuf e = make("other");
    e.content_type = "image/gif";
    c.Swap(&e);
    EXPECT_EQ(c.view(), "other");
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.data, nullptr);
    EXPECT_EQ(c.content_type, "text/html");
    EXPECT_EQ(e.content_type, "image/gif");
    c.Swap(nullptr);
    EXPECT_EQ(c.size, 0u);
    EXPECT_EQ(c.capacity, 0u);
    EXPECT_EQ(c.data, nullptr);

    // Duplicating an empty buffer still works but logs a message.
    LogCapture log;
    Filebuf empty;
    Filebuf copy = empty.Dup();
    EXPECT_EQ(copy.size, 0u);
    EXPECT_TRUE(log.contains("duplicated a 0 size Filebuf"));
}

// Addf appends printf-style output. Output longer than FILEBUF_ADDF_MAX is cut to exactly that
// many bytes, and no NUL follows it.
TEST(FilebufEdit, AddfCutsAt16383WithoutNul) {
    Filebuf b;
    b.Addf("%d-%s", 42, "x");
    EXPECT_EQ(b.view(), "42-x");
    Filebuf big;
    big.Addf("%s", std::string(20000, 'q').c_str());
    EXPECT_EQ(big.size, FILEBUF_ADDF_MAX);
    EXPECT_EQ(big.view(), std::string(FILEBUF_ADDF_MAX, 'q'));
}

// Each of these ends the process with exit code 1: a Trim past the size, a range ending past the
// size, or a start after the end.
TEST(FilebufEdit, BrokenPositionsAreFatal) {
    EXPECT_EXIT(make("abc").Trim(4), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(make("abc").Replace(2, 4, "x"), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(make("abc").Replace(2, 1, "x"), ::testing::ExitedWithCode(1), "");
}

// to_stack splits on '\n'. One final newline adds no empty line, but a second one does, and a '\r'
// stays in its line. A buffer with no storage yields no lines, while one emptied by Resize(0)
// still has storage and yields a single empty line.
TEST(FilebufLines, ToStackTable) {
    using V = std::vector<std::string>;
    struct {
        std::string text;
        V lines;
    } cases[] = {
        {"a\nb\n", {"a", "b"}}, {"a\n\nb", {"a", "", "b"}}, {"a\r\nb", {"a\r", "b"}},
        {"\n", {""}},           {"one", {"one"}},           {"a\n\n", {"a", ""}},
    };
    for (const auto &c : cases) EXPECT_EQ(make(c.text).to_stack(), c.lines) << c.text;
    EXPECT_EQ(Filebuf().to_stack(), V{});
    Filebuf emptied = make("x");
    emptied.Resize(0);
    EXPECT_EQ(emptied.to_stack(), V{""});
}

// ---- Files ------------------------------------------------------------------

TEST(FilebufFiles, SaveTruncatesAndReadAppends) {
    // Save returns the bytes written and truncates the file, so "new" replaces the 25-byte
    // content. Read appends to what the buffer holds and returns the bytes read.
    TempDir dir;
    std::string path = dir.file("f");
    EXPECT_EQ(make("a much longer old content").Save(path.c_str()), 25);
    EXPECT_EQ(make("new").Save(path.c_str()), 3);
    EXPECT_EQ(slurp(path), "new");

    std::string big = random_bytes(100000, 2);
    EXPECT_EQ(make(big).Save(path.c_str()), 100000);
    Filebuf b = make("prefix");
    EXPECT_EQ(b.Read(path.c_str()), 100000);
    EXPECT_EQ(b.view(), "prefix" + big);

    // Over the limit nothing is appended.
    Filebuf limited = make("keep");
    // With a 99999-byte limit, the 100000-byte file is refused with -1 and the buffer is left as
    // it was. A limit equal to the file size is accepted.
    EXPECT_EQ(limited.Read(path.c_str(), 99999), -1);
    EXPECT_EQ(limited.view(), "keep");
    EXPECT_EQ(limited.Read(path.c_str(), 100000), 100000);

    // A missing file, or a path through a missing directory, gives -1.
    EXPECT_EQ(b.Read(dir.file("missing").c_str()), -1);
    EXPECT_EQ(make("x").Save(dir.file("no/such/dir").c_str()), -1);
}

TEST(FilebufFiles, SaveToDescriptorWritesEverything) {
    // More than a pipe holds: the writer must go on until all is written.
    int fds[2];
    // The reader thread drains the pipe while Save writes; without it, a write on a full pipe
    // would block forever. Closing the write end ends the reader's loop at end of file.
    ASSERT_EQ(pipe(fds), 0);
    std::string big = random_bytes(1 << 20, 3);
    std::string received;
    std::thread reader([&] {
        char area[65536];
        ssize_t n;
        while ((n = read(fds[0], area, sizeof area)) > 0) received.append(area, n);
    });
    EXPECT_EQ(make(big).Save(fds[1]), static_cast<ssize_t>(big.size()));
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(received, big);
    // An invalid descriptor gives -1.
    EXPECT_EQ(make("x").Save(-1), -1);
}

// ---- Compression ------------------------------------------------------------

const std::string &sample(int i) {
    // Built once, on first use. Index 0 is empty, index 2 is 1 MiB of one byte, and index 3 is
    // 100000 random bytes.
    static const std::string samples[] = {
        "",
        "a",
        std::string(1 << 20, 'z'),  // compresses to almost nothing
        random_bytes(100000, 4),    // does not compress
        "line one\nline two\r\n\0\x01\xff",
    };
    return samples[i];
}

// Compresses every sample both as gzip and as deflate, checks each result with zlib itself, then
// decodes it back with Uncompress.
TEST(FilebufCoding, RoundTripsAgainstZlib) {
    for (int i = 0; i < 5; ++i) {
        const std::string &input = sample(i);
        SCOPED_TRACE(i);
        for (int gzip : {1, 0}) {
            Filebuf b = make(input);
            ASSERT_EQ(b.Compress(gzip, FILEBUF_NO_LIMIT), 1);
            std::string packed(b.view());
            if (gzip) {
                const unsigned char header[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
                // A gzip member is at least a 10-byte header plus an 8-byte trailer.
                ASSERT_GE(packed.size(), 18u);
                EXPECT_EQ(memcmp(packed.data(), header, 10), 0);
                uLong crc = crc32(0, reinterpret_cast<const Bytef *>(input.data()),
                                  static_cast<uInt>(input.size()));
                auto trailer =
                    reinterpret_cast<const unsigned char *>(packed.data()) + packed.size() - 8;
                // The trailer holds the CRC-32 and then the input length, each as four
                // little-endian bytes. The top byte is cast before the shift by 24 so that the
                // shift is done unsigned.
                uint32_t stored_crc = trailer[0] | trailer[1] << 8 | trailer[2] << 16 |
                                      static_cast<uint32_t>(trailer[3]) << 24;
                uint32_t stored_len = trailer[4] | trailer[5] << 8 | trailer[6] << 16 |
                                      static_cast<uint32_t>(trailer[7]) << 24;
                EXPECT_EQ(stored_crc, crc);
                EXPECT_EQ(stored_len, input.size());
                EXPECT_EQ(zlib_inflate(packed, 16 + 15), input);
            } else {
                // Deflate output from Compress is raw, with no wrapper, so window -15 is used.
                EXPECT_EQ(zlib_inflate(packed, -15), input);
            }
            ASSERT_EQ(b.Uncompress(gzip, FILEBUF_NO_LIMIT), 1);
            EXPECT_EQ(b.view(), input);
        }
    }
}

// Checks interop in both directions with the gzip command, on a mix of text and random bytes.
TEST(FilebufCoding, GzipProgramInterop) {
    TempDir dir;
    std::string plain = dir.file("plain.txt");
    std::string input = sample(4) + sample(3) + "end";
    ASSERT_EQ(make(input).Save(plain.c_str()), static_cast<ssize_t>(input.size()));

    // Our output through the gzip program.
    Filebuf ours = make(input);
    ASSERT_EQ(ours.Compress(1, FILEBUF_NO_LIMIT), 1);
    ASSERT_GT(ours.Save(dir.file("ours.gz").c_str()), 0);
    // gzip -t only tests the file's integrity; -dc writes the decoded bytes to "back".
    ASSERT_EQ(std::system(("gzip -t " + dir.file("ours.gz")).c_str()), 0);
    ASSERT_EQ(std::system(("gzip -dc " + dir.file("ours.gz") + " > " + dir.file("back")).c_str()),
              0);
    EXPECT_EQ(slurp(dir.file("back")), input);

    // The program's output, which carries the file name in its header
    // and may be concatenated member after member.
    ASSERT_EQ(std::system(("gzip -9 -N -c " + plain + " > " + dir.file("theirs.gz")).c_str()), 0);
    Filebuf theirs;
    ASSERT_GT(theirs.Read(dir.file("theirs.gz").c_str()), 0);
    // Two copies of the same member back to back must decode to the input twice.
    Filebuf twice = make(theirs.view());
    twice.Add(theirs.view());
    ASSERT_EQ(theirs.Uncompress(1, FILEBUF_NO_LIMIT), 1);
    EXPECT_EQ(theirs.view(), input);
    ASSERT_EQ(twice.Uncompress(1, FILEBUF_NO_LIMIT), 1);
    EXPECT_EQ(twice.view(), input + input);
}

// Every damaged input must make Uncompress return 0 and leave the buffer exactly as it was.
TEST(FilebufCoding, DamagedInputFailsAndLeavesContents) {
    Filebuf good = make("some text that is long enough to matter, some text");
    ASSERT_EQ(good.Compress(1, FILEBUF_NO_LIMIT), 1);
    std::string packed(good.view());

    std::string bad_crc = packed;
    // Flips one bit of the stored CRC.
    bad_crc[packed.size() - 8] ^= 1;
    std::string bad_len = packed;
    // Flips one bit of the top byte of the stored length.
    bad_len[packed.size() - 1] ^= 1;
    std::string bad_magic = packed;
    bad_magic[0] = 0;
    std::string garbage_after = packed + "trailing";

    struct {
        const char *what;
        std::string bytes;
        int gzip;
    } cases[] = {
        {"crc", bad_crc, 1},
        {"length", bad_len, 1},
        {"magic", bad_magic, 1},
        {"truncated", packed.substr(0, packed.size() - 4), 1},
        {"cut in the stream", packed.substr(0, 20), 1},
        {"trailing garbage", garbage_after, 1},
        {"17 bytes", packed.substr(0, 17), 1},
        {"empty", "", 1},
        {"not deflate", "\xff\xff\xff\xff plain text", 0},
        {"empty deflate", "", 0},
    };
    // At least one of these failures is logged as a zlib data error.
    LogCapture log;
    for (const auto &c : cases) {
        Filebuf b = make(c.bytes);
        EXPECT_EQ(b.Uncompress(c.gzip, FILEBUF_NO_LIMIT), 0) << c.what;
        EXPECT_EQ(b.view(), c.bytes) << c.what;
    }
    EXPECT_TRUE(log.contains("zlib: data error"));
}

TEST(FilebufCoding, SmallestGzipMemberAndZlibWrappedDeflate) {
    // Header, an empty final stored block (03 00), CRC 0, length 0.
    const char member[] = "\x1f\x8b\x08\0\0\0\0\0\0\x03\x03\0\0\0\0\0\0\0\0\0";
    // The length is given as 20 because the literal holds NUL bytes.
    Filebuf b = make(std::string_view(member, 20));
    EXPECT_EQ(b.Uncompress(1, FILEBUF_NO_LIMIT), 1);
    EXPECT_EQ(b.size, 0u);

    // "deflate" as the HTTP standard defines it: the zlib wrapper.
    std::string input = "zlib wrapped deflate body, zlib wrapped deflate body";
    // compress2 writes the zlib format and sets length to the bytes it used, so the string is cut
    // to that. Uncompress with gzip 0 must accept this wrapper as well as the raw deflate that
    // Compress makes.
    uLongf length = compressBound(input.size());
    std::string packed(length, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef *>(packed.data()), &length,
                        reinterpret_cast<const Bytef *>(input.data()), input.size(), 6),
              Z_OK);
    packed.resize(length);
    Filebuf w = make(packed);
    ASSERT_EQ(w.Uncompress(0, FILEBUF_NO_LIMIT), 1);
    EXPECT_EQ(w.view(), input);
}

// The limit caps the size of the output. Decoding 1 MiB with a limit one byte short fails, logs a
// message and leaves the packed bytes; a limit equal to the output succeeds. Random data grows
// when compressed, so a 50000-byte limit fails for 100000 bytes, while its size plus 1000 leaves
// enough room.
TEST(FilebufCoding, OutputLimits) {
    const std::string &zeros = sample(2);  // 1 MiB that packs into about 1 KiB
    Filebuf packed = make(zeros);
    ASSERT_EQ(packed.Compress(1, FILEBUF_NO_LIMIT), 1);
    std::string bytes(packed.view());

    LogCapture log;
    Filebuf b = make(bytes);
    EXPECT_EQ(b.Uncompress(1, zeros.size() - 1), 0);
    EXPECT_EQ(b.view(), bytes);
    EXPECT_TRUE(log.contains("decompressed content exceeds"));
    EXPECT_EQ(b.Uncompress(1, zeros.size()), 1);
    EXPECT_EQ(b.size, zeros.size());

    Filebuf noise = make(sample(3));
    EXPECT_EQ(noise.Compress(1, 50000), 0);
    EXPECT_EQ(noise.view(), sample(3));
    EXPECT_EQ(noise.Compress(0, sample(3).size() + 1000), 1);
}

// Decode picks the coding from a Content-Encoding name, ignoring case and treating x-gzip as gzip.
// A name it does not handle, or a body that is not in that coding, returns 0 and leaves the body
// unchanged.
TEST(FilebufCoding, DecodeByContentEncoding) {
    std::string input = "decoded body";
    Filebuf gz = make(input), df = make(input);
    ASSERT_EQ(gz.Compress(1, FILEBUF_NO_LIMIT), 1);
    ASSERT_EQ(df.Compress(0, FILEBUF_NO_LIMIT), 1);
    struct {
        const char *encoding;
        const Filebuf &body;
        int decoded;
    } cases[] = {
        {"gzip", gz, 1}, {"x-gzip", gz, 1},   {"GZIP", gz, 1},    {"deflate", df, 1},
        {"br", gz, 0},   {"identity", gz, 0}, {"deflate", gz, 0}, {"gzip", df, 0},
    };
    for (const auto &c : cases) {
        // Each case works on a Dup so the shared bodies stay unchanged.
        Filebuf b = c.body.Dup();
        EXPECT_EQ(b.Decode(c.encoding, FILEBUF_NO_LIMIT), c.decoded) << c.encoding;
        EXPECT_EQ(b.view(), c.decoded ? std::string_view(input) : c.body.view()) << c.encoding;
    }
    LogCapture log;
    Filebuf b = gz.Dup();
    b.Decode("br", FILEBUF_NO_LIMIT);
    EXPECT_TRUE(log.contains("unhandled content encoding: br"));
}

// Encode chooses from an Accept-Encoding value and reports the coding it used in its last
// argument. Gzip wins whenever it is acceptable, and a q of 0 in any spelling refuses a coding.
// With nothing acceptable, it returns 0 and leaves the body. Each encoded body is decoded back as
// a check.
TEST(FilebufCoding, EncodeForAcceptEncoding) {
    struct {
        const char *accept;
        const char *coding;  // null: left as is
    } cases[] = {
        {"deflate, gzip", "gzip"},  // gzip preferred whatever the order
        {"deflate;q=1, gzip;q=0.1", "gzip"}, {"deflate", "deflate"}, {"x-gzip", "gzip"},
        {"gzip;q=0, deflate", "deflate"},  // q=0 refuses a coding
        {"gzip; q=0.000", nullptr},          {"br", nullptr},        {"", nullptr},
    };
    for (const auto &c : cases) {
        Filebuf b = make("body to encode");
        std::string coding;
        EXPECT_EQ(b.Encode(c.accept, FILEBUF_NO_LIMIT, coding), c.coding ? 1 : 0) << c.accept;
        EXPECT_EQ(coding, c.coding ? c.coding : "") << c.accept;
        if (c.coding) {
            ASSERT_EQ(b.Decode(c.coding, FILEBUF_NO_LIMIT), 1);
        }
        EXPECT_EQ(b.view(), "body to encode");
    }
}

// zlib_error logs one message per zlib status code; an unlisted code is logged with its number.
TEST(FilebufCoding, ZlibMessages) {
    LogCapture log;
    zlib_error(Z_NEED_DICT);
    zlib_error(Z_BUF_ERROR);
    zlib_error(Z_MEM_ERROR);
    zlib_error(Z_STREAM_ERROR);
    zlib_error(0);
    for (const char *m : {"zlib: dictionary error", "zlib: buffer error", "zlib: memory error",
                          "zlib: stream error", "zlib: unknown error 0"})
        EXPECT_TRUE(log.contains(m)) << m;
}

}  // namespace
