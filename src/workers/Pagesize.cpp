// Placeholder bodies so that the library links while issue #5 is built.
#include "workers/Pagesize.h"
void* PagesizeThread(void*) { return nullptr; }
