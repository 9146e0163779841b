// Cache journal lines as a damaged or edited journal may hold them: a line
// that reads gives an entry whose written form is one line that reads back
// the same (the refresh fields are always written), and its key names a file
// inside the store.
#include <cstdint>

#include "cache/store.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text = fuzz_text(data, size);
    // The journal is read line by line.
    if (text.find('\n') != std::string_view::npos) return 0;
    std::optional<JournalLine> line = journal_parse(text);
    if (!line) return 0;
    std::string written = journal_format(*line);
    std::optional<JournalLine> again = journal_parse(written);
    CHECK(again);
    CHECK(written.find('\n') == std::string::npos);
    CHECK(again->flags == line->flags && again->key == line->key && again->size == line->size);
    CHECK(again->mtime == line->mtime && again->atime == line->atime);
    CHECK(again->md5 == line->md5);
    if (line->has_refresh) {
        CHECK(again->minage == line->minage && again->maxage == line->maxage);
        CHECK(again->defaultage == line->defaultage && again->lmfactor == line->lmfactor);
    }
    CHECK(journal_format(*again) == written);
    std::string path = object_filename("/store", line->key);
    CHECK(path.rfind("/store/", 0) == 0 && path.find("/..") == std::string::npos);
    return 0;
}
