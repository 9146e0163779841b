// The HTML stream parser: an incremental, forgiving HTML parser fed a
// response body block by block while it passes. It builds a loose tree of
// element and text nodes and, the moment an element whose tag name has a
// registered callback is read, calls that callback with the new node. The
// prefetcher (prefetch/prefetch.h) finds a page's links and images this way;
// the "htmltree" URL command shows the tree. Nothing is ever refused: what
// the parser does not understand becomes text or is ignored.
//
// Memory is bounded whatever the page: only the unfinished tag or text after
// the last "<" or ">" acted on is kept (a tag longer than TAG_MAX is taken as
// text), and the tree stops growing at TREE_NODES_MAX nodes or
// TREE_BYTES_MAX bytes (callbacks still run). Nodes, tags and texts live in
// the stream's arena and go with the stream.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/hash.h"

// Blocks of memory handed out in order and freed together: a stream's
// records cost one allocation per block, not one per node or text. The
// ordinary blocks of an arena that is cleared or ends are kept for the next
// arena on the same thread (up to HtmlStream's TREE_BYTES_MAX): a tree of
// megabytes is then built in memory already there, not in new pages the
// kernel must find and clear one by one.
class HtmlArena {
  public:
    HtmlArena() = default;
    ~HtmlArena();
    HtmlArena(const HtmlArena &) = delete;
    HtmlArena &operator=(const HtmlArena &) = delete;

    // `size` bytes aligned to `align` (a power of two, at most that of any
    // record of this file).
    void *allocate(size_t size, size_t align = alignof(std::max_align_t));
    // A copy of `text` that lives as long as the arena.
    std::string_view copy(std::string_view text);
    // A value-initialised record; records here have trivial destructors.
    template <class T>
    T *make() {
        return new (allocate(sizeof(T), alignof(T))) T();
    }
    // Forgets everything handed out; the first block is kept for reuse.
    void clear();
    // Bytes handed out since the last clear.
    size_t used() const { return used_; }

  private:
    struct Block {
        std::unique_ptr<char[]> data;
        size_t size = 0;
        size_t used = 0;
    };
    // Gives the ordinary blocks but `keep` to the thread's spare blocks.
    void release(const Block *keep);
    std::vector<Block> blocks_;
    size_t used_ = 0;
};

struct htmlstream_attr {
    htmlstream_attr *next = nullptr;  // the next attribute in source order
    std::string_view name;
    std::string_view value;  // without its quotes
};

struct htmlstream_tag {
    // As written: every byte up to a blank, "=", ">" or double quote, so a
    // "/" before the ">" or a leading "!" belongs to the name.
    std::string_view name;
    htmlstream_attr *attributes = nullptr;
};

struct htmlstream_node {
    htmlstream_node *parent = nullptr;  // set when the node became the first child of another
    htmlstream_node *prev = nullptr;    // the node before it in its chain
    htmlstream_node *next = nullptr;    // the node after it in its chain
    htmlstream_node *child = nullptr;   // the first node of its child chain
    int depth = 0;                      // nesting depth recorded when it received children
    // An element's parsed tag; null for a text node and for an element whose
    // tag could not be parsed.
    htmlstream_tag *tag = nullptr;
    // A text node's text (grows as text is appended to it).
    bool is_text = false;
    char *text_data = nullptr;
    size_t text_length = 0, text_capacity = 0;

    std::string_view text() const { return {text_data, text_length}; }
};

// Parses one tag, `text` running from its "<" to its ">": the name, then the
// attributes in source order (a bare word takes the next word as its value;
// a trailing attribute without a value is dropped; single quotes are
// ordinary characters). Returns the tag, kept in `arena`, or null when the
// text holds no name.
htmlstream_tag *htmlstream_tag_parse(std::string_view text, HtmlArena &arena);

class HTMLStream;
// Called with the new element node and the argument given at registration;
// it may not keep the node past the stream's life.
using htmlstream_callback = void (*)(HTMLStream *stream, htmlstream_node *node, void *argument);

class HTMLStream {
  public:
    // What the stream keeps: the whole tree (the "htmltree" view), or only
    // what the callbacks need (the prefetcher), which skips the text, the
    // closing tags and every tag without a callback.
    enum class Keep { Tree, Callbacks };

    static constexpr int NESTING_LIMIT = 64;
    static constexpr size_t TAG_MAX = 64 * 1024;
    static constexpr size_t TREE_NODES_MAX = 100000;
    static constexpr size_t TREE_BYTES_MAX = 16u << 20;
    // Nodes a closing tag looks back over for its opening tag; one further
    // back is not found (the tag is ignored), so closing tags cost a bounded
    // time each.
    static constexpr int CLOSE_LOOKBACK_MAX = 256;

    explicit HTMLStream(Keep keep = Keep::Tree);
    ~HTMLStream();
    HTMLStream(const HTMLStream &) = delete;
    HTMLStream &operator=(const HTMLStream &) = delete;

    // Registers `function` for elements named `tag_name` (case ignored).
    // Returns 1 when registered, 0 when that name has a callback already
    // (the first registration stays).
    int Callback(std::string_view tag_name, htmlstream_callback function, void *argument);
    // Parses `length` more bytes of the body; Add(nullptr, 0) ends the
    // stream: the text at the end is taken too, and comments after the last
    // tag are read as markup. Bytes after the end are ignored.
    void Add(const char *data, size_t length);

    // The first node ever appended; the tree hangs from it.
    const htmlstream_node *root() const { return root_; }
    // The node most recently appended, or made current by a closing tag.
    const htmlstream_node *current() const { return current_; }
    // Nodes in the tree.
    size_t nodes() const { return nodes_; }
    // Bytes kept for the unfinished tag or text.
    size_t pending() const { return buffer_.size() - position_; }

  private:
    struct CallbackEntry {
        htmlstream_callback function;
        void *argument;
    };

    void scan(bool more);
    void end_stream();
    // A stretch of unfinished text or tag longer than TAG_MAX is taken as text.
    void bound_pending();
    void position_set(size_t index);
    // The position moves past bytes taken as text.
    void position_text_set(size_t index);
    bool tag_open() const;
    // Keeping only what callbacks need: true when the tag that starts at
    // buffer index `at` cannot have a callback (its name begins with a byte
    // no callback's name begins with), so that it is not read; it still
    // ends at its ">", as in the tree.
    bool tag_unwanted(size_t at) const;
    // The byte before buffer index `index` in the whole body.
    char byte_before(size_t index) const;
    void text_take(size_t end);
    void text_add(std::string_view text);
    void tag_take(size_t end);
    void opening_tag(std::string_view text);
    void closing_tag(std::string_view name);
    void node_append(htmlstream_node *node);
    bool tree_full(size_t more_bytes) const;
    // The callback of `name`, or null.
    const CallbackEntry *callback_for(std::string_view name) const;

    const Keep keep_;
    std::unique_ptr<HASH_TABLE<CallbackEntry>> callbacks_;
    // The lengths (bit n: length n, bit 63: 63 and more) and the first
    // bytes (either case) of the names with callbacks.
    uint64_t callback_lengths_ = 0;
    std::bitset<256> callback_firsts_;
    htmlstream_node *root_ = nullptr;
    htmlstream_node *current_ = nullptr;
    size_t nodes_ = 0;
    HtmlArena arena_;    // the tree
    HtmlArena scratch_;  // an element handed to a callback without joining the tree

    // The body from `position` on; `offset_` is the body offset of buffer[0].
    std::vector<char> buffer_;
    size_t offset_ = 0;
    size_t position_ = 0;  // the last "<" or ">" acted on (buffer index)
    size_t scan_ = 0;      // the next byte to look at
    char before_ = 0;      // the byte before buffer[0], once bytes were dropped
    bool position_acted_ = false;
    // The byte at `position` stands for text taken already (a tag that grew
    // too long), not for an open tag.
    bool position_text_ = false;
    int state_ = 0;  // 0 normal, 1 inside a comment
    bool ended_ = false;
    bool nesting_logged_ = false;  // in this Add call
};

// The "htmltree" view's rows for `body`: one per node, indented by its
// depth, elements with their attributes and text nodes quoted, every value
// escaped.
std::string html_tree_rows(std::string_view body);
