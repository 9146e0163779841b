#include "http/urlcommand_text.h"

#include <strings.h>

#include "http/connection_t.h"

namespace {

constexpr size_t PREFIX_LENGTH = sizeof(URL_COMMAND_PREFIX) - 1;

bool begins_with_prefix(const std::string &text) {
    return text.size() >= PREFIX_LENGTH &&
           strncasecmp(text.c_str(), URL_COMMAND_PREFIX, PREFIX_LENGTH) == 0;
}

}  // namespace

std::vector<URL_COMMAND> url_command_parse(std::string &text) {
    std::vector<URL_COMMAND> commands;
    while (begins_with_prefix(text)) {
        size_t dot = text.find('.');
        if (dot == std::string::npos) break;  // no end: not a command
        std::string segment = text.substr(PREFIX_LENGTH, dot - PREFIX_LENGTH);
        URL_COMMAND command;
        size_t open = segment.find('[');
        if (open == std::string::npos) {
            command.name = segment;
        } else {
            command.name = segment.substr(0, open);
            size_t close = segment.find(']', open + 1);
            if (close != std::string::npos)
                command.value = segment.substr(open + 1, close - open - 1);
        }
        commands.push_back(std::move(command));
        text.erase(0, dot + 1);
    }
    return commands;
}

std::string url_command_create(const std::vector<URL_COMMAND> &commands) {
    std::string text;
    for (const URL_COMMAND &command : commands) {
        text += URL_COMMAND_PREFIX + command.name;
        if (!command.value.empty()) text += "[" + command.value + "]";
        text += ".";
    }
    return text;
}
