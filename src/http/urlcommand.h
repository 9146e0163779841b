// URL commands: words a client writes in front of the host name of a URL
// ("xx--offline.", "xx--template[name].") to ask for diagnostic views and
// per-request behaviour. The pipeline takes them out of the request before
// anything looks at the host; the code that acts on a command finds it by
// name.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "http/urlcommand_text.h"

struct CONNECTION_T;
struct URL_COMMAND;

// Reads the request's commands (from the host, the Host header or the first
// path segment) into `url_commands`, taking them out of the request, and
// the commands carried by the Referer: a request with none of its own takes
// them, except a GET, which keeps them in `referer_commands` for
// url_command_referer_redirect. Returns 1 to go on; 0 when unusable commands
// were refused (answered here) and the request ends.
int url_command_extract(CONNECTION_T *connection);

// Once the access rules have admitted the request: a GET that took commands
// from its Referer is answered with a 302 to the same URL carrying those the
// client may use, so that the browser shows them from now on. Returns true
// when it was answered; without the URL-command permission the Referer's
// commands are dropped and the request goes on.
bool url_command_referer_redirect(CONNECTION_T *connection);

// The first command named `name` (case ignored), or null.
const URL_COMMAND *url_command_find(const std::vector<URL_COMMAND> &commands,
                                    const std::string &name);
const URL_COMMAND *url_command_find(const CONNECTION_T *connection, const std::string &name);

// `location` made absolute on the request's scheme, host and port and
// carrying the request's commands, so that they follow a redirection.
std::string url_command_add(const CONNECTION_T *connection, const std::string &location);

// Logs each command at the URL-command level.
void url_command_log(const std::vector<URL_COMMAND> &commands);

// Takes away the commands the access rule does not let the client use: all
// of them without the URL-command permission, "bypass" without the bypass
// permission.
void url_command_drop_forbidden(CONNECTION_T *connection);

// Applies the "bypass" URL command when the access rule allows it: no value
// sets every `bypass` bit; "+" and "-" switch between adding and removing the
// bits of the letters that follow.
void bypass_check(CONNECTION_T *connection);

// True when a command wants the response body whole ("raw", "htmltree"),
// or buffered beyond the download buffer ("process").
bool url_command_wants_body(const CONNECTION_T *connection);

// Views the exchange with the origin answers with in place of the response,
// defined with the views (policy/views.cpp), called through the hook table
// of http/policy_hooks.h. Each returns true when it sent
// its page; the response is then dropped.
// Once the response header is known: "cookies", "mimeprofiles", "variables".
bool url_command_response_view(CONNECTION_T *connection);
// Before the body would go out: "headers".
bool url_command_header_view(CONNECTION_T *connection);
class Filebuf;
// With the whole, decoded body: "raw", "htmltree".
bool url_command_body_view(CONNECTION_T *connection, const Filebuf &body);

// A body (the raw listing of an FTP directory, the "raw" command) as a page
// of text; the FTP listing page is show_dirlist (http/dirlist.h).
void show_filebuf(CONNECTION_T *connection, const Filebuf &body);
