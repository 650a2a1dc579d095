// The rows of rasdaemon's mc_event table as reports of memory errors: ReadRasdaemonRows
// and the start and polls of the run. Called by verify/Dimm.cpp.
#include "verify/RasDb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sqlite3.h>
#include <sys/stat.h>

namespace {

constexpr const char* kDefaultRasdaemonDb = "/var/lib/rasdaemon/ras-mc_event.db";
constexpr int kBusyMs = 200; // how long a read waits while rasdaemon writes

long long nStartId = 0; // the last row before the run started
long long nSeenId = 0;  // the last row read by this process

// The database at szPath opened read-only, or null when it cannot be.
sqlite3* OpenDb(const char* szPath)
{
    struct stat st {};
    if (stat(szPath, &st) != 0)
        return nullptr; // opening a missing file read-only fails too, but says less
    sqlite3* pDb = nullptr;
    if (sqlite3_open_v2(szPath, &pDb, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(pDb);
        return nullptr;
    }
    (void)sqlite3_busy_timeout(pDb, kBusyMs); // a read that stays busy is tried next time
    return pDb;
}

} // namespace

const char* RasdaemonDbPath()
{
    const char* szPath = getenv("PAGESTRESS_RASDAEMON_DB");
    return szPath != nullptr && szPath[0] != '\0' ? szPath : kDefaultRasdaemonDb;
}

int ReadRasdaemonRows(const char* szPath, long long nAfterId, long long nWindow, ReportSink* pSink,
                      long long* pnLastId)
{
    sqlite3* pDb = OpenDb(szPath);
    if (pDb == nullptr)
        return -1;
    sqlite3_stmt* pStmt = nullptr;
    const char* szSql = "SELECT id, label, address, grain FROM mc_event WHERE id > ? ORDER BY id";
    if (sqlite3_prepare_v2(pDb, szSql, -1, &pStmt, nullptr) != SQLITE_OK) {
        sqlite3_close(pDb);
        return -1;
    }
    (void)sqlite3_bind_int64(pStmt, 1, nAfterId); // binding a valid index cannot fail
    int nAdded = 0;
    while (sqlite3_step(pStmt) == SQLITE_ROW) {
        const long long nId = sqlite3_column_int64(pStmt, 0);
        MemoryReport report = {};
        report.nSource = kSourceRasdaemon;
        const auto* szLabel = reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 1));
        if (szLabel != nullptr)
            CleanReportLabel(szLabel, strlen(szLabel), report.szLabel);
        const unsigned long long nAddress =
            static_cast<unsigned long long>(sqlite3_column_int64(pStmt, 2));
        long long nGrainBits = sqlite3_column_int64(pStmt, 3);
        nGrainBits = nGrainBits < 0 ? 0 : nGrainBits > 40 ? 40 : nGrainBits;
        report.nBytes = 1LL << nGrainBits;
        report.nAddress = nAddress == 0
                              ? -1
                              : static_cast<long long>(
                                    nAddress & ~static_cast<unsigned long long>(report.nBytes - 1));
        report.nWindow = nWindow;
        AddReport(pSink, report);
        ++nAdded;
        if (nId > *pnLastId)
            *pnLastId = nId;
    }
    sqlite3_finalize(pStmt);
    sqlite3_close(pDb);
    return nAdded;
}

bool RasdaemonStart()
{
    nStartId = nSeenId = 0;
    sqlite3* pDb = OpenDb(RasdaemonDbPath());
    if (pDb == nullptr)
        return false;
    sqlite3_stmt* pStmt = nullptr;
    bool fRead = false;
    if (sqlite3_prepare_v2(pDb, "SELECT COALESCE(MAX(id), 0) FROM mc_event", -1, &pStmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(pStmt) == SQLITE_ROW) {
        nStartId = sqlite3_column_int64(pStmt, 0);
        fRead = true;
    }
    sqlite3_finalize(pStmt);
    sqlite3_close(pDb);
    nSeenId = nStartId;
    return fRead;
}

int PollRasdaemon(long long nWindow, ReportSink* pSink)
{
    const int nAdded = ReadRasdaemonRows(RasdaemonDbPath(), nSeenId, nWindow, pSink, &nSeenId);
    return nAdded > 0 ? nAdded : 0;
}

void ResetRasdaemon()
{
    nStartId = nSeenId = 0;
}
