// The hook table of the policy floor's answers and filters, and the
// functions the road calls them by (http/policy_hooks.h).
#include "http/policy_hooks.h"

#include "http/http_header.h"
#include "http/refusal.h"
#include "http/response_filters.h"
#include "http/urlcommand.h"

namespace {

// The one table that every forwarder below calls through; its entries are usable only after
// policy_hooks_install has filled them.
PolicyHooks hooks;

}  // namespace

// Copies the whole table, so an entry left unset in `installed` replaces the earlier one as well.
// It runs before the threads start, because the forwarders read the table without locks.
void policy_hooks_install(const PolicyHooks &installed) {
    hooks = installed;
}

// Returns a reference to the live table, which shows any later install.
const PolicyHooks &policy_hooks() {
    return hooks;
}

// Each forwarder below passes its arguments unchanged to the matching table entry and returns that
// entry's result. The declarations in refusal.h and the other headers reach policy's functions
// only this way.
void refuse(CONNECTION_T *connection, Refusal refusal, const std::string &detail) {
    hooks.refuse(connection, refusal, detail);
}

// The returned reference is whatever the installed function returns.
const RefusalEntry &refusal_entry(Refusal refusal) {
    return hooks.refusal_entry(refusal);
}

void template_send(const std::string &name, CONNECTION_T *connection, int code) {
    hooks.template_send(name, connection, code);
}

bool code_template_send(CONNECTION_T *connection, int code) {
    return hooks.code_template_send(connection, code);
}

void profiles_update_response(CONNECTION_T *connection) {
    hooks.profiles_update_response(connection);
}

void header_filter(CONNECTION_T *connection, Direction direction) {
    hooks.header_filter(connection, direction);
}

Verdict mime_filter_response(CONNECTION_T *connection) {
    return hooks.mime_filter_response(connection);
}

void keyword_unscored(CONNECTION_T *connection, const char *why) {
    hooks.keyword_unscored(connection, why);
}

Verdict redirect_do(CONNECTION_T *connection, Direction place) {
    return hooks.redirect_do(connection, place);
}

void show_dirlist(CONNECTION_T *connection, const DirList &entries) {
    hooks.show_dirlist(connection, entries);
}

void show_filebuf(CONNECTION_T *connection, const Filebuf &body) {
    hooks.show_filebuf(connection, body);
}

bool url_command_response_view(CONNECTION_T *connection) {
    return hooks.url_command_response_view(connection);
}

bool url_command_header_view(CONNECTION_T *connection) {
    return hooks.url_command_header_view(connection);
}

bool url_command_body_view(CONNECTION_T *connection, const Filebuf &body) {
    return hooks.url_command_body_view(connection, body);
}
