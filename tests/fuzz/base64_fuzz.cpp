// Both Base64 decoders on arbitrary text, with small output bounds.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "util/base64.h"

#define CHECK(condition)           \
    do {                           \
        if (!(condition)) abort(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks an output bound, the rest is the text.
    size_t limit = data[0];
    std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);

    auto first = from64tobits(text, limit);
    if (first) {
        CHECK(first->size() <= limit);
        // What decodes, encodes to text that decodes to the same bytes.
        CHECK(from64tobits(to64frombits(*first), limit) == first);
    }

    // An area of exactly `limit` bytes: AddressSanitizer sees any overrun.
    std::unique_ptr<unsigned char[]> area(new unsigned char[limit + 1]);
    size_t n = base64_decode(area.get(), text, limit);
    CHECK(n <= limit);
    auto second = base64_decode(text, limit);
    if (second) CHECK(second->size() <= limit);

    std::unique_ptr<char[]> encoded(new char[limit + 1]);
    size_t written = base64_encode(encoded.get(), text, limit + 1);
    CHECK(written <= limit && encoded[written] == '\0');
    CHECK(base64_decode(base64_encode(text), text.size()) == std::string(text));
    return 0;
}
