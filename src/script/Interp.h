// ParseCmds, the command interpreter, and the settings commands it owns.
// Called by DriverMain once per global cycle.
#pragma once

#include "common/CommandFacts.h"

// The facts of keyword szKeyword from the command table, or null for an unknown keyword.
// DriverMain hands it down as pfnCommandFacts.
const CommandFacts* CommandFactsOf(const char* szKeyword);

// Runs rows 0 to nCmds - 1 of the command table. Returns at the end of the table;
// a failing command, UNSPAWN in a child and a failing PAGESIZE end the process.
void ParseCmds();

// THREAD n: 0 to kMaxWorkers. Returns 0 after its Info line, -1 after its Error line.
int SetThread(int n);
// SETWSN n: 1 to kMaxWorkers. Returns 0 or -1 after its line.
int SetWSNumber(int n);
// SETWSALPHA n: 1 to 100 (percent). Returns 0 or -1 after its line.
int SetWSAlpha(int n);
// MLOCK nKB: sets nMlock to the pages in nKB. Returns 0 or -1 (negative size).
int SetMlockPages(long long nKB);
// Returns nKB unchanged; every size command passes through it.
long long GetSolarisAlignMemKB(long long nKB);
