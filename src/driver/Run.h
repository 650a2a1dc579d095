// The command line, the global cycles and the shutdown of a run. Called by main.
#pragma once

// Runs the tool: parses the options, sets up the page size, logs and tick, runs
// global cycles until the run time has passed, and shuts down. Returns the exit
// status (or ends the process on the fatal start-up paths).
int DriverMain(int argc, char** argv);
