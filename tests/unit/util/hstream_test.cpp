// The HTML stream: the loose tree, callbacks while data arrives, comments,
// the end of the stream, tag parsing, and memory that stays bounded on
// hostile pages.
#include "util/hstream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

// The tree in one line: elements by name, texts quoted, children in braces
// after their node.
std::string dump(const htmlstream_node *node) {
    std::string out;
    for (; node; node = node->next) {
        if (!out.empty()) out += " ";
        if (node->is_text)
            out += "\"" + std::string(node->text()) + "\"";
        else
            out += node->tag ? std::string(node->tag->name) : std::string("?");
        if (node->child) out += "{" + dump(node->child) + "}";
    }
    return out;
}

std::string attributes(const htmlstream_tag *tag) {
    std::string out;
    for (const htmlstream_attr *a = tag->attributes; a; a = a->next)
        out += (out.empty() ? "" : " ") + std::string(a->name) + "=" + std::string(a->value);
    return out;
}

// What the callbacks saw: "name attr=value ..." per element.
struct Seen {
    std::vector<std::string> elements;
    static void record(HTMLStream *, htmlstream_node *node, void *argument) {
        auto *seen = static_cast<Seen *>(argument);
        seen->elements.push_back(std::string(node->tag->name) + " " + attributes(node->tag));
    }
};

void feed(HTMLStream &stream, const std::string &text) {
    stream.Add(text.data(), text.size());
}

std::string parsed(const std::string &body) {
    HTMLStream stream;
    feed(stream, body);
    stream.Add(nullptr, 0);
    return dump(stream.root());
}

TEST(HtmlStream, BuildsTheLooseTree) {
    struct Case {
        const char *body;
        const char *tree;
    };
    const Case cases[] = {
        // The node before an opening tag becomes the parent of the element
        // and of what follows it; later text is appended to that node.
        {"xx<b>y</b>zz", "\"xxzz\"{b \"y\"}"},
        {"x<a>", "\"x\" a"},
        {" \n\t \r\n", ""},
        {"</p>", ""},
        {"x</p>", "\"x\""},
        // An unclosed tag stays in the chain; a stray "<" starts a new
        // position (it is not text).
        {"<p>one<p>two", "p \"one\" p \"two\""},
        {"a<b<c>d", "\"ab\" c \"d\""},
        {"<ul><li>a</li><li>b</li></ul>", "ul{li \"a\"} li \"b\""},
        {"<html><body><p class=\"a\">one <b>two</b></p><br><i>x</i></body>",
         "html{body{p \"one \"{b \"two\"}} br{i \"x\"}}"},
        // A ">" outside a tag is text.
        {"<p>1 > 0</p>", "p \"1 > 0\""},
        // An empty tag is an element without a tag.
        {"<>x", "? \"x\""},
    };
    for (const Case &item : cases) EXPECT_EQ(parsed(item.body), item.tree) << item.body;
}

TEST(HtmlStream, ParsesTagsAsTheyAreWritten) {
    struct Case {
        const char *text;
        const char *name;  // null: no tag
        const char *attributes;
    };
    const Case cases[] = {
        {"<img src=\"a b.png\" alt=c>", "img", "src=a b.png alt=c"},
        {"<input checked disabled>", "input", "checked=disabled"},
        {"<a href>", "a", ""},
        {"<br/>", "br/", ""},
        {"<!DOCTYPE html>", "!DOCTYPE", ""},
        {"<a href='x y'>", "a", "href='x"},
        {"< a b=c>", "a", "b=c"},
        {"<a x = \"1\" y=\"2\">", "a", "x=1 y=2"},
        {"<\"q r\" s=t>", "q r", "s=t"},
        {"<a title=\"1>2\">", "a", "title=1>2"},
        {"<>", nullptr, ""},
        {"<", nullptr, ""},
    };
    for (const Case &item : cases) {
        HtmlArena arena;
        htmlstream_tag *tag = htmlstream_tag_parse(item.text, arena);
        if (!item.name) {
            EXPECT_EQ(tag, nullptr) << item.text;
            continue;
        }
        ASSERT_NE(tag, nullptr) << item.text;
        EXPECT_EQ(tag->name, item.name) << item.text;
        EXPECT_EQ(attributes(tag), item.attributes) << item.text;
    }
}

TEST(HtmlStream, CallsBackOnceWhenATagSplitAcrossBlocksIsComplete) {
    for (HTMLStream::Keep keep : {HTMLStream::Keep::Tree, HTMLStream::Keep::Callbacks}) {
        HTMLStream stream(keep);
        Seen seen;
        stream.Callback("a", Seen::record, &seen);
        feed(stream, "<p>see <a hr");
        EXPECT_TRUE(seen.elements.empty());
        feed(stream, "ef=\"http://h.example/x\">here</a>");
        ASSERT_EQ(seen.elements.size(), 1u);
        EXPECT_EQ(seen.elements[0], "a href=http://h.example/x");
        stream.Add(nullptr, 0);
        EXPECT_EQ(seen.elements.size(), 1u);
    }
}

TEST(HtmlStream, TheFirstRegistrationOfANameStaysWhateverItsCase) {
    HTMLStream stream;
    Seen first, second;
    EXPECT_EQ(stream.Callback("A", Seen::record, &first), 1);
    EXPECT_EQ(stream.Callback("a", Seen::record, &second), 0);
    feed(stream, "<a href=x><A HREF=y>");
    EXPECT_EQ(first.elements.size(), 2u);
    EXPECT_TRUE(second.elements.empty());
}

TEST(HtmlStream, CommentsHideTagsWhileDataArrivesButNotAtTheEnd) {
    // A comment followed in the same call by further tags: no element a,
    // the comment is part of a text node.
    {
        HTMLStream stream;
        Seen seen;
        stream.Callback("a", Seen::record, &seen);
        feed(stream, "<!-- <a href=x> --><p>t</p>");
        stream.Add(nullptr, 0);
        EXPECT_TRUE(seen.elements.empty());
        EXPECT_EQ(dump(stream.root()), "\"<!-- <a href=x> -->\"{p \"t\"}");
    }
    // A comment after the last tag: its element is read when the stream ends.
    {
        HTMLStream stream;
        Seen seen;
        stream.Callback("a", Seen::record, &seen);
        feed(stream, "<p>t</p><!-- <a href=y> -->");
        EXPECT_TRUE(seen.elements.empty());
        stream.Add(nullptr, 0);
        ASSERT_EQ(seen.elements.size(), 1u);
        EXPECT_EQ(seen.elements[0], "a href=y");
    }
    // A comment cut between blocks, even right after its "<".
    {
        HTMLStream stream;
        Seen seen;
        stream.Callback("a", Seen::record, &seen);
        for (const char *piece : {"<p>", "<", "!-", "- <a href=z> -", "-><a href=w>"})
            feed(stream, piece);
        ASSERT_EQ(seen.elements.size(), 1u);
        EXPECT_EQ(seen.elements[0], "a href=w");
    }
}

TEST(HtmlStream, EveryBlockSplitGivesTheSameTree) {
    const std::string body =
        "<html><head><title>T</title><!-- c <img src=n.png> --></head>"
        "<body bgcolor=white><p>one <b>two</b> three</p><img src=\"a b.png\" alt=x>"
        "<a href=/next.html>next</a> 1 > 0 < 2<br/><!-- <a href=e> -->";
    std::string whole = parsed(body);
    for (size_t size = 1; size < 8; size++) {
        HTMLStream stream;
        for (size_t at = 0; at < body.size(); at += size) feed(stream, body.substr(at, size));
        stream.Add(nullptr, 0);
        EXPECT_EQ(dump(stream.root()), whole) << size;
    }
}

TEST(HtmlStream, TheCallbackStreamSeesWhatTheTreeStreamSees) {
    const struct {
        std::string body;
        size_t elements;
    } cases[] = {
        {"<p><img src=a.png><IMG SRC=\"b.png\"></p><a href=c.html>c</a><!--x--><img src=d.png>", 4},
        // A tag no callback wants, with a comment inside it, ends at its own
        // ">": the link in the comment is never read again at the end.
        {"<p>end</pH<!-- <a href=late.html> never clo-->sed .png>", 0},
    };
    for (const auto &c : cases) {
        std::vector<std::string> found[2];
        int index = 0;
        for (HTMLStream::Keep keep : {HTMLStream::Keep::Tree, HTMLStream::Keep::Callbacks}) {
            HTMLStream stream(keep);
            Seen seen;
            stream.Callback("img", Seen::record, &seen);
            stream.Callback("a", Seen::record, &seen);
            feed(stream, c.body);
            stream.Add(nullptr, 0);
            found[index++] = seen.elements;
        }
        EXPECT_EQ(found[0], found[1]) << c.body;
        EXPECT_EQ(found[0].size(), c.elements) << c.body;
    }
}

TEST(HtmlStream, NestingBeyondTheLimitIsLoggedOncePerCall) {
    LogCapture log;
    std::string opening, closing;
    for (int i = 0; i < 100; i++) opening += "<div>";
    for (int i = 0; i < 100; i++) closing += "</div>";
    HTMLStream stream;
    feed(stream, opening);
    feed(stream, closing);
    EXPECT_EQ(log.count("HTML nesting limit 64 reached"), 1);
    feed(stream, "</div></div>");
    EXPECT_EQ(log.count("HTML nesting limit 64 reached"), 2);
    // The depth the tree reached stops at the limit.
    const htmlstream_node *deepest = stream.current();
    EXPECT_EQ(deepest->depth, 65);
}

TEST(HtmlStream, HostilePagesCostBoundedTimeAndMemory) {
    auto started = std::chrono::steady_clock::now();
    // Nesting of 10,000, then as many closing tags.
    {
        std::string body;
        for (int i = 0; i < 10000; i++) body += "<div>";
        for (int i = 0; i < 10000; i++) body += "</div>";
        HTMLStream stream;
        feed(stream, body);
        stream.Add(nullptr, 0);
        EXPECT_EQ(stream.nodes(), 10000u);
    }
    // Closing tags that match nothing after a long chain.
    {
        std::string body;
        for (int i = 0; i < 20000; i++) body += "<i>x";
        for (int i = 0; i < 100000; i++) body += "</u>";
        HTMLStream stream;
        feed(stream, body);
        stream.Add(nullptr, 0);
    }
    // A 50 MB attribute in 16 KiB blocks: only the unfinished tag is kept,
    // and it is taken as text once it is too long.
    for (HTMLStream::Keep keep : {HTMLStream::Keep::Tree, HTMLStream::Keep::Callbacks}) {
        HTMLStream stream(keep);
        Seen seen;
        stream.Callback("img", Seen::record, &seen);
        feed(stream, "<p><img alt=\"");
        std::string block(16384, 'x');
        size_t most = 0;
        for (int i = 0; i < 50 * 64; i++) {
            feed(stream, block);
            most = std::max(most, stream.pending());
        }
        feed(stream, "\" src=a.png><img src=b.png>");
        stream.Add(nullptr, 0);
        EXPECT_LE(most, HTMLStream::TAG_MAX + block.size());
        ASSERT_EQ(seen.elements.size(), 1u);
        EXPECT_EQ(seen.elements[0], "img src=b.png");
    }
    // Past the node limit the tree stops growing; callbacks still run.
    {
        HTMLStream stream;
        Seen seen;
        stream.Callback("i", Seen::record, &seen);
        std::string body;
        for (int i = 0; i < 150000; i++) body += "<i>";
        feed(stream, body);
        stream.Add(nullptr, 0);
        EXPECT_EQ(stream.nodes(), HTMLStream::TREE_NODES_MAX);
        EXPECT_EQ(seen.elements.size(), 150000u);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST(HtmlStream, ATagTooLongIsText) {
    std::string attribute(70000, 'x');
    HTMLStream stream;
    Seen seen;
    stream.Callback("a", Seen::record, &seen);
    feed(stream, "<p><a " + attribute + "><b>");
    stream.Add(nullptr, 0);
    EXPECT_TRUE(seen.elements.empty());
    const htmlstream_node *text = stream.root()->next;
    ASSERT_TRUE(text && text->is_text);
    EXPECT_TRUE(text->text() == "a " + attribute + ">") << text->text().size();
    EXPECT_EQ(dump(text->next), "b");
}

}  // namespace
