// The written form of URL commands: "xx--name." or "xx--name[value]." each,
// in front of a host name. Text only, so that the header parser can accept
// a host that carries commands and the pipeline can take them off.
#pragma once

#include <string>
#include <vector>

struct URL_COMMAND;

inline constexpr char URL_COMMAND_PREFIX[] = "xx--";

// Takes the leading commands off `text` (changed in place) and returns them
// in order; none when `text` does not begin with a command. A command is
// "xx--" (any case), a name, optionally "[" options "]", and a ".": text
// beginning with "xx--" without a following "." is not a command and is
// left as it is.
std::vector<URL_COMMAND> url_command_parse(std::string &text);

// The text of `commands` as a URL carries it before the host: "xx--name."
// or "xx--name[value]." each, in order; empty for none.
std::string url_command_create(const std::vector<URL_COMMAND> &commands);
