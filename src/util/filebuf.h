// The growable byte buffer that carries bodies, pages, templates and files,
// with gzip and raw-deflate coding. A Filebuf belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Storage grows and shrinks in steps of this many bytes.
constexpr size_t FILEBUF_STEP = 65536;
// Largest text one Addf appends.
constexpr size_t FILEBUF_ADDF_MAX = 16383;
// Output limit meaning "no limit" for Compress/Uncompress callers that have
// none (the body caps of the General settings normally apply).
constexpr size_t FILEBUF_NO_LIMIT = SIZE_MAX;

class Filebuf {
  public:
    Filebuf() = default;
    ~Filebuf();
    Filebuf(const Filebuf &) = delete;
    Filebuf &operator=(const Filebuf &) = delete;
    Filebuf(Filebuf &&other) noexcept;
    Filebuf &operator=(Filebuf &&other) noexcept;

    // Appends `length` bytes.
    void Add(const void *bytes, size_t length);
    void Add(std::string_view text) { Add(text.data(), text.size()); }
    // Appends printf-formatted text, at most FILEBUF_ADDF_MAX characters of it
    // (a longer text is cut there); never appends a NUL.
    void Addf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Sets the size. Capacity becomes `n` rounded up to FILEBUF_STEP unless
    // the current capacity already holds `n` with at most FILEBUF_STEP to
    // spare; a size of 0 keeps the storage.
    void Resize(size_t n);
    // Makes room for `n` bytes in all, with exactly that capacity when the
    // storage grows: for short texts (a header) that would otherwise take a
    // whole FILEBUF_STEP.
    void Reserve(size_t n);
    // Replaces the bytes [start, end) with `text`. Positions beyond the size
    // are a broken invariant.
    void Replace(size_t start, size_t end, std::string_view text);
    // Removes the first `count` bytes; `count` > size is a broken invariant.
    void Trim(size_t count);
    // Reallocates the storage to exactly the size (nothing for size 0).
    void Shorten();
    // Independent copy of the contents, capacity equal to size, without
    // content_type. Copying an empty buffer logs an error and gives an empty
    // buffer.
    Filebuf Dup() const;
    // Takes data, size and capacity from `other` (which becomes empty); with
    // null `other` this buffer becomes empty. content_type stays on both.
    void Swap(Filebuf *other);
    void Swap(Filebuf &other) { Swap(&other); }

    // Writes the whole contents to `fd`, retrying short writes and EINTR.
    // Returns the bytes written, or -1 when a write fails.
    ssize_t Save(int fd) const;
    // Writes the whole contents to `path` (created 0644, truncated, opened
    // close-on-exec). Returns the bytes written, -1 when open or write fails.
    ssize_t Save(const char *path) const;
    // Appends the contents of the file at `path`. Returns the bytes appended,
    // or -1 when the open or a read fails or the file holds more than
    // `limit` bytes (the contents are then left as they were).
    ssize_t Read(const char *path, size_t limit = FILEBUF_NO_LIMIT);

    // The contents split into lines at "\n" (carriage returns kept; a final
    // newline gives no empty last line). Empty when nothing was ever stored;
    // one empty line for a buffer emptied by Resize(0).
    std::vector<std::string> to_stack() const;

    // Replaces the contents by their gzip (gzip = 1) or raw-deflate (0) form.
    // Returns 1, or 0 with the contents unchanged when zlib fails or the
    // output would exceed `limit` bytes.
    int Compress(int gzip, size_t limit);
    // Replaces gzip (gzip = 1; zlib checks header, CRC and length; members
    // may follow each other) or deflate (0; raw or zlib-wrapped) contents by
    // their decompressed form. Returns 1, or 0 with the contents unchanged for
    // bad or truncated data or output over `limit` bytes.
    int Uncompress(int gzip, size_t limit);

    // Decodes a response body by its Content-Encoding value: "gzip" anywhere
    // in it (x-gzip too) takes the gzip path, else "deflate" the deflate path;
    // anything else is logged as unhandled. Returns 1 when decoded, 0 when
    // the body is left as it came.
    int Decode(std::string_view content_encoding, size_t limit);
    // Encodes a response body for a client whose Accept-Encoding value is
    // `accept_encoding` (gzip preferred whenever offered, else deflate).
    // Returns 1 and sets `content_encoding` ("gzip" or "deflate") when the
    // body was encoded, 0 when left as is.
    int Encode(std::string_view accept_encoding, size_t limit, std::string &content_encoding);

    // The contents as text (no NUL is added).
    std::string_view view() const { return {data ? data : "", size}; }

    uint64_t size = 0;         // bytes in use
    uint64_t capacity = 0;     // bytes allocated for data
    char *data = nullptr;      // owned; null until something was stored
    std::string content_type;  // MIME type of a page or file; empty = text/plain

  private:
    void release();
    // True when `bytes` points into this buffer's storage.
    bool owns(const void *bytes) const;
};

// Logs the message for a zlib status code at level errors.
void zlib_error(int code);
