// Placeholder bodies so that the library links while issue #2 is built.
#include "script/Interp.h"
void ParseCmds() {}
int SetThread(int) { return 0; }
int SetWSNumber(int) { return 0; }
int SetWSAlpha(int) { return 0; }
int SetMlockPages(long long) { return 0; }
long long GetSolarisAlignMemKB(long long nKB) { return nKB; }
