// The command table and the run settings that the script commands set.
// Defined in Globals.cpp; the table is filled by ReadCmds, the settings by the interpreter.
#pragma once

constexpr int kMaxCmds = 256;     // rows in the command table
constexpr int kCmdLen = 256;      // characters per keyword or parameter row, terminator included
constexpr int kMaxWorkers = 256;  // the most workers one command may start

extern char szCmd[kMaxCmds][kCmdLen];       // keyword of each row, as written
extern char szCmdParam[kMaxCmds][kCmdLen];  // parameter text of each row
extern long long nCmdParm[kMaxCmds];        // parameter as a number (32-bit value, sign-extended;
                                            // a share in %: its KB, 64-bit)
extern int nCmds;                           // rows filled, 0 to kMaxCmds; written by ReadCmds
extern int fCmdShares;  // 1: a size of the table read last was a share ("40%"); ReadCmds

// MemAvailable of /proc/meminfo in KB as the run started, the whole of which a size in %
// is a share; -1 until DriverMain reads it, or when it could not be read. Children
// inherit it, so every cycle and every child sizes by the same figure.
extern long long nAvailableAtStartKB;

extern int nThreads;     // workers per command, 1 at each cycle start; THREAD
extern int nWS;          // WSTOUCH workers, -1 until SETWSN
extern int nWSAlpha;     // working-set window in percent of a slice, -1 until SETWSALPHA
extern long long nMlock; // pages to lock as they are mapped, -1 until MLOCK
extern int fIterations;  // 1: touch limits count iterations; 0: seconds. USE, reset each cycle
extern int spawn_done;   // 1 once the implicit spawn has been made; never cleared
