/*
 * Storage for the process-wide record pointer, null until set, and GMT offset.
 */
#include "main/global.h"

GLOBAL_T *global = nullptr;
long gmtoffset = 0;
