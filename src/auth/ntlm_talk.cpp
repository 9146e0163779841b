#include "auth/ntlm_talk.h"

int ntlm_communicate(CONNECTION_T *, Filebuf *) {
    return 0;
}
