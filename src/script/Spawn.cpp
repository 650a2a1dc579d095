// Placeholder bodies so that the library links while issue #2 is built.
#include "script/Spawn.h"
int DoSpawn(int) { return 0; }
int ReapChildren(int, int*) { return 0; }
