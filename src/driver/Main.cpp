// Entry point of the pagestress executable: everything else lives in the library.
#include "driver/Run.h"

int main(int argc, char** argv) { return DriverMain(argc, argv); }
