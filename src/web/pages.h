// The interface's pages (pages.cpp) and the metrics (metrics.cpp), as the
// dispatcher (interface.cpp) calls them.
#pragma once

#include <string>

#include "util/cgimap.h"
#include "util/filebuf.h"

struct CONNECTION_T;

// What a page knows of its request.
struct PageRequest {
    CONNECTION_T *connection = nullptr;
    std::string path;        // the page's path, without the query
    CGIMap form;             // the query's fields, and a POST's when it may act
    bool may_act = false;    // a POST with the session's form token from our own page
    std::string form_token;  // the session's, for the forms the page writes
    bool admin = false;      // logged in with the interface password
};

using PageFunction = void (*)(Filebuf &page, PageRequest &request);

struct PageEntry {
    const char *path;
    const char *label;  // the menu's text
    PageFunction function;
};

// The menu pages, in menu order; ended by an entry with a null path.
extern const PageEntry INTERFACE_PAGES[];

// The site-categorisation test page ("/vexmark", vexmark_page.cpp).
void page_vexmark(Filebuf &page, PageRequest &request);

// The opening tag of a form that posts to `action` with the session's form
// token, so that the page it reaches may act.
std::string form_post(const PageRequest &request, const std::string &action);

// Text of a page value: HTML-escaped.
std::string html(const std::string &text);

// The metrics in the OpenMetrics text format.
std::string metrics_text();
// Content type of metrics_text().
constexpr const char *METRICS_CONTENT_TYPE =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";
