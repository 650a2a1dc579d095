// Placeholder bodies so that the library links while issue #3 is built.
#include "verify/Verify.h"
int VerifyIncremental(long long) { return 0; }
int VerifyNULL(long long) { return 0; }
int VerifyFF(long long) { return 0; }
int VerifyCycle(long long) { return 0; }
int VerifyRandom(long long) { return 0; }
