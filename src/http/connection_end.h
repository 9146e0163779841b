// What a higher floor keeps for a client connection outside its record (an
// authentication handshake's service connection) goes when the record goes:
// the floor hands in a function that the record's destructor calls.
#pragma once

struct CONNECTION_T;

using ConnectionEndHook = void (*)(CONNECTION_T *connection);

// Sets the function called with every client connection record as it is
// destroyed (one at most; null: none). It must not wait.
void connection_end_hook_set(ConnectionEndHook hook);
