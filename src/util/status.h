// Status and error tables: reason phrases of generated responses, the page
// for an outbound failure and the text of a directory-authentication result.
#pragma once

// Reason phrase for generated responses ("OK", "Not Found", ...; "Unknown").
const char *code_to_error(int code);
// Template page for an outbound failure code: -4 "badauth", -3 "nodns",
// -2 "noconnect", else "unknown".
const char *error_to_template(int code);
// Text of a directory-authentication result.
const char *qvane_ldaperror(int code);
