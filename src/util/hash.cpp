#include "util/hash.h"

#include <string>

unsigned hash_key(unsigned size, std::string_view key) {
    QV_ASSERT(size > 0);
    uint32_t sum = 0;
    for (char byte : key) {
        // Bytes count as signed chars, with arithmetic shifts and 32-bit
        // wrap-around, so every build spreads keys the same way.
        int c = static_cast<signed char>(byte);
        sum += static_cast<uint32_t>(c * 20 + (c >> 2) + (c >> 4) + 8111);
    }
    return sum % size;
}

bool hash_key_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

unsigned hash_bucket(unsigned size, std::string_view key) {
    std::string lower(key);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return hash_key(size, lower);
}
