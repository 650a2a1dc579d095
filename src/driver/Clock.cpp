// Placeholder bodies so that the library links while issue #2 is built.
#include "driver/Clock.h"
void AlarmHandler(int) {}
void StartTick() {}
int Wait(int) { return 0; }
