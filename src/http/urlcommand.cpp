#include "http/urlcommand.h"

#include <strings.h>

#include "http/answer.h"
#include "http/connection_t.h"
#include "http/http_header.h"
#include "http/refusal.h"
#include "log/log.h"
#include "util/text.h"
#include "util/url.h"

namespace {

// Commands end up in Location headers and pages: a control byte in one
// (a percent-encoded CR LF in a Referer) would split a header.
bool commands_usable(const std::vector<URL_COMMAND> &commands) {
    for (const URL_COMMAND &command : commands)
        if (has_control_bytes(command.name) || has_control_bytes(command.value)) return false;
    return true;
}

// "host:port" of the request as a URL names it: an origin-form request has
// no host yet, its Host header names both.
std::string request_authority(const HEADER &request) {
    if (request.host.empty()) return request.host_header;
    return request.host + ":" + std::to_string(request.port);
}

// Answers a GET whose Referer carries commands with a redirection to the
// same URL with those commands, so that the browser shows them from now on.
void redirect_with_commands(CONNECTION_T *connection, const std::vector<URL_COMMAND> &commands) {
    const HEADER &request = *connection->req.request;
    std::string location = request.proto + "://" + url_command_create(commands) +
                           request_authority(request) + request.file;
    putlog(LOG_URLCOMMAND, "[IP:%s] commands of the referer: redirecting to %s",
           connection->ip.c_str(), log_escape(location).c_str());
    answer_redirect(connection, location);
}

// Takes the commands of the request itself out of it.
std::vector<URL_COMMAND> request_commands(HEADER &request) {
    if (request.type == HEADER_ORIGIN) {
        if (!request.host_header.empty()) return url_command_parse(request.host_header);
        // Without Host the commands may stand in the first path segment.
        size_t second = request.file.find('/', 1);
        if (request.file.empty() || request.file[0] != '/' || second == std::string::npos)
            return {};
        std::string segment = url_decode(request.file.substr(1, second - 1));
        std::vector<URL_COMMAND> commands = url_command_parse(segment);
        if (!commands.empty()) request.file.erase(0, second);
        return commands;
    }
    std::vector<URL_COMMAND> commands = url_command_parse(request.host);
    if (!commands.empty())
        request.url = request.proto + "://" + request.host + ":" + std::to_string(request.port) +
                      request.file;
    return commands;
}

// Takes the commands out of the Referer; the Referer keeps its own form
// (only commands written in percent-encoding make it re-encoded).
std::vector<URL_COMMAND> referer_commands(HEADER &request) {
    size_t scheme_end = request.referer.find("://");
    std::string rest =
        scheme_end == std::string::npos ? request.referer : request.referer.substr(scheme_end + 3);
    std::vector<URL_COMMAND> commands = url_command_parse(rest);
    if (commands.empty()) {
        rest = url_decode(rest);
        commands = url_command_parse(rest);
        if (commands.empty()) return {};
        rest = url_encode(rest);
    }
    request.referer = request.proto + "://" + rest;
    return commands;
}

// Refuses a request whose commands cannot be carried on.
int refuse_commands(CONNECTION_T *connection) {
    putlog(LOG_WARNINGS | LOG_SECURITY, "[IP:%s] unusable URL command refused",
           connection->ip.c_str());
    connection->req.url_commands.clear();
    refuse(connection, Refusal::BadRequest, "invalid url command");
    return 0;
}

}  // namespace

int url_command_extract(CONNECTION_T *connection) {
    connection->req.url_commands.clear();
    connection->req.referer_commands.clear();
    if (!connection->req.request) return 1;
    HEADER &request = *connection->req.request;
    connection->req.url_commands = request_commands(request);
    if (!commands_usable(connection->req.url_commands) || has_control_bytes(request.host) ||
        has_control_bytes(request.file))
        return refuse_commands(connection);

    if (request.referer.empty()) return 1;
    std::vector<URL_COMMAND> inherited = referer_commands(request);
    if (inherited.empty()) return 1;
    if (!commands_usable(inherited) || has_control_bytes(request.referer))
        return refuse_commands(connection);
    // Commands of its own win over those of the page it came from.
    if (!connection->req.url_commands.empty()) return 1;
    if (strcasecmp(request.method.c_str(), "GET") == 0 &&
        (!request.host.empty() || !request.host_header.empty())) {
        // Redirected once the access rules have admitted the client.
        connection->req.referer_commands = std::move(inherited);
        return 1;
    }
    connection->req.url_commands = std::move(inherited);
    return 1;
}

bool url_command_referer_redirect(CONNECTION_T *connection) {
    std::vector<URL_COMMAND> commands = std::move(connection->req.referer_commands);
    connection->req.referer_commands.clear();
    if (commands.empty() || !(connection->req.access_flags & ACCESS_URLCOMMANDS)) return false;
    if (!(connection->req.access_flags & ACCESS_BYPASS))
        std::erase_if(commands, [](const URL_COMMAND &command) {
            return strcasecmp(command.name.c_str(), "bypass") == 0;
        });
    if (commands.empty()) return false;
    redirect_with_commands(connection, commands);
    return true;
}

const URL_COMMAND *url_command_find(const std::vector<URL_COMMAND> &commands,
                                    const std::string &name) {
    for (const URL_COMMAND &command : commands)
        if (strcasecmp(command.name.c_str(), name.c_str()) == 0) return &command;
    return nullptr;
}

const URL_COMMAND *url_command_find(const CONNECTION_T *connection, const std::string &name) {
    return url_command_find(connection->req.url_commands, name);
}

std::string url_command_add(const CONNECTION_T *connection, const std::string &location) {
    const HEADER &request = *connection->req.request;
    std::string commands = url_command_create(connection->req.url_commands);
    size_t scheme_end = location.find("://");
    if (scheme_end != std::string::npos)
        return request.proto + "://" + commands + location.substr(scheme_end + 3);
    // "//host/path" names another host on the same scheme, not a path.
    if (location.starts_with("//")) return request.proto + "://" + commands + location.substr(2);
    std::string origin =
        request.proto + "://" + commands + request.host + ":" + std::to_string(request.port);
    if (!location.empty() && location[0] == '/') return origin + location;
    size_t last_slash = request.file.rfind('/');
    std::string directory =
        last_slash == std::string::npos ? "/" : request.file.substr(0, last_slash + 1);
    return origin + directory + location;
}

void url_command_log(const std::vector<URL_COMMAND> &commands) {
    for (const URL_COMMAND &command : commands) {
        if (command.value.empty())
            putlog(LOG_URLCOMMAND, "command: %s", log_escape(command.name).c_str());
        else
            putlog(LOG_URLCOMMAND, "command: %s, options: %s", log_escape(command.name).c_str(),
                   log_escape(command.value).c_str());
    }
}

void url_command_drop_forbidden(CONNECTION_T *connection) {
    std::vector<URL_COMMAND> &commands = connection->req.url_commands;
    if (!(connection->req.access_flags & ACCESS_URLCOMMANDS)) {
        commands.clear();
        return;
    }
    if (!(connection->req.access_flags & ACCESS_BYPASS))
        std::erase_if(commands, [](const URL_COMMAND &command) {
            return strcasecmp(command.name.c_str(), "bypass") == 0;
        });
}

void bypass_check(CONNECTION_T *connection) {
    if (!(connection->req.access_flags & ACCESS_BYPASS)) return;
    const URL_COMMAND *command = url_command_find(connection, "bypass");
    if (!command) return;
    if (command->value.empty()) {
        connection->req.bypass = BYPASS_ALL;
        return;
    }
    bool adding = true;
    for (char c : command->value) {
        if (c == '+') {
            adding = true;
        } else if (c == '-') {
            adding = false;
        } else if (int bit = bypass_letter(c)) {
            if (adding)
                connection->req.bypass |= bit;
            else
                connection->req.bypass &= ~bit;
        }
    }
}

bool url_command_wants_body(const CONNECTION_T *connection) {
    return url_command_find(connection, "raw") || url_command_find(connection, "htmltree");
}
