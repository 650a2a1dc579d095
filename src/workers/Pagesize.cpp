// Placeholder bodies so that the library links while issue #5 is built.
#include "workers/Pagesize.h"
int PagesizeBegin(long long) { return 0; }
void* PagesizeThread(void*) { return nullptr; }
