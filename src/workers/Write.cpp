// Placeholder bodies so that the library links while issue #3 is built.
#include "workers/Write.h"
void* WriteThread(void*) { return nullptr; }
int CreatePatternBuffer(int, long long, unsigned char*) { return 0; }
