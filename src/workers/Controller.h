// The worker controller: starts nThreads (nWS for WSTOUCH) workers of one command
// and joins them all. Called by the interpreter.
#pragma once

// Starts the workers of mode szMode ("WRITE", "TOUCH", "PAGESIZE") for keyword
// szCmdName with parameter nParm, each with its own ThreadArg, joins them, and returns
// how many failed to start.
int Controller(long long nParm, const char* szCmdName, const char* szMode);
