// Placeholder bodies so that the library links while issue #4 is built.
#include "instrument/AccessTime.h"
FILE* fpAccessTimeLog = nullptr;
int idSemAccessTime = -1;
unsigned long long GetTSC() { return 0; }
void StoreAccessTime(unsigned long long) {}
void InitAccessTime() {}
void ClearAccessTime() {}
