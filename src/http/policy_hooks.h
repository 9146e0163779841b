// The answers, views and filters of the policy floor that the road below it
// calls: the exchange with the origin, the pipeline and the refusals. They
// keep their declarations beside the code that calls them (http/refusal.h,
// http/response_filters.h, http/urlcommand.h, http/dirlist.h,
// http/http_header.h), whose definitions here call through this table;
// main fills it at start-up with policy's functions (policy/policy_hooks.h),
// before any request is read.
#pragma once

#include <string>

#include "cache/header_t.h"
#include "http/dirlist.h"
#include "http/refusal.h"
#include "http/verdict.h"

class Filebuf;
struct CONNECTION_T;

struct PolicyHooks {
    void (*refuse)(CONNECTION_T *connection, Refusal refusal, const std::string &detail);
    const RefusalEntry &(*refusal_entry)(Refusal refusal);
    void (*template_send)(const std::string &name, CONNECTION_T *connection, int code);
    bool (*code_template_send)(CONNECTION_T *connection, int code);
    void (*profiles_update_response)(CONNECTION_T *connection);
    void (*header_filter)(CONNECTION_T *connection, Direction direction);
    Verdict (*mime_filter_response)(CONNECTION_T *connection);
    void (*keyword_unscored)(CONNECTION_T *connection, const char *why);
    Verdict (*redirect_do)(CONNECTION_T *connection, Direction place);
    void (*show_dirlist)(CONNECTION_T *connection, const DirList &entries);
    void (*show_filebuf)(CONNECTION_T *connection, const Filebuf &body);
    bool (*url_command_response_view)(CONNECTION_T *connection);
    bool (*url_command_header_view)(CONNECTION_T *connection);
    bool (*url_command_body_view)(CONNECTION_T *connection, const Filebuf &body);
};

// Installed once, before the threads start.
void policy_hooks_install(const PolicyHooks &hooks);
const PolicyHooks &policy_hooks();
