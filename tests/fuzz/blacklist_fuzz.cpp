// The URL blacklist's list-line reader on arbitrary file bytes, fed in
// pieces of varying size, and the category table built from what it accepts.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "policy/blacklist_table.h"

#define CHECK(condition)           \
    do {                           \
        if (!(condition)) abort(); \
    } while (0)

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

Lines read(ListKind kind, std::string_view text, size_t piece, size_t &skipped) {
    Lines lines;
    ListLineReader reader(kind, [&lines](std::string_view domain, std::string_view path) {
        lines.emplace_back(std::string(domain), std::string(path));
    });
    for (size_t at = 0; at < text.size(); at += piece) reader.feed(text.substr(at, piece));
    reader.finish();
    skipped = reader.skipped();
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the file kind and the size of the pieces.
    ListKind kind = data[0] & 1 ? ListKind::Urls : ListKind::Domains;
    size_t piece = 1 + (data[0] >> 1);
    std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);

    size_t skipped_whole = 0, skipped_pieces = 0;
    Lines whole = read(kind, text, text.size() + 1, skipped_whole);
    Lines pieces = read(kind, text, piece, skipped_pieces);
    // How the file is cut into reads changes nothing.
    CHECK(whole == pieces);
    CHECK(skipped_whole == skipped_pieces);

    Blacklist blacklist;
    BlacklistCategory &category = blacklist.categories.emplace_back("fuzz");
    std::set<std::string> with_paths;
    for (const auto &[domain, path] : whole) {
        CHECK(!domain.empty() && domain.size() <= BLACKLIST_DOMAIN_MAX);
        CHECK(path.size() <= BLACKLIST_PATH_MAX);
        CHECK(path.empty() || (kind == ListKind::Urls && path[0] == '/'));
        for (char c : domain + path) {
            unsigned char byte = static_cast<unsigned char>(c);
            CHECK(byte >= 0x20 && byte != 0x7f && c != ' ');
        }
        for (char c : domain) CHECK(!(c >= 'A' && c <= 'Z'));
        category.add(domain, path);
        if (!path.empty()) with_paths.insert(domain);
    }
    category.seal();
    blacklist.seal();
    // Every accepted line is found again, for the domain and below it, with
    // its path (a domain with paths is listed for its paths only), with and
    // without the filter over all names.
    for (const auto &[domain, path] : whole) {
        if (path.empty() && with_paths.count(domain)) continue;
        CHECK(category.matches(BlacklistQuery(domain, path.empty() ? "/" : path)));
        CHECK(category.matches(blacklist.query(domain, path.empty() ? "/" : path)));
        CHECK(category.matches(blacklist.query("sub." + domain, path + "tail")));
    }
    size_t listed = 0;
    category.each([&listed](std::string_view, const std::vector<std::string_view> &) {
        listed++;
        return true;
    });
    CHECK(listed == category.domain_count());
    return 0;
}
