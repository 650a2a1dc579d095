/*
 * Picks numbered EDAC entries by name alone; the scandir filters share one prefix-and-digits test.
 */
#include "machine/EdacTree.h"

#include <cctype>
#include <cstring>

bool IsEdacNumbered(const char* szName, const char* szPrefix)
{
    const size_t nPrefix = strlen(szPrefix);
    // A bare "mc" must fail here: the loop below would accept it.
    if (strncmp(szName, szPrefix, nPrefix) != 0 || szName[nPrefix] == '\0')
        return false;
    for (const char* p = szName + nPrefix; *p != '\0'; ++p) {
        // isdigit is undefined for negative values other than EOF, hence the cast.
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
    }
    return true;
}

int IsEdacController(const dirent* e)
{
    return IsEdacNumbered(e->d_name, "mc") ? 1 : 0;
}

int IsEdacDimm(const dirent* e)
{
    return IsEdacNumbered(e->d_name, "dimm") || IsEdacNumbered(e->d_name, "rank") ? 1 : 0;
}

int IsEdacRow(const dirent* e)
{
    return IsEdacNumbered(e->d_name, "csrow") ? 1 : 0;
}
