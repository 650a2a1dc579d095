// Placeholder bodies so that the library links while issue #2 is built.
#include "script/CmdTable.h"
int ReadCmds(const char*) { return -1; }
