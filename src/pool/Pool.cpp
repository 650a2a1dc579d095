// Placeholder bodies so that the library links while issue #3 is built.
#include "pool/Pool.h"
int hugefilefd = -1;
int filebackfd = -1;
int MemSize(long long) { return 0; }
