// Placeholder bodies so that the library links while issue #5 is built.
#include "driver/HugeFs.h"
int getlpagesize() { return -1; }
int GetLargePageSizeFrom(const char*) { return -1; }
int config_hugefs() { return -1; }
void cleanup() {}
