#include "scan/external.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "config/fields/external.h"
#include "http/connection_t.h"
#include "http/http_header.h"
#include "http/processors.h"
#include "http/transfer.h"
#include "log/log.h"
#include "log/logentry.h"
#include "policy/general.h"
#include "policy/profiles.h"
#include "util/filebuf.h"
#include "util/interface_host.h"
#include "util/text.h"

ExternalSection *external_section = nullptr;

namespace {

bool interface_request(const CONNECTION_T *connection) {
    const HEADER *request = connection->req.request.get();
    return request && strcasecmp(request->host.c_str(), INTERFACE_HOSTNAME) == 0;
}

// What a parser's output says: its leading header block (up to and
// including the first blank line, or all of it when there is none), parsed
// as a request or a response when it begins with a request or status line,
// and the X- lines found in it whatever it begins with.
struct ParserAnswer {
    size_t header_size = 0;
    std::unique_ptr<HEADER> request;
    std::unique_ptr<HEADER> response;
    bool lines_only = false;  // header lines without a first line
    std::optional<std::string> username;
    std::string profiles;  // the X-profiles value, as written
};

// True when `line` reads as "name: value" with a token for a name.
bool field_line(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    return std::all_of(line.begin(), line.begin() + colon, [](char c) {
        return c > 0x20 && c < 0x7f && !strchr("()<>@,;:\\\"/[]?={}", c);
    });
}

// True when the text begins as a status line does.
bool status_line_first(std::string_view text) {
    return text.size() >= 5 && strncasecmp(text.data(), "HTTP/", 5) == 0;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

ParserAnswer parse_answer(const std::string &output) {
    ParserAnswer answer;
    answer.header_size = header_length(output.data(), output.size());
    std::string_view block(output.data(), answer.header_size);
    size_t first_end = block.find('\n');
    std::string_view first = trimmed(block.substr(0, first_end));
    bool first_is_field = field_line(first);
    if (status_line_first(block))
        answer.response = http_header_parse_response(block);
    else if (first_is_field)
        answer.lines_only = true;
    else
        answer.request = http_header_parse_request(block);
    size_t start =
        first_is_field ? 0 : (first_end == std::string_view::npos ? block.size() : first_end + 1);
    while (start < block.size()) {
        size_t end = block.find('\n', start);
        if (end == std::string_view::npos) end = block.size();
        std::string_view line = trimmed(block.substr(start, end - start));
        start = end + 1;
        if (!field_line(line)) continue;
        size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        std::string_view value = trimmed(line.substr(colon + 1));
        if (name.size() == 10 && strncasecmp(name.data(), "X-username", 10) == 0)
            answer.username = std::string(value);
        else if (name.size() == 10 && strncasecmp(name.data(), "X-profiles", 10) == 0)
            answer.profiles = std::string(value);
    }
    // Instructions to the proxy, not lines of the message.
    for (HEADER *header : {answer.request.get(), answer.response.get()}) {
        if (!header) continue;
        std::erase_if(header->lines, [](const HTTP_HEADER &line) {
            return strcasecmp(line.name.c_str(), "X-username") == 0 ||
                   strcasecmp(line.name.c_str(), "X-profiles") == 0;
        });
    }
    return answer;
}

void user_set(CONNECTION_T *connection, const std::string &name) {
    connection->username = name;
    connection->log.username = name;
    connection->req.variables["USERNAME"] = name;
}

void profiles_add(CONNECTION_T *connection, const std::vector<std::string> &names) {
    std::vector<std::string> &profiles = connection->req.profiles.items;
    for (const std::string &name : names)
        if (std::find(profiles.begin(), profiles.end(), name) == profiles.end())
            profiles.push_back(name);
    profiles_log(connection);
}

// What the X-username and X-profiles lines of an answer said.
struct Identity {
    std::string username;  // empty: none named
    std::vector<std::string> profiles;
};

// Takes the X-username and X-profiles lines of an answer, whatever the
// parser's exit status; returns what was taken.
Identity apply_identity(CONNECTION_T *connection, const ParserAnswer &answer) {
    Identity taken;
    if (answer.username) {
        const std::string &name = *answer.username;
        if (name.empty() || has_control_bytes(name)) {
            putlog(LOG_ERRORS | LOG_EXTERNAL, "[IP:%s] parser named an unusable user: %s",
                   connection->ip.c_str(), log_escape(name).c_str());
        } else {
            putlog(LOG_DEBUGGING | LOG_EXTERNAL, "X-username: %s", name.c_str());
            user_set(connection, name);
            taken.username = name;
        }
    }
    if (answer.profiles.empty()) return taken;
    putlog(LOG_DEBUGGING | LOG_EXTERNAL, "X-profiles: %s", log_escape(answer.profiles).c_str());
    for (const std::string &part : string_break(answer.profiles, ',')) {
        std::string name(trimmed(part));
        if (!name.empty() && !has_control_bytes(name)) taken.profiles.push_back(std::move(name));
    }
    profiles_add(connection, taken.profiles);
    return taken;
}

// Puts `bytes` in place of the body (made when the request had none).
void body_replace(CONNECTION_T *connection, Filebuf *&body, std::string_view bytes) {
    Filebuf fresh;
    fresh.Add(bytes);
    if (!body) {
        connection->req.postbody = std::make_unique<Filebuf>();
        body = connection->req.postbody.get();
    }
    body->Swap(fresh);
}

// A response from a parser at a request stage answers the client itself,
// with the body the parser wrote (none when it wrote none).
void answer_request(CONNECTION_T *connection, Filebuf *&body, std::unique_ptr<HEADER> response,
                    std::string_view rest) {
    body_replace(connection, body, rest);
    connection->log.status = response->code;
    connection->log.set_peercode(PEERCODE_DIRECT);
    connection->log.peer = LOG_PEER_SELF;
    connection->req.response = std::move(response);
}

// A response from a parser at the response stage replaces the response; its
// body, when the parser wrote one, replaces the body. The framing and the
// coding are those of the body that goes out, whatever the parser's header
// says: the parser was given the body decoded.
void replace_response(CONNECTION_T *connection, Filebuf *&body, std::unique_ptr<HEADER> response,
                      std::string_view rest) {
    if (!rest.empty()) body_replace(connection, body, rest);
    const HEADER *current = connection->req.response.get();
    response->content_encoding = current ? current->content_encoding : std::string();
    response->content_length = body ? body->size : 0;
    response->header_flags |= HEADER_CONTENT_LENGTH;
    response->chunked = 0;
    connection->req.response = std::move(response);
}

// A request from a parser replaces the request and, when the parser wrote
// one, its body; it goes upstream with that body.
void replace_request(CONNECTION_T *connection, Filebuf *&body, std::unique_ptr<HEADER> request,
                     std::string_view rest) {
    const HEADER &sent = *connection->req.request;
    if (sent.header_flags & HEADER_BODY_UNREAD) {
        // The body is still on the client connection and streams upstream as
        // the client framed it.
        constexpr int framing = HEADER_CONTENT_LENGTH | HEADER_BODY_UNREAD;
        request->header_flags = (request->header_flags & ~framing) | (sent.header_flags & framing);
        request->content_length = sent.content_length;
        request->chunked = sent.chunked;
    } else {
        if (!rest.empty()) body_replace(connection, body, rest);
        size_t size = body ? body->size : 0;
        bool framed =
            size > 0 || (request->header_flags & HEADER_CONTENT_LENGTH) || request->chunked;
        request->header_flags &= ~(HEADER_BODY_UNREAD | HEADER_CONTENT_LENGTH);
        if (framed) request->header_flags |= HEADER_CONTENT_LENGTH;
        request->content_length = size;
        request->chunked = 0;
    }
    connection->req.request = std::move(request);
}

// True when the entry takes part in a run of `mode` for this request.
bool entry_applies(const External &entry, const CONNECTION_T *connection, int mode) {
    return entry.applies_to(connection->req.ldap_profiles, connection->req.profiles) &&
           (entry.stages & mode) && !entry.command.empty();
}

}  // namespace

External::External(const Item &item)
    : RuleHead(item, {.enabled = EXTERNAL_RULE_ENABLED,
                      .comment = EXTERNAL_RULE_COMMENT,
                      .ldapprofiles = EXTERNAL_RULE_LDAPPROFILES,
                      .profiles = EXTERNAL_RULE_PROFILES}),
      command(item.text(EXTERNAL_RULE_COMMAND)),
      tempfile(item.flag(EXTERNAL_RULE_TEMPFILE)),
      stages(item.number(EXTERNAL_RULE_STAGES)),
      authenticator(item.flag(EXTERNAL_RULE_AUTHENTICATOR)),
      headers(item.number(EXTERNAL_RULE_HEADERS)) {}

ExternalSection::ExternalSection() : Section("external") {
    {
        SectionWriteLock lock(*this);
        update();
    }
    processors.Add(external_reqmod, STAGE_REQMOD);
    processors.Add(external_respmod, STAGE_RESPMOD);
    processors.Add(stage_function<external_auth>, STAGE_AUTH);
    processors.Add(external_buffcheck, STAGE_BUFFCHECK);
}

void ExternalSection::update() {
    auto next = std::make_shared<ExternalRules>();
    next->enabled = field_get(EXTERNAL_ENABLED).value != 0;
    int timeout = field_get(EXTERNAL_TIMEOUT).value;
    next->timeout = timeout > 0 ? timeout : EXTERNAL_DEFAULT_TIMEOUT;
    if (const Subsection *subsection = subsection_get("rule"))
        for (const Item &item : subsection->items) next->entries.emplace_back(item);
    rules = std::move(next);
}

std::shared_ptr<const ExternalRules> ExternalSection::snapshot(
    const CONNECTION_T *connection) const {
    if (connection->req.bypass & BYPASS_EXTERNAL) return nullptr;
    std::shared_ptr<const ExternalRules> current;
    {
        SectionReadLock lock(*this);
        current = rules;
    }
    return current && current->enabled ? current : nullptr;
}

bool ExternalSection::check_match(CONNECTION_T *connection, int mode) {
    std::shared_ptr<const ExternalRules> current = snapshot(connection);
    if (!current) return false;
    return std::any_of(
        current->entries.begin(), current->entries.end(),
        [&](const External &entry) { return entry_applies(entry, connection, mode); });
}

void ExternalSection::process(CONNECTION_T *connection, Filebuf *body, int mode) {
    std::shared_ptr<const ExternalRules> current = snapshot(connection);
    if (!current) return;
    bool response_stage = mode == EXTERNAL_RESPONSES;
    Direction direction = response_stage ? Direction::RESPONSE : Direction::REQUEST;
    // Room for a header block on top of the largest body the stage buffers.
    size_t limit = body_buffer_limit(connection, direction) + HEADER_BLOCK_MAX;
    bool streamed_noted = false;
    if ((mode & EXTERNAL_AUTHENTICATION) && (connection->auth_flags & AUTH_EXTERNAL_DONE)) {
        // The authenticator that marked the connection spoke for all its
        // requests; the access rules have just set this one up afresh.
        if (!connection->external_username.empty())
            user_set(connection, connection->external_username);
        if (!connection->external_profiles.empty())
            profiles_add(connection, connection->external_profiles);
    }
    for (const External &entry : current->entries) {
        if (!entry_applies(entry, connection, mode)) continue;
        if (entry.authenticator &&
            ((connection->auth_flags & AUTH_EXTERNAL_DONE) || !(mode & EXTERNAL_AUTHENTICATION)))
            continue;
        if (!response_stage && (connection->req.flags & FLAG_STREAM_UPLOAD) && !streamed_noted) {
            putlog(LOG_DEBUGGING | LOG_EXTERNAL,
                   "[IP:%s] request body streamed past the upload buffer: parsers do not get it",
                   connection->ip.c_str());
            streamed_noted = true;
        }

        std::string framed;
        std::string_view input = body ? body->view() : std::string_view();
        const HEADER *request = connection->req.request.get();
        const HEADER *response = connection->req.response.get();
        if (entry.headers & (EXTERNAL_HEADER_REQUEST | EXTERNAL_HEADER_RESPONSE)) {
            if ((entry.headers & EXTERNAL_HEADER_REQUEST) && request) framed += request->raw;
            if ((entry.headers & EXTERNAL_HEADER_RESPONSE) && response) framed += response->raw;
            framed += input;
            input = framed;
        }

        ProgramResult run = external_exec(connection, entry.command, input, entry.tempfile,
                                          current->timeout, limit);
        // A parser that did not end by itself leaves the message as it was.
        if (!run.complete()) continue;
        int status = run.status;
        Identity identity;
        if (run.output.empty()) {
            if (status == 0)
                putlog(LOG_ERRORS | LOG_EXTERNAL, "parser: %s exit code: %d, response: NULL",
                       entry.command.c_str(), 0);
        } else {
            ParserAnswer answer = parse_answer(run.output);
            std::string_view rest = std::string_view(run.output).substr(answer.header_size);
            if (!answer.request && !answer.response && !answer.lines_only) {
                if (status_line_first(run.output))
                    putlog(LOG_DEBUGGING | LOG_EXTERNAL, "parser returned null response headers");
                else
                    putlog((status != 0 ? LOG_ERRORS : LOG_DEBUGGING) | LOG_EXTERNAL,
                           "parser returned %s request headers", "INVALID");
            }
            identity = apply_identity(connection, answer);
            if (status == 0 && answer.response) {
                if (response_stage)
                    replace_response(connection, body, std::move(answer.response), rest);
                else
                    answer_request(connection, body, std::move(answer.response), rest);
            } else if (status == 0 && answer.request && !response_stage) {
                replace_request(connection, body, std::move(answer.request), rest);
            }
            putlog(LOG_EXTERNAL, "parsed with %s", entry.command.c_str());
        }
        if (entry.authenticator) {
            // Decided: authenticators do not run again on this connection,
            // whose later requests keep what this one said.
            if (status != 0) {
                connection->auth_flags |= AUTH_EXTERNAL_DONE;
                connection->external_username = identity.username;
                connection->external_profiles = std::move(identity.profiles);
            }
            break;
        }
        // A request answered by a parser goes no further.
        if (!response_stage && connection->req.response) break;
    }
}

ProgramResult external_exec(CONNECTION_T *connection, const std::string &command,
                            std::string_view input, bool tempfile, int timeout, size_t limit) {
    putlog(LOG_DEBUGGING | LOG_EXTERNAL, "executing %s", command.c_str());
    ProgramRequest request;
    request.argv = cmdline_parse(command);
    request.environment = program_environment(connection->req.variables.all());
    request.input = input;
    request.tempfile = tempfile;
    if (tempfile && general_section) request.tempdir = general_section->tempdir_get();
    request.timeout_seconds = timeout;
    request.output_limit = limit;
    ProgramResult result = program_run(request);
    switch (result.end) {
        case ProgramEnd::Exited:
            if (result.status != 0)
                putlog(LOG_DEBUGGING | LOG_EXTERNAL, "parser %s exited with status %d",
                       command.c_str(), result.status);
            break;
        case ProgramEnd::TimedOut:
            putlog(LOG_ERRORS | LOG_EXTERNAL, "parser %s timed out after %d s", command.c_str(),
                   timeout);
            break;
        default:
            putlog(LOG_ERRORS | LOG_EXTERNAL, "[IP:%s] parser %s %s", connection->ip.c_str(),
                   command.c_str(), program_failure_text(request, result).c_str());
            break;
    }
    return result;
}

int external_reqmod(CONNECTION_T *connection, Filebuf *body) {
    if (!external_section || interface_request(connection)) return 0;
    external_section->process(connection, body, EXTERNAL_REQUESTS);
    return connection->req.response ? 1 : 0;
}

int external_respmod(CONNECTION_T *connection, Filebuf *body) {
    if (!external_section || interface_request(connection)) return 0;
    external_section->process(connection, body, EXTERNAL_RESPONSES);
    return 1;
}

Verdict external_auth(CONNECTION_T *connection, Filebuf *body) {
    if (!external_section) return Verdict::Continue;
    external_section->process(connection, body, EXTERNAL_AUTHENTICATION);
    return connection->req.response ? Verdict::Answered : Verdict::Continue;
}

int external_buffcheck(CONNECTION_T *connection, Filebuf *) {
    if (!external_section || interface_request(connection)) return 0;
    return external_section->check_match(connection, EXTERNAL_RESPONSES) ? 1 : 0;
}
