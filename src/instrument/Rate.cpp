// Placeholder bodies so that the library links while issue #4 is built.
#include "instrument/Rate.h"
FILE* fpAccessRateLog = nullptr;
long long nTouchCount = 0;
long long nWriteCount = 0;
long long nAccessCount = 0;
int idSemTouchCount = -1;
int idSemWriteCount = -1;
int idSemAccessCount = -1;
struct sembuf semopWait = {0, -1, 0};
struct sembuf semopSignal = {0, 1, 0};
void InitAccessRate() {}
void IncrementTouchCount() {}
void IncrementWriteCount() {}
void IncrementAccessCount() {}
void WriteAccessRateLog(long long, long long, long long) {}
void ClearAccessRate() {}
void RateTickFromHandler() {}
