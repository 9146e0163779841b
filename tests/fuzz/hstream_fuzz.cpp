// The HTML stream over any page, fed in blocks of random sizes and then
// ended. Whatever the split, the tree and the elements handed to callbacks
// are those of the page read as the parser's rules are written (a plain
// reading of the whole text, looking again from the last "<" or ">" acted
// on at every block, kept here beside the stream); the stream that keeps
// only what callbacks need calls them for the same elements; and the bytes
// kept for an unfinished tag never exceed the bound.
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "util/hstream.h"
#include "util/text.h"

namespace {

// The callbacks' record: one line per element.
struct Seen {
    std::string lines;
    // Has the callback signature the stream takes; the argument is the Seen it fills, and each
    // element adds one line: its tag name, then " name=value" for each attribute in list order.
    static void record(HTMLStream *, htmlstream_node *node, void *argument) {
        auto *seen = static_cast<Seen *>(argument);
        CHECK(node->tag != nullptr);
        seen->lines += std::string(node->tag->name);
        for (const htmlstream_attr *a = node->tag->attributes; a; a = a->next)
            seen->lines += " " + std::string(a->name) + "=" + std::string(a->value);
        seen->lines += "\n";
    }
};

// Writes each node of a level followed by a comma: text in quotes, a tag by its name or "?" when
// it did not parse, children in braces, so text "hi" then an element b holding "x" gives
// "hi",b{"x"},.
std::string dump(const htmlstream_node *node) {
    std::string out;
    for (; node; node = node->next) {
        out += node->is_text ? "\"" + std::string(node->text()) + "\""
                             : (node->tag ? std::string(node->tag->name) : std::string("?"));
        if (node->child) out += "{" + dump(node->child) + "}";
        out += ",";
    }
    return out;
}

// The parser's rules read plainly: the whole body kept, every block looked
// at again from the position, nodes in a list.
class Reading {
  public:
    explicit Reading(Seen &seen) : seen(seen) {}

    void add(const char *data, size_t length) {
        // A null data pointer marks the end of the input: nothing is appended and the scan does
        // not wait for more bytes.
        bool end = data == nullptr;
        if (!end) buffer.append(data, length);
        // Each call scans again from position, the last "<" or ">" acted on, so unsettled bytes
        // are looked at once more with the next block.
        for (size_t i = position; i < buffer.size(); i++) {
            char c = buffer[i];
            // State 1 means inside a comment opened by "<!--": bytes are skipped until a ">" right
            // after a "-".
            if (state == 1) {
                if (c == '>' && i > 0 && buffer[i - 1] == '-') state = 0;
                continue;
            }
            // A ">" closes a tag only when the byte at position is its "<"; position then moves to
            // the ">", so the next text starts after it.
            if (c == '>' && buffer[position] == '<') {
                tag(position, i);
                position = i;
                acted = true;
                continue;
            }
            if (c == '<') {
                if (!end) {
                    // Fewer than four bytes from this "<" cannot yet tell "<!--" from a tag, so
                    // the scan stops and the next block resumes from position.
                    if (buffer.size() - i < 4) break;
                    if (buffer.compare(i + 1, 3, "!--") == 0) {
                        state = 1;
                        continue;
                    }
                }
                // A "<" that opens no comment ends the text before it and becomes the start of the
                // next tag.
                text(i);
                position = i;
                acted = true;
            }
        }
        // At the end, what follows the last act becomes text, unless the last byte was the "<" or
        // ">" just acted on.
        if (end && !buffer.empty() && !(acted && position == buffer.size() - 1))
            text(buffer.size());
    }
    void finish() {
        // A comment left open is dropped, and the final pass reads the last "<" without the
        // four-byte lookahead.
        state = 0;
        add(nullptr, 0);
    }

    std::string tree() const { return dump(root); }

  private:
    void text(size_t end) {
        // Position 0 means text starts at the first byte; otherwise it starts after the "<" or ">"
        // at position.
        size_t from = position == 0 ? 0 : position + 1;
        if (end <= from) return;
        std::string piece = buffer.substr(from, end - from);
        if (isempty(piece)) return;
        htmlstream_node *node = current;
        // Text right after text joins the same node; the map owns its characters, and pointer and
        // length are set again after each append because the string may move.
        if (!node || !node->is_text) {
            node = make();
            node->is_text = true;
            append(node);
        }
        std::string &owned = texts[node];
        owned += piece;
        node->text_data = owned.data();
        node->text_length = owned.size();
    }
    void tag(size_t from, size_t to) {
        std::string_view text(buffer.data() + from, to - from + 1);
        // A closing tag yields the name between "</" and ">": "</a>", of size 4, gives substr(2,
        // 1), "a".
        if (text.size() >= 2 && text[1] == '/') {
            close(text.substr(2, text.size() - 3));
            return;
        }
        htmlstream_node *node = make();
        node->tag = htmlstream_tag_parse(text, arena);
        append(node);
        if (node->tag) {
            std::string name(node->tag->name);
            for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            // Only a and img are recorded, in any case, matching the stream's callbacks on "a" and
            // "IMG".
            if (name == "a" || name == "img") Seen::record(nullptr, node, &seen);
        }
    }
    void close(std::string_view name) {
        int deepest = 0, looked = 0;
        htmlstream_node *opening = current;
        // Looks back through earlier siblings, giving up after CLOSE_LOOKBACK_MAX nodes or once a
        // depth above NESTING_LIMIT is met.
        for (; opening; opening = opening->prev) {
            if (++looked > HTMLStream::CLOSE_LOOKBACK_MAX) return;
            deepest = std::max(deepest, opening->depth);
            if (deepest > HTMLStream::NESTING_LIMIT) return;
            // Names match as a case-insensitive prefix of the opening tag's name, so "</a>" also
            // closes "abbr".
            if (opening->tag && opening->tag->name.size() >= name.size() &&
                equal_nocase(opening->tag->name.substr(0, name.size()), name))
                break;
        }
        if (!opening) return;
        // The matched tag and every node after it become children of the node before it; with no
        // such node, or one that already has children, nothing changes.
        htmlstream_node *parent = opening->prev;
        if (!parent || parent->child) return;
        parent->child = opening;
        opening->prev = nullptr;
        opening->parent = parent;
        parent->next = nullptr;
        parent->depth = deepest + 1;
        current = parent;
    }
    htmlstream_node *make() {
        // A deque keeps each node at its address as more are added, which the prev, next and child
        // links need.
        nodes.emplace_back();
        return &nodes.back();
    }
    void append(htmlstream_node *node) {
        if (!root) {
            root = current = node;
            return;
        }
        current->next = node;
        node->prev = current;
        current = node;
    }

    Seen &seen;
    std::string buffer;
    size_t position = 0;
    bool acted = false;
    int state = 0;
    std::deque<htmlstream_node> nodes;
    std::map<const htmlstream_node *, std::string> texts;
    HtmlArena arena;
    htmlstream_node *root = nullptr;
    htmlstream_node *current = nullptr;
};

// Block sizes drawn from the input's first bytes.
std::vector<size_t> splits(uint32_t seed, size_t length) {
    std::vector<size_t> sizes;
    for (size_t done = 0; done < length;) {
        seed = seed * 1103515245u + 12345u;
        // Bit 0x100 picks blocks of 1 to 4 bytes or of up to 2048; seed 0 becomes 12345 (0x3039),
        // bit clear, and (12345 >> 16) % 2048 is 0, so the first block is 1 byte.
        size_t size = 1 + (seed >> 16) % ((seed & 0x100) ? 4 : 2048);
        size = std::min(size, length - done);
        sizes.push_back(size);
        done += size;
    }
    return sizes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes give the seed, low byte first; the body is the rest.
    uint32_t seed = data[0] | (data[1] << 8);
    std::string_view body = fuzz_text(data + 2, size - 2);
    std::vector<size_t> sizes = splits(seed, body.size());

    Seen expected_seen;
    Reading reading(expected_seen);
    {
        size_t at = 0;
        for (size_t piece : sizes) {
            reading.add(body.data() + at, piece);
            at += piece;
        }
        reading.finish();
    }

    for (HTMLStream::Keep keep : {HTMLStream::Keep::Tree, HTMLStream::Keep::Callbacks}) {
        HTMLStream stream(keep);
        Seen seen;
        CHECK(stream.Callback("a", Seen::record, &seen) == 1);
        CHECK(stream.Callback("IMG", Seen::record, &seen) == 1);
        // A second callback for the same name in another case is refused with 0, so each a element
        // is recorded once.
        CHECK(stream.Callback("A", Seen::record, &seen) == 0);
        size_t at = 0;
        for (size_t piece : sizes) {
            stream.Add(body.data() + at, piece);
            at += piece;
            CHECK(stream.pending() <= HTMLStream::TAG_MAX);
        }
        stream.Add(nullptr, 0);
        CHECK(seen.lines == expected_seen.lines);
        // Only the tree-keeping stream has a tree to compare; the other is held to the same
        // callbacks.
        if (keep == HTMLStream::Keep::Tree) CHECK(dump(stream.root()) == reading.tree());
    }
    return 0;
}
