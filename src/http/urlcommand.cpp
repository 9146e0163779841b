#include "http/urlcommand.h"

#include "http/connection_t.h"
#include "http/placeholders.h"

void bypass_check(CONNECTION_T *connection) {
    if (!(connection->req.access_flags & ACCESS_BYPASS)) return;
    const URL_COMMAND *command = url_command_find(connection, "bypass");
    if (!command) return;
    if (command->value.empty()) {
        connection->req.bypass = BYPASS_ALL;
        return;
    }
    bool adding = true;
    for (char c : command->value) {
        if (c == '+') {
            adding = true;
        } else if (c == '-') {
            adding = false;
        } else if (int bit = bypass_letter(c)) {
            if (adding)
                connection->req.bypass |= bit;
            else
                connection->req.bypass &= ~bit;
        }
    }
}
