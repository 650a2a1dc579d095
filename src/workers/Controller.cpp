// Placeholder bodies so that the library links while issue #3 is built.
#include "workers/Controller.h"
int Controller(long long, const char*, const char*) { return 0; }
