// The runtime support library.
#include "v40.h"

const char* v40_getenv(const char*) { return nullptr; }
int v40_expand_var(const char*, char*) { return 1; }
int GetQM40Profile(void*) { return 1; }
int FreeQM40Profile(void*) { return 0; }
