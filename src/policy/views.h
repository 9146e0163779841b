// Diagnostic views: the pages the URL commands answer with in place of the
// request ("variables", "profiles", "headers", "raw", "htmltree", "cache",
// "limits", "proxytest", "template", "cookies"). The pipeline calls them directly; the
// exchange with the origin reaches the ones it needs through the
// declarations in http/urlcommand.h. Every value taken from a request, a
// response or a body is HTML-escaped; secrets (credentials, cookies) are
// shown as "[hidden]". show_filebuf, which the FTP gateway calls too, is
// declared in http/urlcommand.h.
#pragma once

#include <string>
#include <string_view>

#include "http/urlcommand.h"

struct CONNECTION_T;
class Filebuf;

// The request's template variables, by name.
void show_variables(CONNECTION_T *connection);
// The request's profiles and directory profiles.
void show_profiles(CONNECTION_T *connection);
// The cookies the request sent and the response sets: names and
// attributes, values hidden.
void show_cookies(CONNECTION_T *connection);
// The request header as received and the response header.
void show_headers(CONNECTION_T *connection);
// The element and text tree of the HTML `body`, as the HTML stream reads it.
void show_htmltree(CONNECTION_T *connection, const Filebuf &body);
// The cache entry of the request's URL.
void cache_show(CONNECTION_T *connection);
// The download and upload allowances the limits gave the request.
void limits_show(CONNECTION_T *connection);
// Whether the HTTP parent the request goes through can connect back here.
void show_proxytest(CONNECTION_T *connection);
// The "template" command: the named page (or "unknown"), never a program.
void template_command_send(CONNECTION_T *connection);

// Asks the HTTP parent on `connection->server` to fetch a URL on a socket
// this proxy listens on; returns the header text that arrived there, or
// nothing when no connection came back in time.
std::string proxy_test(CONNECTION_T *connection);
