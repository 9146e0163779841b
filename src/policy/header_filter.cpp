#include "policy/header_filter.h"

#include <cstring>

#include "config/fields/header_filtering.h"
#include "http/connection_t.h"
#include "http/http_header.h"
#include "log/log.h"
#include "policy/policy_hooks.h"
#include "util/text.h"

HeaderSection *header_section = nullptr;

namespace {

// Lines whose values are credentials: logged with "[hidden]" instead.
bool is_secret(const std::string &name) {
    return equal_nocase(name, "authorization") || equal_nocase(name, "proxy-authorization") ||
           equal_nocase(name, "cookie") || equal_nocase(name, "set-cookie");
}

const char *log_value(const HTTP_HEADER &line) {
    return is_secret(line.name) ? "[hidden]" : line.value.c_str();
}

bool is_token(const std::string &name) {
    static const char separators[] = "()<>@,;:\\\"/[]?={} \t";
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7f || strchr(separators, c)) return false;
    return true;
}

// True when an insert entry can add its line: a valid name and value, and
// not a line that frames the message (a second Content-Length or
// Transfer-Encoding would let two peers read different messages).
bool insertable(const Header &rule) {
    if (rule.name_text.empty() || rule.value_text.empty()) return false;
    HEADER probe;
    if (!is_token(rule.name_text) || has_control_bytes(rule.value_text) ||
        header_line_owner(probe, rule.name_text).framing) {
        putlog(LOG_WARNINGS | LOG_HEADERFILTER,
               "insert entry \"%s\" ignored: no header line may be added as %s",
               rule.comment.c_str(), rule.name_text.c_str());
        return false;
    }
    return true;
}

}  // namespace

Header::Header(const Item &item)
    : RuleHead(item, {.enabled = HEADERFILTER_ENTRY_ENABLED,
                      .comment = HEADERFILTER_ENTRY_COMMENT,
                      .ldapprofiles = HEADERFILTER_ENTRY_LDAPPROFILES,
                      .profiles = HEADERFILTER_ENTRY_PROFILES}),
      name_text(item.text(HEADERFILTER_ENTRY_NAME)),
      value_text(item.text(HEADERFILTER_ENTRY_VALUE)),
      applyto(item.number(HEADERFILTER_ENTRY_APPLYTO)) {
    // An insert entry's texts are the line itself, not patterns.
    if (item.subsection == "insert") return;
    name = RulePattern(name_text, list_on_limit(item));
    value = RulePattern(value_text, list_on_limit(item));
}

HeaderSection::HeaderSection() : Section("header-filtering") {
    enabled = &field_get(HEADERFILTER_ENABLED).value;
    allowfirst = &field_get(HEADERFILTER_ALLOWFIRST).value;
    SectionWriteLock lock(*this);
    update();
}

namespace {

HeaderList header_list(const std::list<Item> *items) {
    HeaderList list;
    if (items)
        for (const Item &item : *items) list.entries.emplace_back(item);
    list.name = PatternIndex::of(list.entries, &Header::name);
    list.value = PatternIndex::of(list.entries, &Header::value);
    for (int side = 0; side < 2; ++side) {
        const int bit = side == 0 ? HEADER_APPLY_REQUEST : HEADER_APPLY_RESPONSE;
        list.unconditional[side] = EntrySet(list.entries.size());
        for (size_t i = 0; i < list.entries.size(); ++i) {
            const Header &rule = list.entries[i];
            if (!rule.enabled || !(rule.applyto & bit)) continue;
            if (rule.ldapprofiles.empty() && rule.profiles.empty())
                list.unconditional[side].insert(i);
            else
                list.by_profile[side].push_back(i);
        }
    }
    return list;
}

struct HeaderLists : Section::Prepared {
    HeaderList allow, deny;
    std::vector<Header> insert;
};

}  // namespace

void HeaderSection::update() {
    install(prepare(installed_entries()));
}

std::unique_ptr<Section::Prepared> HeaderSection::prepare(const EntriesOf &entries) const {
    auto lists = std::make_unique<HeaderLists>();
    lists->allow = header_list(entries("allow"));
    lists->deny = header_list(entries("deny"));
    if (const std::list<Item> *items = entries("insert"))
        for (const Item &item : *items) {
            Header rule(item);
            // An entry that cannot add a line is kept disabled, so that the
            // request path never meets it.
            if (!insertable(rule)) rule.enabled = false;
            lists->insert.push_back(std::move(rule));
        }
    return lists;
}

void HeaderSection::install(std::unique_ptr<Prepared> prepared) {
    auto &lists = static_cast<HeaderLists &>(*prepared);
    allow = std::move(lists.allow);
    deny = std::move(lists.deny);
    insert = std::move(lists.insert);
}

void HeaderSection::filter(CONNECTION_T *connection, Direction direction) const {
    SectionReadLock lock(*this);
    if (!*enabled || (connection->req.bypass & BYPASS_HEADERFILTER)) return;
    const bool request_side = direction == Direction::REQUEST;
    HEADER *header = request_side ? connection->req.request.get() : connection->req.response.get();
    if (!header) return;
    const int bit = request_side ? HEADER_APPLY_REQUEST : HEADER_APPLY_RESPONSE;
    const char *side = request_side ? "client" : "server";

    // The tests that do not depend on the line are made once per header
    // (and those that do not depend on the request once per load), so that
    // each line costs one pass of each list's patterns and the pattern tests
    // of the entries that apply and may match.
    const int at = request_side ? 0 : 1;
    auto applicable = [&](const HeaderList &list) {
        EntrySet rules = list.unconditional[at];
        for (size_t i : list.by_profile[at])
            if (list.entries[i].applies_to(connection->req.ldap_profiles, connection->req.profiles))
                rules.insert(i);
        return rules;
    };
    const EntrySet allowing = applicable(allow), denying = applicable(deny);
    auto any_match = [](const HeaderList &list, const EntrySet &rules, const HTTP_HEADER &line) {
        if (rules.none()) return false;
        EntrySet candidates = list.name.candidates(line.name);
        candidates &= list.value.candidates(line.value);
        candidates &= rules;
        for (size_t i : candidates) {
            const Header &rule = list.entries[i];
            if (rule.name.matches(line.name) && rule.value.matches(line.value)) return true;
        }
        return false;
    };

    // Denying first with no deny rule that applies keeps every line: the
    // lines need not be looked at.
    const bool every_line_kept = !*allowfirst && denying.none();
    // Written into the record's own list, which keeps its room from the
    // record's last use.
    std::vector<HTTP_HEADER> &kept = header->filtered_lines;
    kept.clear();
    kept.reserve(header->lines.size() + insert.size());
    for (const HTTP_HEADER &line : header->lines) {
        if (every_line_kept) {
            kept.push_back(line);
            continue;
        }
        HeaderLineOwner owner = header_line_owner(*header, line.name);
        bool keep;
        if (owner.framing)
            keep = true;
        else if (!*allowfirst)
            keep = !any_match(deny, denying, line) || any_match(allow, allowing, line);
        else
            keep = any_match(allow, allowing, line) && !any_match(deny, denying, line);
        if (keep) {
            kept.push_back(line);
            continue;
        }
        putlog(LOG_HEADERFILTER, "removed: from %s: %s: %s", side, line.name.c_str(),
               log_value(line));
        // Lines the writer sends from a member go with the member.
        if (owner.member) owner.member->clear();
    }
    for (const Header &rule : insert) {
        if (!(rule.applyto & bit) ||
            !rule.applies_to(connection->req.ldap_profiles, connection->req.profiles))
            continue;
        HTTP_HEADER line{1, rule.name_text, rule.value_text};
        putlog(LOG_HEADERFILTER, "added: to %s: %s: %s", side, line.name.c_str(), log_value(line));
        kept.push_back(std::move(line));
    }
    header->header_flags |= HEADER_FILTERED;
}

void policy::header_filter(CONNECTION_T *connection, Direction direction) {
    if (header_section) header_section->filter(connection, direction);
}
