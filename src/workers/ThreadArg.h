// ThreadArg: the record the controller hands each worker thread of a command. Filled by
// Controller, read by the worker bodies (WriteThread, TouchThread, PagesizeThread), so
// that the bodies need nothing of the controller that starts them.
#pragma once

#include "common/ScriptState.h"

// The record handed to each worker thread.
struct ThreadArg {
    int iThread;             // the worker's index, 0 to count - 1
    long long nParm;         // the command's parameter (KB, seconds, iterations)
    char szCmdName[kCmdLen]; // the command keyword
};
