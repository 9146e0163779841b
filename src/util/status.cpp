/*
 * Maps integer codes to fixed texts through three switch tables. Each function returns a string
 * literal with static lifetime, so a caller may keep the pointer without copying or freeing it. A
 * code outside a table falls to that table's default.
 */
#include "util/status.h"

const char *code_to_error(int code) {
    switch (code) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Document Moved";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 407:
            return "Proxy Authentication Required";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Service Temporarily Unavailable";
        case 503:
            return "Connection Failed";
        case 530:
            return "Login incorrect";
        default:
            return "Unknown";
    }
}

// Only the negative codes -4 to -2 have their own page; -1, zero and every positive code give
// "unknown".
const char *error_to_template(int code) {
    switch (code) {
        case -4:
            return "badauth";
        case -3:
            return "nodns";
        case -2:
            return "noconnect";
        default:
            return "unknown";
    }
}

// Codes -1, 0 and 1 give the three results; any other code gives "OK".
const char *qvane_ldaperror(int code) {
    switch (code) {
        case -1:
            return "Authentication could not be performed";
        case 0:
            return "Authentication failed";
        case 1:
            return "Authentication successful";
        default:
            return "OK";
    }
}
