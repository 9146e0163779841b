/*
 * Storage for the shared globals: `global` is null until set, and the offset starts at 0.
 */
#include "net/global_t.h"

GLOBAL_T *global = nullptr;
long gmtoffset = 0;
