// "/metrics": the statistics and the runtime's state in the OpenMetrics text
// format, for a monitoring system to scrape.
#include <cstdio>
#include <string>

#include "log/logentry.h"
#include "log/stats.h"
#include "util/offload.h"
#include "web/interface_sources.h"
#include "web/pages.h"

namespace {

// One name per cache code, in the order QV_CACHE_CODES lists them, so the code index that
// stats_request_totals takes picks its label text here. The array bound is STAT_CACHE_CODES, so a
// list with more entries than that does not compile.
const char *const CACHE_CODE_NAMES[STAT_CACHE_CODES] = {
#define QV_CODE_NAME(name, value, text) text,
    QV_CACHE_CODES(QV_CODE_NAME)
#undef QV_CODE_NAME
};

// A label value: quotes, backslashes and line breaks escaped; control and
// non-ASCII bytes (a host name from a request may hold anything) shown as "?"
// so the text stays valid UTF-8.
std::string label(const std::string &text) {
    // Bytes are read as unsigned so that 0x80 and up compare above 0x7f and turn into "?". For
    // example, the text a"b followed by a line break gives a\"b\n, and a tab gives "?".
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7f) {
            out += '?';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Writes a family's TYPE and HELP lines. The text format wants all samples of a family right after
// these lines, so each caller writes every sample of one family before it opens the next.
void family(std::string &out, const char *name, const char *type, const char *help) {
    out += "# TYPE " + std::string(name) + " " + type + "\n";
    out += "# HELP " + std::string(name) + " " + help + "\n";
}

// One line of name, optional braces, a space and the value. An empty label string drops the
// braces, so sample(out, "x", "", 3) writes "x 3".
void sample(std::string &out, const std::string &name, const std::string &labels,
            unsigned long long value) {
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += " " + std::to_string(value) + "\n";
}

}  // namespace

std::string metrics_text() {
    std::string out;

    family(out, "quillvane_stat", "gauge",
           "Counters of the statistics page, by group and name (open-ended groups keep the "
           "most recently counted names).");
    for (const StatGroupView &group : global_stats().view()) {
        for (const StatGroupView::Row &row : group.rows) {
            // Rows flagged STAT_TEXT carry no number and are left out. Every other row becomes one
            // sample labelled by its group and row name.
            if (row.kind & STAT_TEXT) continue;
            sample(out, "quillvane_stat",
                   "group=\"" + label(group.name) + "\",name=\"" + label(row.name) + "\"",
                   row.value);
        }
    }

    // Both families are labelled by cache code and status class alike.
    auto totals_family = [&out](const char *name, const char *help, bool bytes) {
        family(out, name, "counter", help);
        for (int code = 0; code < STAT_CACHE_CODES; code++)
            for (int status = 0; status < STAT_STATUS_CLASSES; status++) {
                RequestTotals totals = stats_request_totals(code, status);
                // Cache code and status class pairs that never saw a request are skipped, so a
                // series first appears with its first request.
                if (!totals.requests) continue;
                // Status class 0 is labelled "none" and any other class n is labelled "nxx", so
                // class 2 gives status_class="2xx". The cache code names come from the table as
                // they are, without label().
                std::string labels = std::string("cache_code=\"") + CACHE_CODE_NAMES[code] +
                                     "\",status_class=\"" +
                                     (status ? std::to_string(status) + "xx" : "none") + "\"";
                // The same walk serves both families. The flag picks the byte total or the request
                // count, and "_total" is appended to the family name, as the format wants for
                // counters.
                sample(out, std::string(name) + "_total", labels,
                       bytes ? totals.bytes : totals.requests);
            }
    };
    totals_family("quillvane_requests",
                  "Finished requests by access-log cache code and status class.", false);
    totals_family("quillvane_response_bytes",
                  "Body bytes sent to clients by access-log cache code and status class.", true);

    family(out, "quillvane_active_connections", "gauge", "Client connections being served.");
    sample(out, "quillvane_active_connections", "", interface_connections().size());
    // The loop rows are fetched once and used for both loop families, so a loop's ready and fiber
    // counts come from the same call. Each loop is labelled by its position in this vector.
    std::vector<InterfaceLoopRow> loops = interface_loops();
    family(out, "quillvane_loop_ready", "gauge",
           "Fibers ready to run on each event loop at its last turn (its queue depth).");
    for (size_t i = 0; i < loops.size(); i++)
        sample(out, "quillvane_loop_ready", "loop=\"" + std::to_string(i) + "\"", loops[i].ready);
    family(out, "quillvane_loop_fibers", "gauge", "Fibers alive on each event loop.");
    for (size_t i = 0; i < loops.size(); i++)
        sample(out, "quillvane_loop_fibers", "loop=\"" + std::to_string(i) + "\"", loops[i].fibers);

    // The fixed list of offload kinds and their label texts. A kind that is not listed here gets
    // no sample.
    static const struct {
        OffloadKind kind;
        const char *name;
    } kinds[] = {{OffloadKind::Auth, "auth"},           {OffloadKind::Dns, "dns"},
                 {OffloadKind::Disk, "disk"},           {OffloadKind::Program, "program"},
                 {OffloadKind::Interface, "interface"}, {OffloadKind::Module, "module"}};
    family(out, "quillvane_offload_queued", "gauge", "Offload jobs waiting for a thread, by kind.");
    // offload_stats is called once for the queued family and again for the busy family, so the two
    // numbers for one kind can come from different moments.
    for (const auto &entry : kinds)
        sample(out, "quillvane_offload_queued", std::string("kind=\"") + entry.name + "\"",
               offload_stats(entry.kind).queued);
    family(out, "quillvane_offload_busy", "gauge", "Offload threads running a job, by kind.");
    for (const auto &entry : kinds)
        sample(out, "quillvane_offload_busy", std::string("kind=\"") + entry.name + "\"",
               offload_stats(entry.kind).busy);
    // The text format needs "# EOF" as the last line of the exposition.
    out += "# EOF\n";
    return out;
}
