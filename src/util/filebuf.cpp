/*
 * Implements Filebuf's storage handling, file input and output, and its zlib content coding. Add,
 * Replace, Trim and Read all size the storage through Resize, which grows it in FILEBUF_STEP
 * units; Reserve and Shorten set an exact capacity instead. Compress and Uncompress build their
 * result in a separate Filebuf and swap it in only on success, so a failure leaves the contents as
 * they were. ZlibInput feeds large bodies to zlib in pieces. Decode and Encode pick the coding
 * from HTTP header values and then call Uncompress or Compress.
 */
#include "util/filebuf.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/fatal.h"
#include "util/log_hook.h"
#include "util/mem.h"
#include "util/settings.h"

namespace {

// zlib takes at most 4 GiB - 1 per call; bodies are fed in pieces of this.
constexpr size_t ZLIB_PIECE = 1u << 30;
// Output area of each deflate/inflate call.
constexpr size_t ZLIB_AREA = 8192;

// Fixed gzip header: magic, deflate, no flags, time 0, no extra flags, Unix.
constexpr unsigned char GZIP_HEADER[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03};

// Feeds `input` to a zlib stream piece by piece.
struct ZlibInput {
    const unsigned char *data;
    size_t size;
    size_t fed = 0;

    // Hands zlib the next piece only after it has consumed the previous one, since avail_in is a
    // 32-bit uInt. Example: a 3 GiB body goes in as three pieces of 1 GiB.
    void refill(z_stream &zs) {
        if (zs.avail_in == 0 && fed < size) {
            size_t piece = std::min(size - fed, ZLIB_PIECE);
            zs.next_in = const_cast<unsigned char *>(data + fed);
            zs.avail_in = static_cast<uInt>(piece);
            fed += piece;
        }
    }
    // Counts the bytes zlib has not consumed: those still in its input plus those never fed.
    // Compress switches to Z_FINISH when this reaches 0, and both loops use it to tell a cut-short
    // stream from one that only needs more output room.
    size_t remaining(const z_stream &zs) const { return zs.avail_in + (size - fed); }
};

// True when `data` starts with a zlib (RFC 1950) header: deflate method,
// window within 32 KiB and a header checksum that divides by 31.
bool zlib_wrapped(const unsigned char *data, size_t size) {
    // Example: the bytes 0x78 0x9c pass, because the low nibble is 8, the high nibble is 7, and
    // 0x789c is 30876, which is 31 × 996.
    if (size < 2) return false;
    return (data[0] & 0x0f) == 8 && (data[0] >> 4) <= 7 && ((data[0] << 8) | data[1]) % 31 == 0;
}

// True when a coding named `name` appears in an Accept-Encoding value with a
// quality above 0 ("gzip;q=0" refuses gzip). Matching is by substring, so
// "x-gzip" offers gzip.
bool coding_accepted(std::string_view value, std::string_view name) {
    size_t pos = 0;
    // The <= lets the loop visit the empty item after a trailing comma. For the last item find
    // returns npos, and min turns that into the end of the value.
    while (pos <= value.size()) {
        size_t end = std::min(value.find(',', pos), value.size());
        std::string item(value.substr(pos, end - pos));
        for (char &c : item) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        size_t semi = item.find(';');
        std::string_view coding = std::string_view(item).substr(0, semi);
        // Example: for "br, GZIP;q=0.5" the second item gives coding "gzip" with q 0.5, so gzip is
        // accepted. "gzip;q=0" sets refused, and the scan goes on to later items.
        if (coding.find(name) != std::string_view::npos) {
            bool refused = false;
            if (semi != std::string::npos) {
                size_t q = item.find("q=", semi);
                if (q != std::string::npos) {
                    refused = strtod(item.c_str() + q + 2, nullptr) <= 0.0;
                }
            }
            if (!refused) return true;
        }
        pos = end + 1;
    }
    return false;
}

}  // namespace

Filebuf::~Filebuf() {
    release();
}

// Takes the storage and leaves `other` with null data and zero sizes, so its destructor frees
// nothing.
Filebuf::Filebuf(Filebuf &&other) noexcept
    : size(other.size),
      capacity(other.capacity),
      data(other.data),
      content_type(std::move(other.content_type)) {
    other.data = nullptr;
    other.size = other.capacity = 0;
}

Filebuf &Filebuf::operator=(Filebuf &&other) noexcept {
    // Self-assignment is skipped, because release() would free the storage about to be taken.
    if (this != &other) {
        release();
        data = other.data;
        size = other.size;
        capacity = other.capacity;
        content_type = std::move(other.content_type);
        other.data = nullptr;
        other.size = other.capacity = 0;
    }
    return *this;
}

void Filebuf::release() {
    free(data);
    data = nullptr;
    size = capacity = 0;
}

void Filebuf::Resize(size_t n) {
    // Keeps the storage when it holds n with at most one step to spare. Example: capacity 196608
    // and n = 10 leave 196598 spare, so the storage is reallocated down to 65536.
    if (data != nullptr && capacity >= n && capacity - n <= FILEBUF_STEP) {
        size = n;
        return;
    }
    if (n == 0) {
        size = 0;
        return;
    }
    // Keeps the rounding below from overflowing. Example: n = 70000 rounds up to 131072.
    QV_ASSERT(n <= SIZE_MAX - FILEBUF_STEP);
    size_t rounded = (n + FILEBUF_STEP - 1) / FILEBUF_STEP * FILEBUF_STEP;
    data = static_cast<char *>(xrealloc(data, rounded));
    capacity = rounded;
    size = n;
}

void Filebuf::Reserve(size_t n) {
    // No rounding here, so a short text holds exactly its bytes. A later Resize within one step of
    // this capacity keeps it.
    if (n <= capacity) return;
    data = static_cast<char *>(xrealloc(data, n));
    capacity = n;
}

bool Filebuf::owns(const void *bytes) const {
    auto *p = static_cast<const char *>(bytes);
    // Compares against capacity, not size, so a pointer into the unused tail also counts as owned.
    return data != nullptr && p >= data && p < data + capacity;
}

void Filebuf::Add(const void *bytes, size_t length) {
    if (length == 0) return;
    QV_ASSERT(length <= SIZE_MAX - size);
    // Bytes from this buffer itself would move when the storage grows.
    bool own = owns(bytes);
    // The offset is taken before Resize, because xrealloc may move the storage and leave `bytes`
    // pointing into freed memory.
    size_t offset = own ? static_cast<size_t>(static_cast<const char *>(bytes) - data) : 0;
    size_t old = size;
    Resize(size + length);
    memmove(data + old, own ? data + offset : bytes, length);
}

void Filebuf::Addf(const char *format, ...) {
    // The extra byte gives vsnprintf room for its NUL after FILEBUF_ADDF_MAX characters.
    char work[FILEBUF_ADDF_MAX + 1];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(work, sizeof work, format, args);
    va_end(args);
    // vsnprintf returns the full untruncated length, so the min below cuts a longer text. A result
    // of 0, or a negative error, appends nothing.
    if (n <= 0) return;
    Add(work, std::min(static_cast<size_t>(n), FILEBUF_ADDF_MAX));
}

void Filebuf::Replace(size_t start, size_t end, std::string_view text) {
    QV_ASSERT(start <= end && end <= size);
    // Text that lies inside this buffer is copied first, because the resize and the tail move
    // below could move or overwrite it.
    if (!text.empty() && owns(text.data())) {
        std::string copy(text);
        Replace(start, end, copy);
        return;
    }
    size_t old = end - start;
    size_t len = text.size();
    size_t tail = size - end;
    // When growing, the resize comes before the tail moves right. When shrinking, the tail moves
    // left first, because a shrinking Resize may reallocate and drop bytes past the new size.
    // Example: size 10, replacing [2,5) with "ab" moves 5 tail bytes from offset 5 to 4 and leaves
    // size 9.
    if (len > old) {
        Resize(size + (len - old));
        if (tail > 0) memmove(data + start + len, data + end, tail);
    } else if (len < old) {
        if (tail > 0) memmove(data + start + len, data + end, tail);
        Resize(size - (old - len));
    }
    if (len > 0) memcpy(data + start, text.data(), len);
}

void Filebuf::Trim(size_t count) {
    QV_ASSERT(count <= size);
    if (count == 0) return;
    if (size > count) memmove(data, data + count, size - count);
    Resize(size - count);
}

void Filebuf::Shorten() {
    // Returns when nothing can be released because size already equals capacity; size 0 keeps the
    // storage.
    if (size == 0 || size >= capacity) return;
    data = static_cast<char *>(xrealloc(data, size));
    capacity = size;
}

Filebuf Filebuf::Dup() const {
    Filebuf copy;
    if (size == 0) {
        util_log(LOG_ERRORS, "duplicated a 0 size Filebuf");
        return copy;
    }
    copy.data = static_cast<char *>(xmalloc(size));
    memcpy(copy.data, data, size);
    copy.size = copy.capacity = size;
    return copy;
}

void Filebuf::Swap(Filebuf *other) {
    // The storage is freed before the checks, so a null `other`, or this buffer itself, leaves it
    // empty.
    free(data);
    data = nullptr;
    size = capacity = 0;
    if (other == nullptr || other == this) return;
    data = other->data;
    size = other->size;
    capacity = other->capacity;
    other->data = nullptr;
    other->size = other->capacity = 0;
}

ssize_t Filebuf::Save(int fd) const {
    size_t written = 0;
    while (written < size) {
        ssize_t n = write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A write that returns 0 counts as failure, so the loop cannot spin without progress.
        if (n == 0) return -1;
        written += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(written);
}

ssize_t Filebuf::Save(const char *path) const {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    ssize_t n = Save(fd);
    // A failing close turns an otherwise complete save into -1.
    if (close(fd) != 0 && n >= 0) n = -1;
    return n;
}

ssize_t Filebuf::Read(const char *path, size_t limit) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // A non-positive BLOCKSIZE setting falls back to 8192-byte reads.
    const size_t block = BLOCKSIZE > 0 ? static_cast<size_t>(BLOCKSIZE) : 8192;
    const size_t before = size;
    size_t total = 0;
    for (;;) {
        // Example: limit 10 gives want 10. After 10 bytes, want becomes 1. If that read returns a
        // byte, total is 11 and the call fails; if it returns end of file, the call returns 10.
        size_t want = std::min(block, limit - total);
        if (want == 0) want = 1;  // one more byte tells a full file from a longer one
        // Each pass grows the size by `want`, reads into that tail, then trims the unread part. On
        // EINTR the growth is undone and the read retried.
        Resize(size + want);
        ssize_t n = read(fd, data + size - want, want);
        if (n < 0 && errno == EINTR) {
            Resize(size - want);
            continue;
        }
        Resize(size - want + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n < 0) {
            util_log(LOG_ERRORS, "failed to read %s: %s", path, strerror(errno));
            // Failures restore the size it had on entry, so only the appended bytes vanish, though
            // the capacity may have changed.
            Resize(before);
            close(fd);
            return -1;
        }
        if (n == 0) break;
        total += static_cast<size_t>(n);
        if (total > limit) {
            util_log(LOG_ERRORS, "file %s is larger than %zu bytes", path, limit);
            Resize(before);
            close(fd);
            return -1;
        }
    }
    close(fd);
    return static_cast<ssize_t>(total);
}

std::vector<std::string> Filebuf::to_stack() const {
    std::vector<std::string> lines;
    // Null data gives no lines. A buffer emptied by Resize(0) still has data and gives one empty
    // line.
    if (data == nullptr) return lines;
    std::string_view text = view();
    size_t pos = 0;
    for (;;) {
        size_t newline = text.find('\n', pos);
        if (newline == std::string_view::npos) {
            lines.emplace_back(text.substr(pos));
            break;
        }
        lines.emplace_back(text.substr(pos, newline - pos));
        // Example: "a\n\n" gives "a" and "", while "a\nb\n" gives "a" and "b".
        if (newline + 1 == text.size()) break;
        pos = newline + 1;
    }
    return lines;
}

int Filebuf::Compress(int gzip, size_t limit) {
    z_stream zs{};
    // Level 9, memory level 9 and window bits -15 give raw deflate with no zlib wrapper. The gzip
    // form is assembled here from GZIP_HEADER, this raw stream and the trailer.
    int status = deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    if (status != Z_OK) {
        zlib_error(status);
        return 0;
    }
    Filebuf out;
    if (gzip) out.Add(GZIP_HEADER, sizeof GZIP_HEADER);
    ZlibInput input{reinterpret_cast<const unsigned char *>(data), size};
    unsigned char area[ZLIB_AREA];
    bool over = false;
    for (;;) {
        input.refill(zs);
        // Z_FINISH starts once all input is in zlib's hands. It stays on later passes while
        // deflate still has output pending.
        int flush = input.remaining(zs) == 0 ? Z_FINISH : Z_NO_FLUSH;
        zs.next_out = area;
        zs.avail_out = sizeof area;
        status = deflate(&zs, flush);
        size_t produced = sizeof area - zs.avail_out;
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) break;
        // Z_BUF_ERROR with nothing produced and no input left means no progress is possible.
        // Leaving the loop here lets the status check below report it.
        if (status == Z_BUF_ERROR && produced == 0 && input.remaining(zs) == 0) break;
        // Written as two tests so that limit - produced cannot underflow; FILEBUF_NO_LIMIT
        // (SIZE_MAX) then never trips it.
        if (produced > limit || out.size > limit - produced) {
            over = true;
            break;
        }
        out.Add(area, produced);
        if (status == Z_STREAM_END) break;
    }
    deflateEnd(&zs);
    if (status != Z_STREAM_END || over) {
        if (over)
            util_log(LOG_ERRORS, "compressed content exceeds %zu bytes", limit);
        else
            zlib_error(status);
        return 0;
    }
    if (gzip) {
        // The trailer holds the CRC-32 and then the input length, each little-endian. The length
        // is cast to 32 bits, so it is the size modulo 2^32.
        uLong crc = crc32_z(0L, nullptr, 0);
        if (size > 0) crc = crc32_z(crc, reinterpret_cast<const Bytef *>(data), size);
        uint32_t length = static_cast<uint32_t>(size);
        unsigned char trailer[8];
        for (int i = 0; i < 4; ++i) {
            trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
            trailer[4 + i] = static_cast<unsigned char>(length >> (8 * i));
        }
        // The trailer's eight bytes count toward the limit too.
        if (out.size > limit || limit - out.size < sizeof trailer) {
            util_log(LOG_ERRORS, "compressed content exceeds %zu bytes", limit);
            return 0;
        }
        out.Add(trailer, sizeof trailer);
    }
    out.Shorten();
    // Swap moves only data, size and capacity, so content_type stays as it was.
    Swap(out);
    return 1;
}

int Filebuf::Uncompress(int gzip, size_t limit) {
    // The smallest gzip member (header, empty deflate block, trailer) has 20
    // bytes.
    if (gzip && size <= 17) return 0;
    auto *bytes = reinterpret_cast<const unsigned char *>(data);
    // gzip: zlib reads the header and checks CRC-32 and length. deflate: the
    // zlib-wrapped form the HTTP standard names, or the raw form many servers
    // send.
    int window = gzip ? 16 + 15 : (zlib_wrapped(bytes, size) ? 15 : -15);
    z_stream zs{};
    int status = inflateInit2(&zs, window);
    if (status != Z_OK) {
        zlib_error(status);
        return 0;
    }
    Filebuf out;
    ZlibInput input{bytes, size};
    unsigned char area[ZLIB_AREA];
    bool over = false;
    for (;;) {
        input.refill(zs);
        zs.next_out = area;
        zs.avail_out = sizeof area;
        status = inflate(&zs, Z_NO_FLUSH);
        size_t produced = sizeof area - zs.avail_out;
        if (status == Z_NEED_DICT ||
            (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)) {
            break;
        }
        if (status == Z_BUF_ERROR && produced == 0 && input.remaining(zs) == 0) break;  // cut short
        if (produced > limit || out.size > limit - produced) {
            over = true;
            break;
        }
        out.Add(area, produced);
        if (status == Z_STREAM_END) {
            // Refilling first means a member boundary that falls at a piece boundary is not taken
            // for the end of input.
            input.refill(zs);
            if (input.remaining(zs) == 0) break;
            // Another gzip member may follow; anything else is damage.
            if (gzip && zs.avail_in >= 2 && zs.next_in[0] == 0x1f && zs.next_in[1] == 0x8b) {
                // inflateReset keeps the window setting, so the next member is decoded into the
                // same output.
                inflateReset(&zs);
                continue;
            }
            // Trailing bytes that do not start a gzip member make the whole decode fail as a data
            // error.
            status = Z_DATA_ERROR;
            break;
        }
    }
    inflateEnd(&zs);
    if (status != Z_STREAM_END || over) {
        if (over)
            util_log(LOG_ERRORS, "decompressed content exceeds %zu bytes", limit);
        else
            zlib_error(status);
        return 0;
    }
    out.Shorten();
    Swap(out);
    return 1;
}

int Filebuf::Decode(std::string_view content_encoding, size_t limit) {
    std::string value(content_encoding);
    for (char &c : value) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Substring tests on the lowercased value try "gzip" before "deflate", so a value naming both
    // takes the gzip path only.
    if (value.find("gzip") != std::string::npos) {
        if (Uncompress(1, limit)) {
            util_log(LOG_DEBUGGING | LOG_REQUESTS, "decompressed gzip encoded file");
            return 1;
        }
        util_log(LOG_ERRORS | LOG_REQUESTS, "failed to decompress gzip encoded content");
        return 0;
    }
    if (value.find("deflate") != std::string::npos) {
        if (Uncompress(0, limit)) {
            util_log(LOG_DEBUGGING | LOG_REQUESTS, "decompressed deflate encoded file");
            return 1;
        }
        util_log(LOG_ERRORS | LOG_REQUESTS, "failed to decompress deflate encoded content");
        return 0;
    }
    util_log(LOG_WARNINGS | LOG_REQUESTS, "unhandled content encoding: %s", value.c_str());
    return 0;
}

int Filebuf::Encode(std::string_view accept_encoding, size_t limit, std::string &content_encoding) {
    // An empty header skips the scan. Otherwise gzip wins whenever it is offered, whatever the
    // order of the items. A failed Compress leaves both the body and `content_encoding` untouched.
    if (accept_encoding.empty()) return 0;
    if (coding_accepted(accept_encoding, "gzip")) {
        if (!Compress(1, limit)) {
            util_log(LOG_ERRORS | LOG_REQUESTS, "failed to gzip encoded file");
            return 0;
        }
        util_log(LOG_DEBUGGING | LOG_REQUESTS, "gzip encoded file");
        content_encoding = "gzip";
        return 1;
    }
    if (coding_accepted(accept_encoding, "deflate")) {
        if (!Compress(0, limit)) {
            util_log(LOG_ERRORS | LOG_REQUESTS, "failed to deflate encoded file");
            return 0;
        }
        util_log(LOG_DEBUGGING | LOG_REQUESTS, "deflate encoded file");
        content_encoding = "deflate";
        return 1;
    }
    return 0;
}

void zlib_error(int code) {
    // Statuses not listed here are logged by their number.
    switch (code) {
        case Z_NEED_DICT:
            util_log(LOG_ERRORS, "zlib: dictionary error");
            break;
        case Z_BUF_ERROR:
            util_log(LOG_ERRORS, "zlib: buffer error");
            break;
        case Z_MEM_ERROR:
            util_log(LOG_ERRORS, "zlib: memory error");
            break;
        case Z_DATA_ERROR:
            util_log(LOG_ERRORS, "zlib: data error");
            break;
        case Z_STREAM_ERROR:
            util_log(LOG_ERRORS, "zlib: stream error");
            break;
        default:
            util_log(LOG_ERRORS, "zlib: unknown error %d", code);
            break;
    }
}
