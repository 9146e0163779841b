// The categorisation service's replies and the lines of hint and cache
// files: the input is read as a DNS reply and, split at line ends, as file
// lines; a record read from a line reads back the same once written.
#include <cstdint>
#include <string>
#include <string_view>

#include "categories/vexmarks_cache.h"
#include "categories/vexmarks_dns.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    VexmarkLookup reply = vexmarks_reply_parse(data, size);
    if (reply.outcome != VexmarkLookup::SCORES) CHECK(reply.scores == VexmarkScores{});
    CHECK(reply.scores[VEXMARKS_SLOTS - 1] == 0);

    std::string_view text = fuzz_text(data, size);
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (auto record = vexmarks_line_parse(line)) {
            CHECK(!record->first.empty() && record->first.size() <= VEXMARKS_SITE_MAX);
            std::string written;
            vexmarks_line_append(written, record->first, record->second);
            auto again = vexmarks_line_parse(std::string_view(written).substr(1));
            CHECK(again && again->first == record->first && again->second == record->second);
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return 0;
}
