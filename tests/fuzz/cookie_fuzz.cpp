// Cookie and Set-Cookie values taken apart and written back, and cookie
// expiry dates, on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "policy/cookie_header.h"
#include "util/times.h"

#define CHECK(condition)           \
    do {                           \
        if (!(condition)) abort(); \
    } while (0)

namespace {

// The normal form reads back as itself: a rewritten line means what the
// rebuilt one means.
void round_trip(std::string_view text, CookieLine line) {
    CookieHeader cookie(text, line);
    std::string built = cookie.Build();
    CHECK(built.empty() == cookie.pairs.empty());
    if (built.empty()) return;
    CookieHeader again(built, line);
    CHECK(again.Build() == built);
    CHECK(again.pairs.size() == cookie.pairs.size());
    CHECK(again.expires_set == cookie.expires_set);
    // The log form shows every cookie, none of their values.
    CookieHeader masked(cookie.Masked(), line);
    CHECK(masked.pairs.size() == cookie.pairs.size());
    for (const CookiePair &pair : masked.pairs) CHECK(!pair.valued || pair.value == "[hidden]");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    round_trip(text, CookieLine::Response);
    round_trip(text, CookieLine::Request);

    if (auto when = cookie_date_parse(text)) {
        CHECK(when->tm_mday >= 1 && when->tm_mday <= 31);
        CHECK(when->tm_mon >= 0 && when->tm_mon <= 11);
        CHECK(when->tm_wday >= 0 && when->tm_wday <= 6);
        // A formatted date reads back as the same moment.
        auto again = cookie_date_parse(cookie_date_format(*when));
        CHECK(again && again->tm_year == when->tm_year && again->tm_yday == when->tm_yday &&
              again->tm_hour == when->tm_hour && again->tm_min == when->tm_min &&
              again->tm_sec == when->tm_sec);
    }
    return 0;
}
