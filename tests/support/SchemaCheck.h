// Validates a run summary against docs/summary.schema.json with the project's validator
// (tests/support/validate_summary.py, Debian's python3-jsonschema).
#pragma once

#include <string>

// "" when the summary at path validates against the schema, else what is wrong.
std::string SummarySchemaProblems(const std::string& path);
