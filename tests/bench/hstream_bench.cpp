// The HTML stream's speed and allocations over real-looking pages fed in
// 16 KiB blocks, as a body arrives: the whole tree (the "htmltree" view),
// and only the callbacks of the prefetcher's rules (img src, a href).
// Printed by Google Benchmark: bytes per second, elements per page and
// allocations per element built (or per callback). Run it from the release
// build: build/release/tests/bench_hstream.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "util/hstream.h"

namespace {

std::atomic<size_t> allocations{0};

}  // namespace

// Every allocation of the program is counted.
void *operator new(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *block = malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
void *operator new[](size_t size) {
    return operator new(size);
}
void operator delete(void *block) noexcept {
    free(block);
}
void operator delete[](void *block) noexcept {
    free(block);
}
void operator delete(void *block, size_t) noexcept {
    free(block);
}
void operator delete[](void *block, size_t) noexcept {
    free(block);
}

namespace {

constexpr size_t BLOCK = 16 * 1024;

// About `size` bytes of a page such as news and shop sites serve: a head
// with scripts and style sheets, navigation lists, article paragraphs with
// inline markup, images, tables, forms and comments.
std::string page(size_t size) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Market report</title>\n"
        "<link rel=\"stylesheet\" href=\"/static/css/site.css?v=20240101\">\n"
        "<script src=\"/static/js/app.js\" defer></script>\n"
        "<script>window.dataLayer = window.dataLayer || []; if (a < b) { f(); }</script>\n"
        "</head>\n<body class=\"article layout-wide\">\n";
    unsigned n = 0;
    while (out.size() < size) {
        std::string i = std::to_string(n++);
        out += "<nav class=\"menu\"><ul>";
        for (int k = 0; k < 5; k++)
            out += "<li class=\"item\"><a href=\"/section/" + i + "/" + std::to_string(k) +
                   ".html\" title=\"Section " + std::to_string(k) + "\">Section " +
                   std::to_string(k) + "</a></li>";
        out += "</ul></nav>\n<!-- article " + i + " -->\n<div class=\"article\" id=\"a" + i +
               "\">\n<h2>Quarterly figures, part " + i +
               "</h2>\n<p>Sales rose by <b>12 percent</b> in the <i>third</i> quarter, "
               "while costs fell slightly. The board expects a <em>steady</em> year, "
               "according to <a href=\"https://news.example.com/story/" +
               i + "?ref=feed&amp;utm=1\">the report</a>.</p>\n<img src=\"/img/chart-" + i +
               ".png\" alt=\"Chart " + i +
               "\" width=\"640\" height=\"480\" loading=\"lazy\">\n"
               "<table class=\"figures\"><tr><th>Q1</th><th>Q2</th><th>Q3</th></tr>"
               "<tr><td>10.1</td><td>11.4</td><td>12.8</td></tr></table>\n"
               "<p>Readers can <a href=\"/subscribe\">subscribe</a> or "
               "<a href=\"/share?id=" +
               i + "\">share</a> it.<br>\n<img src=\"thumb" + i +
               ".jpg\"></p>\n<form action=\"/comment\" method=\"post\"><input type=\"text\" "
               "name=\"c\"><input type=\"submit\" value=\"Send\"></form>\n</div>\n";
    }
    return out + "</body>\n</html>\n";
}

const std::string &the_page() {
    static const std::string text = page(1 << 20);
    return text;
}

void feed(HTMLStream &stream, const std::string &body) {
    for (size_t at = 0; at < body.size(); at += BLOCK)
        stream.Add(body.data() + at, std::min(BLOCK, body.size() - at));
    stream.Add(nullptr, 0);
}

size_t elements(const htmlstream_node *node) {
    size_t count = 0;
    for (; node; node = node->next) {
        if (!node->is_text) count++;
        if (node->child) count += elements(node->child);
    }
    return count;
}

void found(HTMLStream *, htmlstream_node *node, void *argument) {
    ++*static_cast<size_t *>(argument);
    benchmark::DoNotOptimize(node->tag->attributes);
}

void tree(benchmark::State &state) {
    const std::string &body = the_page();
    size_t built = 0, allocated = 0;
    for (auto _ : state) {
        size_t before = allocations.load(std::memory_order_relaxed);
        {
            HTMLStream stream;
            feed(stream, body);
            benchmark::DoNotOptimize(stream.nodes());
            // Counting is no part of the parser's work.
            state.PauseTiming();
            built = elements(stream.root());
            state.ResumeTiming();
        }
        allocated = allocations.load(std::memory_order_relaxed) - before;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
    state.counters["elements"] = static_cast<double>(built);
    state.counters["allocs_per_element"] = static_cast<double>(allocated) / built;
}

void callbacks(benchmark::State &state) {
    const std::string &body = the_page();
    size_t called = 0, allocated = 0;
    for (auto _ : state) {
        size_t before = allocations.load(std::memory_order_relaxed);
        called = 0;
        {
            HTMLStream stream(HTMLStream::Keep::Callbacks);
            stream.Callback("img", found, &called);
            stream.Callback("a", found, &called);
            feed(stream, body);
        }
        allocated = allocations.load(std::memory_order_relaxed) - before;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
    state.counters["callbacks"] = static_cast<double>(called);
    state.counters["allocs_per_callback"] = static_cast<double>(allocated) / called;
}

}  // namespace

BENCHMARK(tree)->Unit(benchmark::kMillisecond);
BENCHMARK(callbacks)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
