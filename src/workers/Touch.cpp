// Placeholder bodies so that the library links while issue #4 is built.
#include "workers/Touch.h"
void* TouchThread(void*) { return nullptr; }
