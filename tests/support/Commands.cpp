// LoadCmds for tests of the interpreter.
#include "support/Commands.h"

#include <cstdio>
#include <cstdlib>

#include "common/ScriptState.h"

// Refills the table from row 0; each text is cut to kCmdLen - 1 characters, and a parameter
// without a leading number counts as 0.
void LoadCmds(std::initializer_list<std::pair<const char*, const char*>> rows)
{
    nCmds = 0;
    for (const auto& [szKey, szParam] : rows) {
        snprintf(szCmd[nCmds], kCmdLen, "%s", szKey);
        snprintf(szCmdParam[nCmds], kCmdLen, "%s", szParam);
        nCmdParm[nCmds] = atoi(szParam);
        ++nCmds;
    }
}
