// The general rule that applies to a request, as a record: taken once on the
// connection by GeneralSection::set_general_properties (policy/general.cpp)
// whenever the request's profiles change, read by the exchange with the
// origin (http/protocol.cpp) without the section's lock. Record only.
#pragma once

#include <cstddef>
#include <memory>

struct reg_pattern_t;  // util/regexp.h

struct GeneralSnapshot {
    // False until a General section filled the record; the values below are
    // then the stand-ins used without any section (unit tests of the
    // exchange). A section without a fitting rule fills zeros.
    bool from_section = false;
    size_t maxdbuffer = 4u << 20;  // largest buffered download, by Content-Length
    size_t maxubuffer = 1u << 20;  // largest buffered upload
    int bufferwait = 0;            // seconds buffering may last, 0 = no limit
    int compressout = 0;           // compress bodies for clients that accept it
    int compressin = 2;            // 0 disabled, 1 forced, 2 automatic
    int xforwardedfor = 0;         // replace X-Forwarded-For by the client address
    int via = 1;                   // add this proxy to Via
    // MIME types worth compressing for the client; null: none (without a
    // section: text types).
    std::shared_ptr<const reg_pattern_t> encodemime;
};
