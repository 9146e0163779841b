// The web interface: requests for the interface host name (a pseudo host no
// real host has) never leave the proxy. They get the templates under
// "/template/", the caller's own statistics ("/userstats"), the
// configuration document for synchronising slaves ("/xml"), the metrics
// ("/metrics") and the administration pages, behind the access rule's
// interface permission and a login.
//
// A login is a random session token in the cookie "login" (HttpOnly,
// SameSite=Strict) whose session the proxy keeps and ends when unused
// (web/session.h). A page acts (edits, saves, loads, clears, deletes) only
// for a POST that carries the session's form token and comes from one of the
// interface's own pages (Referer); anything else only shows. Pages are built
// into a buffer, with any section, cache or log lock taken and let go while
// building, and sent afterwards.
#pragma once

#include <cstddef>

class Filebuf;
struct CONNECTION_T;
struct HEADER;

// Longest form body an interface page reads.
constexpr size_t INTERFACE_FORM_MAX = 1024 * 1024;

// True when the request is for the interface: an absolute URL naming the
// interface host, an origin-form request whose Host names it (the request is
// then re-typed as absolute), or the path-style form "/<interface host>...".
bool interface_request(CONNECTION_T *connection);
// Whether `request` names the web interface (by host, by the first path
// segment, or by its Host header), without changing it.
bool interface_named(const HEADER &request);
// Answers an interface request completely.
void interface_handle_request(CONNECTION_T *connection);
// True when the request's Referer is one of the interface's own pages:
// "http://" and the interface host name or the proxy's host name, followed
// by ":" or "/". Logs why when it is not.
bool interface_check_referer(CONNECTION_T *connection);
// Sends `page` as the whole answer: 200, text/html, no-cache, its length;
// the access-log record gets status, size and type.
void interface_send_response(CONNECTION_T *connection, Filebuf *page);
// Appends the interface's stylesheet (template "interface.css").
void interface_stylesheet(CONNECTION_T *connection, Filebuf *page);
