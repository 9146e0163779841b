// URL commands: words a client appends to a URL to ask for diagnostic views
// and per-request behaviour. What is not built yet still answers through
// http/placeholders.h (a request carries no command).
#pragma once

struct CONNECTION_T;

// Applies the "bypass" URL command when the access rule allows it: no value
// sets every `bypass` bit; "+" and "-" switch between adding and removing the
// bits of the letters that follow.
void bypass_check(CONNECTION_T *connection);
