// SummarySchemaProblems: runs validate_summary.py on one summary.
#include "support/SchemaCheck.h"

#include <cstdio>

// Runs the validator through a shell and returns an empty string for status 0, otherwise the
// status and everything it printed.
std::string SummarySchemaProblems(const std::string& path)
{
    const std::string cmd = std::string("/usr/bin/python3 ") + PAGESTRESS_SOURCE_DIR +
                            "/tests/support/validate_summary.py " + PAGESTRESS_SOURCE_DIR +
                            "/docs/summary.schema.json '" + path + "' 2>&1";
    std::string out;
    FILE* fp = popen(cmd.c_str(), "r");
    if (fp == nullptr)
        return "the validator did not start";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        out.append(buf, n);
    // pclose gives the wait status rather than the exit code, so a validator that exits with 1 is
    // reported as 256.
    const int rc = pclose(fp);
    return rc == 0 ? "" : "validator status " + std::to_string(rc) + ": " + out;
}
