// ReadCmds: reads the script file into the command table (szCmd, szCmdParam,
// nCmdParm, nCmds of ScriptState.h). Called by DriverMain at the start of every cycle.
#include "script/CmdTable.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "common/ScriptState.h"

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

int ReadCmds(const char* szFile)
{
    nCmds = 0;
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
        snprintf(szCmd[nCmds], kCmdLen, "%s", szKey);
        snprintf(szCmdParam[nCmds], kCmdLen, "%s", szParam);
        nCmdParm[nCmds] = ParamValue(szParam);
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
