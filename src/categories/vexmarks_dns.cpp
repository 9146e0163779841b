/*
 * Checks a site and zone as a DNS name, sends an MX query for it with a resolver state made for
 * that call alone, and turns the answer into category scores. vexmarks_query refuses a name that
 * query_name rejects before touching the resolver. It maps resolver errors to NO_CATEGORY or
 * FAILED, and passes a reply that fit its buffer to vexmarks_reply_parse. The parser walks the
 * answer section, keeps IN-class MX records whose exchange is a category name, and stores each
 * preference at that category's index.
 */
#include "categories/vexmarks_dns.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// Longest reply read: the largest a DNS message can be (over TCP).
constexpr size_t REPLY_MAX = 65535;

// Longest host name and label of the DNS.
constexpr size_t NAME_MAX_LENGTH = 253;
constexpr size_t LABEL_MAX_LENGTH = 63;

// "<site>.<zone>" when it can be asked for as it stands: labels of 1 to 63
// bytes that the resolver takes literally (no escapes), 253 bytes at most.
std::optional<std::string> query_name(std::string_view site, std::string_view zone) {
    while (!zone.empty() && zone.front() == '.') zone.remove_prefix(1);
    while (!zone.empty() && zone.back() == '.') zone.remove_suffix(1);
    std::string name(site);
    if (!zone.empty()) name += "." + std::string(zone);
    if (name.empty() || name.size() > NAME_MAX_LENGTH) return std::nullopt;
    size_t label = 0;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        // Control bytes, space, DEL and backslash are refused, so the resolver never reads an
        // escape or splits the name.
        if (byte <= 0x20 || byte == 0x7f || c == '\\') return std::nullopt;
        if (c == '.') {
            // A dot with no label before it: a leading dot, or two dots in a row.
            if (label == 0) return std::nullopt;
            label = 0;
        } else if (++label > LABEL_MAX_LENGTH) {
            return std::nullopt;
        }
    }
    // A name ending in a dot, such as site "a." with no zone, ends on an empty label and is
    // refused.
    if (label == 0) return std::nullopt;
    return name;
}

// A resolver state for one query: read from the system's configuration when
// made, released when it goes.
class ResolverState {
  public:
    ResolverState() {
        // ready_ is false when res_ninit fails, and vexmarks_query then returns before any query.
        std::memset(&state_, 0, sizeof(state_));
        ready_ = res_ninit(&state_) == 0;
    }
    ~ResolverState() { res_nclose(&state_); }
    ResolverState(const ResolverState &) = delete;
    ResolverState &operator=(const ResolverState &) = delete;

    bool ready() const { return ready_; }
    res_state get() { return &state_; }

  private:
    struct __res_state state_;
    bool ready_ = false;
};

VexmarkLookup failed(std::string why) {
    VexmarkLookup result;
    result.outcome = VexmarkLookup::FAILED;
    result.why = std::move(why);
    return result;
}

VexmarkLookup no_category(std::string why) {
    VexmarkLookup result;
    result.outcome = VexmarkLookup::NO_CATEGORY;
    result.why = std::move(why);
    return result;
}

}  // namespace

VexmarkLookup vexmarks_reply_parse(const unsigned char *reply, size_t length) {
    ns_msg message;
    // The length is bounded before the cast to int.
    if (length > REPLY_MAX || ns_initparse(reply, static_cast<int>(length), &message) != 0)
        return failed("malformed reply");
    VexmarkLookup result;
    bool named = false;
    int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; i++) {
        ns_rr record;
        if (ns_parserr(&message, ns_s_an, i, &record) != 0) return failed("malformed record");
        if (ns_rr_type(record) != ns_t_mx || ns_rr_class(record) != ns_c_in) continue;
        int data_length = ns_rr_rdlen(record);
        const unsigned char *data = ns_rr_rdata(record);
        // Two bytes of preference plus at least one byte of name.
        if (data_length < 3) return failed("malformed MX record");
        unsigned preference = ns_get16(data);
        char exchange[NS_MAXDNAME];
        // The exchange name must fill the record's data exactly.
        int used = ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), data + 2, exchange,
                                      sizeof(exchange));
        // A name that stops short of the data is refused, for example 10 bytes of data with 7
        // used.
        if (used < 0 || used != data_length - 2) return failed("malformed exchange name");
        int index = vexmarks_category_index(exchange);
        // An exchange that names no category is passed over, not FAILED.
        if (index < 0) continue;
        result.scores[static_cast<size_t>(index)] = static_cast<uint16_t>(preference);
        named = true;
    }
    // An answer whose records name no category is NO_CATEGORY, as is one with no answers.
    if (!named) return no_category("no category in the answer");
    result.outcome = VexmarkLookup::SCORES;
    return result;
}

VexmarkLookup vexmarks_query(std::string_view site, std::string_view zone) {
    std::optional<std::string> name = query_name(site, zone);
    if (!name) return no_category("not a name the service can be asked about");
    ResolverState resolver;
    if (!resolver.ready()) return failed("no resolver configuration");
    // The buffer holds the largest DNS message, so any reply fits whole.
    std::vector<unsigned char> reply(REPLY_MAX);
    int length = res_nquery(resolver.get(), name->c_str(), ns_c_in, ns_t_mx, reply.data(),
                            static_cast<int>(reply.size()));
    if (length < 0) {
        // The error is read from this query's own state.
        switch (resolver.get()->res_h_errno) {
            case HOST_NOT_FOUND:
                return no_category("no such name");
            case NO_DATA:
                return no_category("no MX record");
            case TRY_AGAIN:
                // TRY_AGAIN is split on errno: ETIMEDOUT counts as silence, any other value as a
                // failure or no answer.
                return failed(errno == ETIMEDOUT ? "no answer from the service"
                                                 : "the service failed or did not answer");
            default:
                return failed("the service refused the query");
        }
    }
    // The library gives the whole length of a reply longer than the buffer.
    if (static_cast<size_t>(length) > reply.size()) return failed("reply too long");
    return vexmarks_reply_parse(reply.data(), static_cast<size_t>(length));
}
