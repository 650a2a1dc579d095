// Validating a run summary against the summary's JSON Schema (docs/summary.schema.json).
#pragma once

#include <string>

// "" when the summary at path validates, else what the validator said.
std::string SummarySchemaProblems(const std::string& path);
