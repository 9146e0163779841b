#include "util/hstream.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/html.h"
#include "util/log_hook.h"
#include "util/text.h"
#include "util/wait.h"

namespace {

// Ordinary blocks of an arena; a larger request gets a block of its own.
constexpr size_t ARENA_BLOCK = 64 * 1024;
constexpr size_t ARENA_ALIGN = alignof(std::max_align_t);
static_assert(ARENA_ALIGN <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks come from plain new");

constexpr size_t NONE = static_cast<size_t>(-1);

// How tag_scan sees a byte.
enum ByteKind : unsigned char { ORDINARY, ENDS, QUOTE };

constexpr std::array<unsigned char, 256> byte_kinds() {
    std::array<unsigned char, 256> kinds{};
    for (unsigned char c : {' ', '\t', '\n', '\r', '\f', '\v', '=', '>'}) kinds[c] = ENDS;
    kinds['"'] = QUOTE;
    return kinds;
}
constexpr std::array<unsigned char, 256> BYTE_KINDS = byte_kinds();

unsigned char kind_of(char c) {
    return BYTE_KINDS[static_cast<unsigned char>(c)];
}

// Reads one tag (from its "<" to its ">") and hands the sink the name, then
// each attribute with its value; stops when the sink's name() says false.
//
// Blank, "=" and ">" outside quotes, and a closing double quote, end a token;
// inside quotes they belong to the value. An opening double quote only opens
// quotes. Any other byte starts a word, or, after a word that ended, its
// value. The first word that ends is the name; after it a word with a value
// that ended is an attribute.
template <class Sink>
void tag_scan(std::string_view text, Sink &sink) {
    if (text.size() < 2) return;
    const char *data = text.data();
    const size_t size = text.size();
    size_t word_start = NONE, word_end = NONE, value_start = NONE, value_end = NONE;
    bool quoted = false, named = false;
    for (size_t i = 1; i < size; i++) {
        unsigned char kind = kind_of(data[i]);
        bool ends;
        if (quoted) {
            ends = kind == QUOTE;
        } else if (kind == QUOTE) {
            quoted = true;
            continue;
        } else {
            ends = kind == ENDS;
        }
        if (!ends) {
            if (word_start == NONE)
                word_start = i;
            else if (word_end != NONE && value_start == NONE)
                value_start = i;
            // The bytes up to the next one that may end the token change
            // nothing: skip them.
            if (quoted) {
                const void *quote = memchr(data + i + 1, '"', size - i - 1);
                i = quote ? static_cast<size_t>(static_cast<const char *>(quote) - data) - 1
                          : size - 1;
            } else {
                while (i + 1 < size && kind_of(data[i + 1]) == ORDINARY) i++;
            }
            continue;
        }
        if (word_start != NONE && word_end == NONE) word_end = i;
        if (value_start != NONE && value_end == NONE) value_end = i;
        if (!named && word_end != NONE) {
            named = true;
            if (!sink.name(text.substr(word_start, word_end - word_start))) return;
            word_start = word_end = NONE;
        } else if (value_end != NONE) {
            sink.attribute(text.substr(word_start, word_end - word_start),
                           text.substr(value_start, value_end - value_start));
            word_start = word_end = value_start = value_end = NONE;
        }
        quoted = false;
    }
}

// Builds the tag in an arena, its texts pointing into the tag's text, which
// lives there too.
struct ArenaTagSink {
    HtmlArena &arena;
    htmlstream_tag *tag = nullptr;
    htmlstream_attr *last = nullptr;

    bool name(std::string_view text) {
        tag = arena.make<htmlstream_tag>();
        tag->name = text;
        return true;
    }
    void attribute(std::string_view name, std::string_view value) {
        auto *attribute = arena.make<htmlstream_attr>();
        attribute->name = name;
        attribute->value = value;
        (last ? last->next : tag->attributes) = attribute;
        last = attribute;
    }
};

// Only the name.
struct NameSink {
    std::string_view found;
    bool name(std::string_view text) {
        found = text;
        return false;
    }
    void attribute(std::string_view, std::string_view) {}
};

// The first "<" or ">" in [from, end), or `end`. Tags are short but many:
// sixteen bytes are looked at in one step where the processor allows.
// ("<" is 0x3c and ">" 0x3e: setting bit 1 turns both, and only them, into ">".)
const char *angle_find(const char *from, const char *end) {
#if defined(__SSE2__)
    const __m128i bit = _mm_set1_epi8(2), angle = _mm_set1_epi8('>');
    while (end - from >= 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
        int found = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(block, bit), angle));
        if (found) return from + __builtin_ctz(static_cast<unsigned>(found));
        from += 16;
    }
#endif
    while (from < end && (*from | 2) != '>') from++;
    return from;
}

// The first `wanted` byte in [from, end), or `end`. Texts between tags are
// mostly short: the first sixteen bytes are looked at here, the rest by
// memchr.
const char *byte_find(const char *from, const char *end, char wanted) {
#if defined(__SSE2__)
    if (end - from >= 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
        int found = _mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(wanted)));
        if (found) return from + __builtin_ctz(static_cast<unsigned>(found));
        from += 16;
    }
#endif
    const void *found = memchr(from, wanted, static_cast<size_t>(end - from));
    return found ? static_cast<const char *>(found) : end;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equal_nocase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

namespace {

// Ordinary blocks of ended arenas, for the next arenas of this thread.
// Fibers share it, but no arena call waits.
constexpr size_t SPARE_BLOCKS_MAX = HTMLStream::TREE_BYTES_MAX / ARENA_BLOCK;
thread_local std::vector<std::unique_ptr<char[]>> spare_blocks;

}  // namespace

HtmlArena::~HtmlArena() {
    release(nullptr);
}

void *HtmlArena::allocate(size_t size, size_t align) {
    if (size == 0) size = 1;
    if (!blocks_.empty()) {
        Block &last = blocks_.back();
        size_t at = (last.used + align - 1) & ~(align - 1);
        if (at <= last.size && last.size - at >= size) {
            used_ += at - last.used + size;
            last.used = at + size;
            return last.data.get() + at;
        }
    }
    used_ += size;
    // A large request gets a block of its own, kept before the block in use
    // so that the rest of that block still serves small requests.
    Block block;
    block.size = std::max(size, ARENA_BLOCK);
    if (block.size == ARENA_BLOCK && !spare_blocks.empty()) {
        block.data = std::move(spare_blocks.back());
        spare_blocks.pop_back();
    } else {
        block.data = std::make_unique_for_overwrite<char[]>(block.size);
    }
    block.used = size;
    void *at = block.data.get();
    if (size > ARENA_BLOCK / 4 && !blocks_.empty())
        blocks_.insert(blocks_.end() - 1, std::move(block));
    else
        blocks_.push_back(std::move(block));
    return at;
}

std::string_view HtmlArena::copy(std::string_view text) {
    if (text.empty()) return {};
    auto *at = static_cast<char *>(allocate(text.size(), 1));
    memcpy(at, text.data(), text.size());
    return {at, text.size()};
}

void HtmlArena::release(const Block *keep) {
    for (Block &block : blocks_)
        if (&block != keep && block.size == ARENA_BLOCK && spare_blocks.size() < SPARE_BLOCKS_MAX)
            spare_blocks.push_back(std::move(block.data));
}

void HtmlArena::clear() {
    used_ = 0;
    if (blocks_.empty()) return;
    // The first ordinary block stays for the next records.
    auto keep = std::find_if(blocks_.begin(), blocks_.end(),
                             [](const Block &block) { return block.size == ARENA_BLOCK; });
    release(keep == blocks_.end() ? nullptr : &*keep);
    if (keep == blocks_.end()) {
        blocks_.clear();
        return;
    }
    Block kept = std::move(*keep);
    kept.used = 0;
    blocks_.clear();
    blocks_.push_back(std::move(kept));
}

htmlstream_tag *htmlstream_tag_parse(std::string_view text, HtmlArena &arena) {
    // One copy for the whole tag rather than one per name and value.
    std::string_view copy = arena.copy(text);
    ArenaTagSink sink{arena};
    tag_scan(copy, sink);
    return sink.tag;
}

HTMLStream::HTMLStream(Keep keep) : keep_(keep) {}

HTMLStream::~HTMLStream() = default;

int HTMLStream::Callback(std::string_view tag_name, htmlstream_callback function, void *argument) {
    if (!callbacks_) callbacks_ = hash_create<CallbackEntry>(16);
    if (hash_search(callbacks_.get(), tag_name)) return 0;
    hash_insert(callbacks_.get(), tag_name,
                std::make_unique<CallbackEntry>(CallbackEntry{function, argument}));
    if (tag_name.size() < 64)
        callback_lengths_ |= uint64_t{1} << tag_name.size();
    else
        callback_lengths_ |= uint64_t{1} << 63;
    if (!tag_name.empty()) {
        auto first = static_cast<unsigned char>(tag_name[0]);
        callback_firsts_.set(static_cast<unsigned char>(tolower(first)));
        callback_firsts_.set(static_cast<unsigned char>(toupper(first)));
    }
    return 1;
}

const HTMLStream::CallbackEntry *HTMLStream::callback_for(std::string_view name) const {
    if (!callbacks_ || name.empty()) return nullptr;
    // Most names are told apart by their length and first letter, without
    // the table.
    if (!(callback_lengths_ >> std::min<size_t>(name.size(), 63) & 1) ||
        !callback_firsts_.test(static_cast<unsigned char>(name[0])))
        return nullptr;
    HASH_ENTRY<CallbackEntry> *entry = hash_search(callbacks_.get(), name);
    return entry ? entry->data.get() : nullptr;
}

void HTMLStream::Add(const char *data, size_t length) {
    if (ended_) return;
    nesting_logged_ = false;
    if (!data) {
        end_stream();
        return;
    }
    // In pieces, so that a large block is never held whole either.
    for (size_t at = 0; at < length; at += TAG_MAX) {
        // Only what follows the position is kept.
        if (position_ > 0) {
            before_ = buffer_[position_ - 1];
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(position_));
            offset_ += position_;
            scan_ -= position_;
            position_ = 0;
        }
        size_t piece = std::min(TAG_MAX, length - at);
        buffer_.insert(buffer_.end(), data + at, data + at + piece);
        scan(true);
        bound_pending();
    }
}

bool HTMLStream::tag_open() const {
    return !position_text_ && !buffer_.empty() && buffer_[position_] == '<';
}

char HTMLStream::byte_before(size_t index) const {
    return index > 0 ? buffer_[index - 1] : before_;
}

void HTMLStream::position_set(size_t index) {
    position_ = index;
    position_acted_ = true;
    position_text_ = false;
}

// The bytes are looked at once each: the scan goes on where the last call
// stopped. `more`: more data may come (a "<" needs the three bytes after it
// to tell a comment, and comments are recognised).
void HTMLStream::scan(bool more) {
    const char *base = buffer_.data();
    size_t n = buffer_.size();
    size_t i = scan_;
    while (i < n) {
        if (state_ == 1) {
            // Inside a comment only its end counts.
            const void *found = memchr(base + i, '>', n - i);
            if (!found) {
                i = n;
                break;
            }
            size_t at = static_cast<size_t>(static_cast<const char *>(found) - base);
            if (byte_before(at) == '-') state_ = 0;
            i = at + 1;
            continue;
        }
        size_t at;
        if (tag_open()) {
            // Inside a tag a ">" closes it and a "<" starts anew.
            at = static_cast<size_t>(angle_find(base + i, base + n) - base);
            if (at == n) {
                i = n;
                break;
            }
        } else {
            // Elsewhere a ">" changes nothing.
            at = static_cast<size_t>(byte_find(base + i, base + n, '<') - base);
            if (at == n) {
                i = n;
                break;
            }
        }
        if (base[at] == '>') {
            if (at - position_ >= TAG_MAX) {
                // Too long for a tag: taken as text.
                text_take(at + 1);
                position_text_set(at);
            } else {
                // A tag no callback can want is not read, but it ends here
                // as any other does.
                if (!tag_unwanted(position_)) tag_take(at);
                position_set(at);
            }
            i = at + 1;
            continue;
        }
        if (more) {
            // Whether this is a comment shows in the next three bytes.
            if (n - at < 4) {
                i = at;
                break;
            }
            if (memcmp(base + at + 1, "!--", 3) == 0) {
                state_ = 1;
                i = at + 1;
                continue;
            }
        }
        text_take(at);
        position_set(at);
        i = at + 1;
    }
    scan_ = i;
}

bool HTMLStream::tag_unwanted(size_t at) const {
    if (keep_ != Keep::Callbacks || at + 1 >= buffer_.size()) return false;
    char first = buffer_[at + 1];
    return kind_of(first) == ORDINARY && !callback_firsts_.test(static_cast<unsigned char>(first));
}

void HTMLStream::end_stream() {
    ended_ = true;
    // Everything after the position is read again, comments as markup.
    state_ = 0;
    bool at_start = offset_ + position_ == 0;
    scan_ = at_start || buffer_.empty() ? position_ : position_ + 1;
    scan(false);
    size_t n = buffer_.size();
    if (n == 0 || (position_acted_ && position_ == n - 1)) return;
    text_take(n);
}

void HTMLStream::bound_pending() {
    if (buffer_.size() - position_ <= TAG_MAX || scan_ <= position_ + 1) return;
    // What has been looked at goes as text; the last byte looked at stands
    // as the position (a comment's end is told by the byte before it).
    text_take(scan_);
    position_text_set(scan_ - 1);
}

void HTMLStream::position_text_set(size_t index) {
    position_ = index;
    position_acted_ = true;
    position_text_ = true;
}

void HTMLStream::text_take(size_t end) {
    if (keep_ == Keep::Callbacks) return;
    bool at_start = offset_ + position_ == 0;
    size_t from = at_start ? position_ : position_ + 1;
    if (end <= from) return;
    std::string_view text(buffer_.data() + from, end - from);
    if (!isempty(text)) text_add(text);
}

bool HTMLStream::tree_full(size_t more_bytes) const {
    return nodes_ >= TREE_NODES_MAX || arena_.used() + more_bytes > TREE_BYTES_MAX;
}

void HTMLStream::text_add(std::string_view text) {
    if (current_ && current_->is_text) {
        // Appended to the text node: the node grows in the arena.
        size_t length = current_->text_length + text.size();
        if (length > current_->text_capacity) {
            size_t capacity = std::max(length, current_->text_capacity * 2);
            if (tree_full(capacity)) return;
            auto *data = static_cast<char *>(arena_.allocate(capacity, 1));
            if (current_->text_length) memcpy(data, current_->text_data, current_->text_length);
            current_->text_data = data;
            current_->text_capacity = capacity;
        }
        memcpy(current_->text_data + current_->text_length, text.data(), text.size());
        current_->text_length = length;
        return;
    }
    if (tree_full(sizeof(htmlstream_node) + text.size())) return;
    auto *node = arena_.make<htmlstream_node>();
    node->is_text = true;
    node->text_data = static_cast<char *>(arena_.allocate(text.size(), 1));
    memcpy(node->text_data, text.data(), text.size());
    node->text_length = node->text_capacity = text.size();
    node_append(node);
}

void HTMLStream::tag_take(size_t end) {
    std::string_view text(buffer_.data() + position_, end - position_ + 1);
    if (text.size() >= 2 && text[1] == '/') {
        if (keep_ == Keep::Tree) closing_tag(text.substr(2, text.size() - 3));
        return;
    }
    opening_tag(text);
}

void HTMLStream::opening_tag(std::string_view text) {
    bool in_tree = keep_ == Keep::Tree && !tree_full(sizeof(htmlstream_node) + 2 * text.size());
    const CallbackEntry *callback = nullptr;
    if (!in_tree) {
        // Only an element with a callback is read whole, and kept aside.
        if (!callbacks_) return;
        NameSink name;
        tag_scan(text, name);
        if (name.found.empty() || !(callback = callback_for(name.found))) return;
        scratch_.clear();
        auto *node = scratch_.make<htmlstream_node>();
        node->tag = htmlstream_tag_parse(text, scratch_);
        callback->function(this, node, callback->argument);
        return;
    }
    auto *node = arena_.make<htmlstream_node>();
    node->tag = htmlstream_tag_parse(text, arena_);
    node_append(node);
    if (node->tag && (callback = callback_for(node->tag->name)))
        callback->function(this, node, callback->argument);
}

void HTMLStream::node_append(htmlstream_node *node) {
    nodes_++;
    if (!root_) {
        root_ = current_ = node;
        return;
    }
    current_->next = node;
    node->prev = current_;
    current_ = node;
}

// The opening node is the nearest node back along the chain whose tag name
// begins with the closing name; it and everything after it become the
// children of the node before it, which becomes current.
void HTMLStream::closing_tag(std::string_view name) {
    int deepest = 0;
    int looked = 0;
    htmlstream_node *opening = current_;
    for (; opening; opening = opening->prev) {
        if (++looked > CLOSE_LOOKBACK_MAX) return;
        deepest = std::max(deepest, opening->depth);
        if (deepest > NESTING_LIMIT) {
            if (!nesting_logged_)
                util_log(LOG_WARNINGS, "HTML nesting limit %d reached", NESTING_LIMIT);
            nesting_logged_ = true;
            return;
        }
        if (opening->tag && starts_with_nocase(opening->tag->name, name)) break;
    }
    if (!opening) return;
    htmlstream_node *parent = opening->prev;
    if (!parent || parent->child) return;
    parent->child = opening;
    opening->prev = nullptr;
    opening->parent = parent;
    parent->next = nullptr;
    parent->depth = deepest + 1;
    current_ = parent;
}

namespace {

// One row per node, its children after it one level deeper.
void tree_rows(const htmlstream_node *node, int depth, std::string &out, bool &odd) {
    for (; node; node = node->next) {
        std::string cell;
        if (node->is_text) {
            cell = "\"" + string_to_html(node->text(), 3) + "\"";
        } else if (node->tag) {
            cell = string_to_html(node->tag->name, 0) + " ";
            for (const htmlstream_attr *attribute = node->tag->attributes; attribute;
                 attribute = attribute->next)
                cell += string_to_html(std::string(attribute->name) + "=\"" +
                                           std::string(attribute->value) + "\"",
                                       0) +
                        " ";
        }
        out += std::string("<tr class=\"") + (odd ? "listodd" : "listeven") +
               "\"><td><table><tr><td width=\"" + std::to_string(36 * depth) + "\"></td><td>" +
               cell + "</td></tr></table></td></tr>\n";
        odd = !odd;
        if (node->child) tree_rows(node->child, depth + 1, out, odd);
    }
}

}  // namespace

std::string html_tree_rows(std::string_view body) {
    // A large body is read in pieces, letting the loop's other fibers run.
    constexpr size_t PIECE = 64 * 1024;
    HTMLStream stream;
    for (size_t at = 0; at < body.size(); at += PIECE) {
        if (at != 0) p_yield();
        size_t length = std::min(PIECE, body.size() - at);
        stream.Add(body.data() + at, length);
    }
    stream.Add(nullptr, 0);
    std::string out;
    bool odd = false;
    tree_rows(stream.root(), 0, out, odd);
    return out;
}
