// The worker controller: starts nThreads (nWS for WSTOUCH) workers of one command
// and joins them all. Called by the interpreter.
#pragma once

#include "common/ScriptState.h"

// The record handed to each worker thread.
struct ThreadArg {
    int iThread;               // the worker's index, 0 to count - 1
    long long nParm;           // the command's parameter (KB, seconds, iterations)
    char szCmdName[kCmdLen];   // the command keyword
};

// Starts the workers of mode szMode ("WRITE", "TOUCH", "PAGESIZE") for keyword
// szCmdName with parameter nParm, joins them, and returns how many failed to start.
int Controller(long long nParm, const char* szCmdName, const char* szMode);
