// Hands the policy floor's answers, views and filters to the road below
// (policy/policy_hooks.h).
#include "policy/policy_hooks.h"

#include "http/policy_hooks.h"

// Designated initialisers must follow the member order of the hook table; any member not named
// here keeps its default or value-initialised state.
void policy_hooks_fill() {
    policy_hooks_install({
        .refuse = policy::refuse,
        .refusal_entry = policy::refusal_entry,
        .template_send = policy::template_send,
        .code_template_send = policy::code_template_send,
        .profiles_update_response = policy::profiles_update_response,
        .header_filter = policy::header_filter,
        .mime_filter_response = policy::mime_filter_response,
        .keyword_unscored = policy::keyword_unscored,
        .redirect_do = policy::redirect_do,
        .show_dirlist = policy::show_dirlist,
        .show_filebuf = policy::show_filebuf,
        .url_command_response_view = policy::url_command_response_view,
        .url_command_header_view = policy::url_command_header_view,
        .url_command_body_view = policy::url_command_body_view,
    });
}
