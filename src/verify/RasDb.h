// rasdaemon's record of memory errors: the rows of the mc_event table of its SQLite
// database, read through libsqlite3 with the database opened read-only. The parent notes
// the last row at the run's start (RasdaemonStart); each child reads the rows added since
// after every command (PollRasdaemon, for verify/Dimm.cpp).
#pragma once

#include "verify/KernelLog.h"

// The database: the environment variable PAGESTRESS_RASDAEMON_DB when it is set and not
// empty, else /var/lib/rasdaemon/ras-mc_event.db.
const char* RasdaemonDbPath();

// Reads the mc_event rows of the database at szPath whose id is above nAfterId into pSink,
// each with nWindow, and raises *pnLastId to the last id read. A row's address (0: none)
// is masked by its grain, which rasdaemon keeps as a number of bits. Returns the reports
// added, or -1 when the database or its table cannot be read. Prints nothing.
int ReadRasdaemonRows(const char* szPath, long long nAfterId, long long nWindow, ReportSink* pSink,
                      long long* pnLastId);

// In the parent at the run's start: notes the last row, so that only later ones count.
// Returns false when there is no database to read here.
bool RasdaemonStart();

// Reads the rows added since the last call into pSink, each with nWindow; returns how many.
int PollRasdaemon(long long nWindow, ReportSink* pSink);

// Puts the reader back as at the start of a run (unit tests).
void ResetRasdaemon();
