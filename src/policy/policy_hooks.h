// The policy floor's answers, views and filters that the road below calls
// through the hook table of http/policy_hooks.h (each documented where the
// road declares it), and the start-up step that hands them in.
#pragma once

#include <string>

#include "cache/header_t.h"
#include "http/dirlist.h"
#include "http/refusal.h"
#include "http/verdict.h"

class Filebuf;
struct CONNECTION_T;

namespace policy {

void refuse(CONNECTION_T *connection, Refusal refusal, const std::string &detail);
const RefusalEntry &refusal_entry(Refusal refusal);
void template_send(const std::string &name, CONNECTION_T *connection, int code);
bool code_template_send(CONNECTION_T *connection, int code);
void profiles_update_response(CONNECTION_T *connection);
void header_filter(CONNECTION_T *connection, Direction direction);
Verdict mime_filter_response(CONNECTION_T *connection);
void keyword_unscored(CONNECTION_T *connection, const char *why);
Verdict redirect_do(CONNECTION_T *connection, Direction place);
void show_dirlist(CONNECTION_T *connection, const DirList &entries);
void show_filebuf(CONNECTION_T *connection, const Filebuf &body);
bool url_command_response_view(CONNECTION_T *connection);
bool url_command_header_view(CONNECTION_T *connection);
bool url_command_body_view(CONNECTION_T *connection, const Filebuf &body);

}  // namespace policy

// Fills the hook table with the functions above; main calls it at start-up.
void policy_hooks_fill();
