// What a script keyword is: its kind, whether its pages count as written or compared, its
// return code on failure, its name in lines and records and whether its parameter is a
// size in KB. The interpreter's command
// table (script/Interp.cpp) is the one place that says it; the layers below the
// interpreter (the run summary, the metrics) ask through pfnCommandFacts, which
// DriverMain sets at start-up.
#pragma once

enum CommandKind {
    kCmdSetting, // changes a setting of the run or the process (THREAD, MLOCK, SETPSTART, ...)
    kCmdPool,    // grows or shrinks the pool (MEMSIZE)
    kCmdWrite,   // writes pages with a pattern
    kCmdCheck,   // compares pages and records the bad ones
    kCmdTouch,   // reads pages pass after pass (SEQTOUCH, WSTOUCH)
    kCmdRemap,   // resizes the pool's pages (PAGESIZE)
    kCmdFlow,    // the script's course: WAIT, SPAWN, UNSPAWN
};

struct CommandFacts {
    const char* szKeyword; // as written in scripts ("VERIFYFF")
    int nKind;             // a CommandKind
    int fWrites;           // 1: the pages it works on are written (bytes written)
    int fChecks;           // 1: the pages it works on are compared (bytes verified)
    int nFailCode;         // the interpreter's return code when it fails; 0: none
    const char* szName;    // its name in lines and records ("VerifyFF", "March"); null: none
    int fSizeKB;           // 1: its parameter is a size in KB, which a script may give as a
                           // share of the memory available at start ("40%", ReadCmds)
};

// The facts of the keyword szKeyword, or null for a keyword the interpreter does not know.
// Null until DriverMain sets it (unit tests set it themselves where they need it).
extern const CommandFacts* (*pfnCommandFacts)(const char* szKeyword);

// The facts of szKeyword through pfnCommandFacts; null when it is not set or the keyword
// is unknown.
inline const CommandFacts* FactsOf(const char* szKeyword)
{
    return pfnCommandFacts != nullptr ? pfnCommandFacts(szKeyword) : nullptr;
}
