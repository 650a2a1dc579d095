// ReadCmds: reads the script file into the command table (szCmd, szCmdParam,
// nCmdParm, nCmds of ScriptState.h), sizes given in % made KB. Called by DriverMain at
// the start of every cycle.
#include "script/CmdTable.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "common/ScriptState.h"
#include "script/Interp.h"

// White space as the C locale's isspace sees it, whatever locale is in force.
static bool IsSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Skips white space; returns the first other character, or EOF.
static int SkipSpace(FILE* fp)
{
    int c = getc(fp);
    while (c != EOF && IsSpace(c))
        c = getc(fp);
    return c;
}

// Drops the rest of a comment line; returns the first character after the line and
// the white space that follows it, or EOF.
static int SkipComment(FILE* fp)
{
    int c = getc(fp);
    while (c != EOF && c != '\n')
        c = getc(fp);
    return SkipSpace(fp);
}

// Reads the token that starts with c (EOF: no token) into szOut, a row of kCmdLen
// characters. A longer token keeps its first kCmdLen - 1 characters and the rest of
// it is read and dropped. The white space that ends the token is consumed.
static void ReadToken(FILE* fp, int c, char* szOut)
{
    int nLen = 0;
    while (c != EOF && !IsSpace(c)) {
        if (nLen < kCmdLen - 1)
            szOut[nLen++] = static_cast<char>(c);
        c = getc(fp);
    }
    szOut[nLen] = '\0';
}

// The decimal value of szText as atoi reads it (leading white space, one sign, digits
// up to the first other character, 0 without digits). A value outside the 32-bit
// range saturates to INT_MAX or INT_MIN, so a huge size is refused by its command
// rather than wrapped to a small one.
static int ParamValue(const char* szText)
{
    const char* p = szText;
    while (IsSpace(static_cast<unsigned char>(*p)))
        ++p;
    bool fNegative = false;
    if (*p == '+' || *p == '-') {
        fNegative = *p == '-';
        ++p;
    }
    long long nValue = 0;   // magnitude, capped just above the 32-bit range
    for (; *p >= '0' && *p <= '9'; ++p) {
        nValue = nValue * 10 + (*p - '0');
        if (nValue > static_cast<long long>(INT_MAX) + 1)
            nValue = static_cast<long long>(INT_MAX) + 1;
    }
    if (fNegative)
        nValue = -nValue;
    if (nValue > INT_MAX)
        return INT_MAX;
    if (nValue < INT_MIN)
        return INT_MIN;
    return static_cast<int>(nValue);
}

// Decimals of a share that count; digits beyond them are dropped (below 1 KB of a share
// of anything under 100 TB).
constexpr int kShareDecimals = 9;
constexpr unsigned long long kShareScale = 1000000000ULL; // 10 to the kShareDecimals

// The KB that the share szText ("40%", "12.5%": a plain decimal number, then the '%' that
// ends the text) is of nBaseKB, truncated; -1 when the number is missing, has a sign, an
// exponent or other characters, or is above 100. Exact: a percentage of 12.5 is taken
// as 125 / 1000, never as a binary fraction near it.
static long long ShareKB(const char* szText, long long nBaseKB)
{
    const char* p = szText;
    const char* const pPercent = szText + strlen(szText) - 1;
    unsigned long long nWhole = 0; // capped above 100, which is refused
    int nDigits = 0;
    for (; p < pPercent && *p >= '0' && *p <= '9'; ++p, ++nDigits) {
        if (nWhole <= 100)
            nWhole = nWhole * 10 + static_cast<unsigned>(*p - '0');
    }
    unsigned long long nFrac = 0; // the first kShareDecimals decimals, as a whole number
    int nKept = 0;
    bool fDroppedNonZero = false;
    if (p < pPercent && *p == '.') {
        for (++p; p < pPercent && *p >= '0' && *p <= '9'; ++p, ++nDigits) {
            if (nKept < kShareDecimals) {
                nFrac = nFrac * 10 + static_cast<unsigned>(*p - '0');
                ++nKept;
            } else if (*p != '0') {
                fDroppedNonZero = true;
            }
        }
    }
    if (p != pPercent || nDigits == 0)
        return -1;
    for (; nKept < kShareDecimals; ++nKept)
        nFrac *= 10;
    if (nWhole > 100 || (nWhole == 100 && (nFrac != 0 || fDroppedNonZero)))
        return -1;
    // nBaseKB times the share's units (at most 100 * kShareScale) needs more than 64 bits.
    const unsigned long long nUnits = nWhole * kShareScale + nFrac;
    const unsigned __int128 nProduct = static_cast<unsigned __int128>(nBaseKB) * nUnits;
    return static_cast<long long>(nProduct / (100 * kShareScale));
}

// The number of the row keyword szKey, parameter szParam into *pnValue. A size in KB that
// ends in '%' is that share of nAvailableAtStartKB (and sets fCmdShares); anything else
// reads as ParamValue does. Returns 0, or -1 after its Error line for a share that is not
// one, or when the memory available at start is not known.
static int RowValue(const char* szKey, const char* szParam, long long* pnValue)
{
    const CommandFacts* pFacts = CommandFactsOf(szKey);
    const size_t nLen = strlen(szParam);
    if (pFacts == nullptr || pFacts->fSizeKB == 0 || nLen == 0 || szParam[nLen - 1] != '%') {
        *pnValue = ParamValue(szParam);
        return 0;
    }
    if (nAvailableAtStartKB < 0) {
        printf("Error: %s %s: a size in %% needs MemAvailable of /proc/meminfo, which could "
               "not be read.\n",
               szKey, szParam);
        return -1;
    }
    const long long nKB = ShareKB(szParam, nAvailableAtStartKB);
    if (nKB < 0) {
        printf("Error: %s %s: a size in %% is a number from 0 to 100 before the %%, as in "
               "40%% or 12.5%%.\n",
               szKey, szParam);
        return -1;
    }
    *pnValue = nKB;
    fCmdShares = 1;
    return 0;
}

int ReadCmds(const char* szFile)
{
    nCmds = 0;
    fCmdShares = 0;
    // An empty name is refused without an open, with the text a missing file gives.
    if (szFile == nullptr || szFile[0] == '\0') {
        printf("Error: Can't open cmd file %s. %s.\n", szFile == nullptr ? "(null)" : szFile,
               strerror(ENOENT));
        return -1;
    }
    FILE* fp = fopen(szFile, "r");
    if (fp == nullptr) {
        const int err = errno;
        printf("Error: Can't open cmd file %s. %s.\n", szFile, strerror(err));
        return -1;
    }
    // A directory opens for reading on Linux; refuse it as an open failure.
    struct stat st;
    if (fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
        printf("Error: Can't open cmd file %s. %s.\n", szFile, strerror(EISDIR));
        fclose(fp);
        return -1;
    }

    // Tokens are taken in pairs; a keyword at the end of the file without its
    // parameter still makes a row, with an empty parameter (number 0). A '#' where
    // a keyword would start begins a comment up to the end of its line; in a
    // parameter it is plain text.
    int c = SkipSpace(fp);
    while (c != EOF) {
        if (c == '#') {
            c = SkipComment(fp);
            continue;
        }
        char szKey[kCmdLen];
        char szParam[kCmdLen];
        ReadToken(fp, c, szKey);
        ReadToken(fp, SkipSpace(fp), szParam);
        c = SkipSpace(fp);
        if (nCmds >= kMaxCmds) {
            printf("Error: Too many commands. Max is %d\n", kMaxCmds);
            fclose(fp);
            return -1;
        }
        long long nValue = 0;
        if (RowValue(szKey, szParam, &nValue) != 0) {
            fclose(fp);
            return -1;
        }
        snprintf(szCmd[nCmds], kCmdLen, "%s", szKey);
        snprintf(szCmdParam[nCmds], kCmdLen, "%s", szParam);
        nCmdParm[nCmds] = nValue;
        ++nCmds;
    }
    // A read that failed part way is a file that could not be read, not a short script.
    if (ferror(fp)) {
        const int err = errno;
        printf("Error: Can't open cmd file %s. %s.\n", szFile, strerror(err));
        fclose(fp);
        return -1;
    }
    fclose(fp);
    return 0;
}
