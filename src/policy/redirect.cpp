/*
 * Rewrites request URLs and response Location headers with regular-expression substitution rules.
 * prepare compiles each rule's pattern, indexes all the patterns together, and splits the rules by
 * whether they match the decoded URL; candidates narrows the rules worth trying for a subject.
 * Under the read lock, redirect_do tries candidates in entry order and copies the first match's
 * result into a Decision. After releasing the lock it either rewrites the Location, answers with a
 * 302, or readdresses the request through readdress. A new URL holding control bytes is refused
 * for a request and ignored for a response.
 */
#include "policy/redirect.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "config/fields/redirect.h"
#include "http/answer.h"
#include "http/connection_t.h"
#include "http/http_header.h"
#include "http/protocol.h"
#include "http/refusal.h"
#include "http/response_filters.h"
#include "http/urlcommand.h"
#include "log/log.h"
#include "log/logentry.h"
#include "policy/policy_hooks.h"
#include "util/text.h"
#include "util/url.h"

RedirectSection *redirect_section = nullptr;

namespace {

std::unique_ptr<regex_sub_t> pattern_compile(const std::string &text) {
    // An empty pattern gives null, and redirect_do skips every rule whose pattern is null.
    if (text.empty()) return nullptr;
    return reg_sub_compile(text.c_str(), REG_SUB_RULE_OPTIONS);
}

// What the deciding rule asks for, taken out of the section lock so that
// the answer can be sent without holding it.
struct Decision {
    std::string subject;
    std::string url;  // the new URL
    bool send302 = false;
    int port = -1;
};

// Where the path of `url` starts: the first "/" after "://", or the first
// "/" when there is no "://"; npos when it has none.
size_t path_start(std::string_view url) {
    size_t scheme = url.find("://");
    return url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
}

// The URL the rules are tried on: the request's own for REQUEST (the bare
// path while it has no host), the Location for RESPONSE.
std::string subject_of(const CONNECTION_T *connection, Direction place) {
    if (place == Direction::RESPONSE) return connection->req.response->location;
    const HEADER &request = *connection->req.request;
    if (request.host.empty()) return request.file;
    return request.proto + "://" + request.host + request.file;
}

// The URL commands the request carried, put where a proxy reading the new
// URL finds them again: right after "://", or in front without one.
std::string with_url_commands(const CONNECTION_T *connection, const std::string &url) {
    std::string commands = url_command_create(connection->req.url_commands);
    if (commands.empty() || url.starts_with("/")) return url;
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return commands + url;
    return url.substr(0, scheme + 3) + commands + url.substr(scheme + 3);
}

// Makes the request fetch `url`. Returns false when the new URL names no host
// where it should, or a port that is no port.
bool readdress(CONNECTION_T *connection, const Decision &decision) {
    HEADER &request = *connection->req.request;
    const std::string &url = decision.url;
    size_t scheme = url.find("://");
    size_t rest = scheme == std::string::npos ? 0 : scheme + 3;
    size_t path = path_start(url);
    if (scheme != std::string::npos) {
        request.proto = url.substr(0, scheme);
        std::transform(request.proto.begin(), request.proto.end(), request.proto.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    if (!url.starts_with("/") || path == std::string::npos) {
        std::string host = url.substr(rest, path == std::string::npos ? path : path - rest);
        // A port in the new URL is the request's port; the writer adds it
        // to the Host line itself.
        if (size_t colon = host.rfind(':');
            colon != std::string::npos && host.find(']', colon) == std::string::npos) {
            std::string digits = host.substr(colon + 1);
            host.resize(colon);
            // Five digits at most keeps stoi within int; anything outside 1 to 65535 fails the
            // whole readdress.
            if (digits.empty() || digits.size() > 5 ||
                !std::all_of(digits.begin(), digits.end(),
                             [](unsigned char c) { return std::isdigit(c); }) ||
                std::stoi(digits) < 1 || std::stoi(digits) > 65535)
                return false;
            request.port = std::stoi(digits);
            request.header_flags &= ~HEADER_NO_PORT;
        }
        if (host.empty()) return false;
        std::transform(host.begin(), host.end(), host.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        request.host = host;
    }
    // A URL without a path fetches "/".
    request.file = path == std::string::npos ? "/" : url.substr(path);
    // The rule's port, when it is set, wins over any port given in the URL.
    if (decision.port != -1) request.port = decision.port;
    // A request left without a host is logged by path alone and does not go through
    // header_complete.
    if (request.host.empty()) {
        putlog(LOG_REDIRECT, "[IP:%s] request for %s to %s", connection->ip.c_str(),
               decision.subject.c_str(), url.c_str());
        return true;
    }
    if (request.type == HEADER_ORIGIN) {
        putlog(LOG_WARNINGS | LOG_HEADERFILTER,
               "this was a HTTP request, it's now a proxy request");
        request.type = HEADER_ABSOLUTE;
    }
    header_complete(request);
    putlog(LOG_REDIRECT, "[IP:%s] request for %s to %s://%s%s", connection->ip.c_str(),
           decision.subject.c_str(), request.proto.c_str(), request.host.c_str(),
           request.file.c_str());
    return true;
}

}  // namespace

std::string redirect_path_coding(const std::string &url, int encoding) {
    size_t path = path_start(url);
    if (path == std::string::npos) return url;
    if (encoding & REDIRECT_ENCODE_PATH)
        return url.substr(0, path + 1) + url_encode(url.substr(path + 1));
    if (encoding & REDIRECT_DECODE_PATH)
        return url.substr(0, path + 1) + url_decode(url.substr(path + 1));
    return url;
}

Redirect::Redirect(const Item &item)
    : RuleHead(item, {.enabled = REDIRECT_RULE_ENABLED,
                      .comment = REDIRECT_RULE_COMMENT,
                      .ldapprofiles = REDIRECT_RULE_LDAPPROFILES,
                      .profiles = REDIRECT_RULE_PROFILES}),
      pattern_text(item.text(REDIRECT_RULE_PATTERN)),
      pattern(pattern_compile(pattern_text)),
      replacement(item.text(REDIRECT_RULE_REPLACEMENT)),
      port(item.number(REDIRECT_RULE_PORT)),
      send302(item.flag(REDIRECT_RULE_SEND302)),
      encoding(item.number(REDIRECT_RULE_ENCODING)),
      applyto(item.number(REDIRECT_RULE_APPLYTO)) {}

bool Redirect::applies_at(Direction place) const {
    // Otherwise a rule set to APPLY_REQUEST acts only on requests and one set to APPLY_LOCATION
    // acts only on responses.
    if (applyto == REDIRECT_APPLY_BOTH) return true;
    return place == Direction::REQUEST ? applyto == REDIRECT_APPLY_REQUEST
                                       : applyto == REDIRECT_APPLY_LOCATION;
}

RedirectSection::RedirectSection() : Section("redirect") {
    enabled = &field_get(REDIRECT_ENABLED).value;
    SectionWriteLock lock(*this);
    update();
}

void RedirectSection::update() {
    install(prepare(installed_entries()));
}

std::unique_ptr<Section::Prepared> RedirectSection::prepare(const EntriesOf &entries) const {
    auto next = std::make_unique<Rules>();
    if (const std::list<Item> *items = entries("rule"))
        for (const Item &item : *items) next->entries.emplace_back(item);
    next->patterns =
        PatternIndex::of_substitutions(next->entries, &Redirect::pattern_text, &Redirect::pattern);
    // Every rule goes into exactly one of the two sets, by its MATCH_DECODED bit.
    next->decoded = next->as_sent = EntrySet(next->entries.size());
    for (size_t i = 0; i < next->entries.size(); ++i)
        (next->entries[i].encoding & REDIRECT_MATCH_DECODED ? next->decoded : next->as_sent)
            .insert(i);
    return next;
}

void RedirectSection::install(std::unique_ptr<Prepared> prepared) {
    rules = std::move(static_cast<Rules &>(*prepared));
}

// With no decoded rules, the index result for the subject is used as it is. Otherwise the as-sent
// rules are taken from the subject itself and the decoded rules from url_decode(subject), and the
// two are joined.
EntrySet RedirectSection::candidates(const std::string &subject) const {
    EntrySet found = rules.patterns.candidates(subject);
    if (rules.decoded.none()) return found;
    // A rule that matches the decoded URL is tried if its pattern may match
    // that, whatever it finds in the URL as sent.
    found &= rules.as_sent;
    EntrySet decoded = rules.patterns.candidates(url_decode(subject));
    decoded &= rules.decoded;
    found |= decoded;
    return found;
}

Verdict RedirectSection::redirect_do(CONNECTION_T *connection, Direction place) {
    if (connection->req.bypass & BYPASS_REDIRECT) return Verdict::Continue;
    // Returns when the header for place is absent, since subject_of dereferences it.
    if (place == Direction::REQUEST ? !connection->req.request : !connection->req.response)
        return Verdict::Continue;

    std::optional<Decision> decision;
    {
        SectionReadLock lock(*this);
        if (!*enabled) return Verdict::Continue;
        std::string subject = subject_of(connection, place);
        // A subject over REDIRECT_SUBJECT_MAX is logged and tried on no rule.
        if (subject.size() > REDIRECT_SUBJECT_MAX) {
            putlog(LOG_REDIRECT, "[IP:%s] URL of %zu bytes not tried on the redirect rules",
                   connection->ip.c_str(), subject.size());
            return Verdict::Continue;
        }
        EntrySet worth = candidates(subject);
        // The first candidate in entry order that passes the pattern, direction, profile and
        // regular-expression tests decides; later rules are not tried.
        for (size_t i : worth) {
            const Redirect &rule = rules.entries[i];
            if (!rule.pattern || !rule.applies_at(place) ||
                !rule.applies_to(connection->req.ldap_profiles, connection->req.profiles))
                continue;
            std::string tried =
                (rule.encoding & REDIRECT_MATCH_DECODED) ? url_decode(subject) : subject;
            std::optional<regmatch_sub_t> match = reg_sub_exec(*rule.pattern, tried);
            if (!match) continue;
            // The replacement may use the request's variables.
            std::string url =
                reg_sub_parse(*match, rule.replacement, &connection->req.variables.all());
            // The subject can be moved out because the loop ends here.
            decision = Decision{.subject = std::move(subject),
                                .url = redirect_path_coding(url, rule.encoding),
                                .send302 = rule.send302,
                                .port = rule.port};
            break;
        }
    }
    if (!decision) return Verdict::Continue;

    // A line break or NUL in a URL would end the line that carries it and
    // start one the origin or the client never sent.
    if (has_control_bytes(decision->url)) {
        putlog(LOG_WARNINGS | LOG_REDIRECT,
               "[IP:%s] redirect for %s refused: the new URL holds control bytes",
               connection->ip.c_str(), decision->subject.c_str());
        // For a response, the Location is left as it was.
        if (place == Direction::RESPONSE) return Verdict::Continue;
        refuse(connection, Refusal::BadRequest, header_error_reason(HeaderError::InvalidUrl));
        return Verdict::Answered;
    }

    // For a response only the Location changes; send302 and the rule's port are not used.
    if (place == Direction::RESPONSE) {
        putlog(LOG_REDIRECT, "[IP:%s] 302 redirect for %s to %s", connection->ip.c_str(),
               decision->subject.c_str(), decision->url.c_str());
        connection->req.response->location = decision->url;
        return Verdict::Continue;
    }
    if (decision->send302) {
        // The URL commands are added back so the client's next request carries them again.
        std::string url = with_url_commands(connection, decision->url);
        putlog(LOG_REDIRECT, "[IP:%s] sent 302 redirect for request for %s to %s",
               connection->ip.c_str(), decision->subject.c_str(), url.c_str());
        answer_redirect(connection, url);
        return Verdict::Answered;
    }
    // readdress can already have set the protocol before it fails; the request is refused either
    // way.
    if (!readdress(connection, *decision)) {
        putlog(LOG_WARNINGS | LOG_REDIRECT,
               "[IP:%s] redirect for %s refused: no usable host or port in %s",
               connection->ip.c_str(), decision->subject.c_str(), decision->url.c_str());
        refuse(connection, Refusal::BadRequest, header_error_reason(HeaderError::InvalidUrl));
        return Verdict::Answered;
    }
    return Verdict::Continue;
}

Verdict policy::redirect_do(CONNECTION_T *connection, Direction place) {
    // Without a section, every request and response passes unchanged.
    return redirect_section ? redirect_section->redirect_do(connection, place) : Verdict::Continue;
}
