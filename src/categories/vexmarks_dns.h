// The categorisation service's answers: a site is looked up as an MX query
// for "<site>.<zone>"; each MX record whose exchange name is a category
// gives that category its preference as score.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "categories/vexmarks_t.h"

struct VexmarkLookup {
    enum Outcome {
        SCORES,       // at least one MX record named a category
        NO_CATEGORY,  // the service knows no category of the site (NXDOMAIN, no such record)
        FAILED,       // no usable answer: silence, a server failure, a malformed reply
    };
    Outcome outcome = FAILED;
    VexmarkScores scores{};
    std::string why;  // what went wrong, for the log (FAILED and NO_CATEGORY)
};

// Reads a reply to an MX query with the resolver library's bounded parser.
// A reply that does not parse whole (cut short, a compression loop, a record
// running past its data) is FAILED: none of its records count. Exchange
// names must equal a category name exactly; the later of two records for
// one category wins.
VexmarkLookup vexmarks_reply_parse(const unsigned char *reply, size_t length);

// Asks the service about `site` under `zone` through the system resolver,
// with a resolver state of its own. Blocks for up to the resolver's
// time-outs: call it on the offload pool (OffloadKind::Dns) or a plain
// thread.
VexmarkLookup vexmarks_query(std::string_view site, std::string_view zone);
