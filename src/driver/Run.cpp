// Placeholder bodies so that the library links while issue #2 is built.
#include "driver/Run.h"
int DriverMain(int, char**) { return 0; }
