// Placeholder bodies so that the library links while issue #3 is built.
#include "pool/Primary.h"
int PrimaryStart(long long) { return 0; }
int PrimaryEnd(long long) { return 0; }
