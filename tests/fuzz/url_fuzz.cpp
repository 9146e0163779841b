// url_parse, url_create and percent-encoding on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/text.h"
#include "util/url.h"

#define CHECK(condition)           \
    do {                           \
        if (!(condition)) abort(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);

    UrlError why = URL_OK;
    auto url = url_parse(text, &why);
    CHECK(url.has_value() == (why == URL_OK));
    if (url) {
        // Nothing that reaches a request line, a command or a log line holds
        // a control byte, raw or encoded.
        CHECK(!url->host.empty());
        for (char c : url->host) {
            CHECK(static_cast<unsigned char>(c) > 0x20);
            CHECK(!(c >= 'A' && c <= 'Z'));
        }
        CHECK(!has_control_bytes(url_decode(url->host)));
        CHECK(!url->file.empty() && url->file[0] == '/');
        CHECK(url->file.find('#') == std::string::npos);
        CHECK(!has_control_bytes(url->file) && !has_control_bytes(url_decode(url->file)));
        CHECK(url->user.has_value() == url->password.has_value());
        if (url->user) {
            CHECK(!has_control_bytes(url_decode(*url->user)));
            CHECK(!has_control_bytes(url_decode(*url->password)));
        }
        CHECK(url->port >= 0 && url->port <= 65535);
        // Printing never cuts, and what is printed parses to the same place.
        std::string printed = url_create(*url);
        CHECK(printed.size() >= url->file.size());
        if (url->port != 0 && printed.size() <= URL_MAX_LENGTH) {
            auto again = url_parse(printed);
            CHECK(again.has_value());
            CHECK(urlcmp(*url, *again) == 1);
            CHECK(url_create(*again) == printed);
        }
    }

    // Encoding then decoding gives the text back up to its first NUL.
    std::string_view upto_nul = text.substr(0, text.find('\0'));
    CHECK(url_decode(url_encode(text)) == upto_nul);
    std::string decoded = url_decode(text, size / 2);
    CHECK(decoded.size() <= size / 2);
    url_path_fix(text);
    return 0;
}
