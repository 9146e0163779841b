// Filebuf decompression of arbitrary bodies, gzip and deflate, under an
// output limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/filebuf.h"

#define CHECK(condition)           \
    do {                           \
        if (!(condition)) abort(); \
    } while (0)

namespace {
constexpr size_t LIMIT = 1 << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the coding and the way in; the rest is the body.
    uint8_t mode = data[0];
    Filebuf body;
    body.Add(data + 1, size - 1);
    std::string before(body.view());

    int ok;
    switch (mode % 4) {
        case 0:
            ok = body.Uncompress(1, LIMIT);
            break;
        case 1:
            ok = body.Uncompress(0, LIMIT);
            break;
        case 2:
            ok = body.Decode(mode & 0x80 ? "x-gzip" : "gzip", LIMIT);
            break;
        default:
            ok = body.Decode(mode & 0x80 ? "deflate" : "br", LIMIT);
            break;
    }
    if (!ok) {
        // A failure leaves the body as it came.
        CHECK(body.view() == before);
        return 0;
    }
    CHECK(body.size <= LIMIT);
    // What came out goes back in and out again unchanged.
    std::string plain(body.view());
    int gzip = mode & 1 ? 0 : 1;
    CHECK(body.Compress(gzip, FILEBUF_NO_LIMIT) == 1);
    CHECK(body.Uncompress(gzip, FILEBUF_NO_LIMIT) == 1);
    CHECK(body.view() == plain);
    body.to_stack();
    return 0;
}
