// Template variables, command lines, HTTP dates, FTP PORT arguments, HTML
// escaping and path helpers on arbitrary text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/filebuf.h"
#include "util/formats.h"
#include "util/html.h"
#include "util/text.h"
#include "util/times.h"
#include "util/url.h"

// Each check aborts the process on failure, so the fuzzer reports the input that broke it.
#define CHECK(condition)           \
    do {                           \
        if (!(condition)) abort(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);

    // HOST's value holds '@' signs and E's value is empty, so expansion meets both a non-trivial
    // value and one that yields nothing.
    VARIABLES map{{"HOST", "h@o@st"}, {"E", ""}};
    Filebuf page;
    page.Add(text);
    variables_parse(map, page, true);
    std::string raw = variables_parse(map, text, false);
    // The expanded text may grow to at most seven times the input plus 16 bytes: 10 input bytes
    // may give up to 86.
    CHECK(raw.size() <= size * 7 + 16);

    for (const auto &arg : cmdline_parse(text)) CHECK(arg.size() <= size);

    if (auto t = gmt_parse(text)) {
        std::string printed = gmt_format(*t);
        // A parsed time, printed and parsed again, must give the same time.
        CHECK(gmt_parse(printed) == t);
    }

    if (auto address = ftpport_parse(text)) {
        CHECK(ftpport_parse(ftpport_create(*address))->sin_port == address->sin_port);
    }

    for (int flags : {0, 1, 2, 4, 7}) {
        // The last argument runs from -3 to 3 with the input size: size 10 gives 10 % 7 - 3 = 0.
        std::string html = string_to_html(text, flags, static_cast<int>(size % 7) - 3);
        if (flags != 4 && flags != 7) {
            // For flags 0 and 2 no '<' may survive; flag value 1 may keep it, and flags 4 and 7
            // are not checked.
            CHECK(html.find('<') == std::string::npos || flags & 1);
        }
    }
    resolve_path(text);
    path_to_url(text);
    string_break(text, ',');
    mode_create(mode_parse(text));
    isempty(text);
    s_strcasestr(text, "gZiP");
    return 0;
}
