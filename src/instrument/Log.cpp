// Placeholder bodies so that the library links while issue #2 is built.
#include "instrument/Log.h"
FILE* fpInfoLog = nullptr;
void LogPrintf(const char*, ...) {}
void InitLogInfo() {}
