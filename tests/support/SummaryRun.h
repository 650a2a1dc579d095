// A run of the tool with its JSON run summary (--summary), for the end-to-end tests that
// read what a run wrote: a directory of the test's own for the summary, the run's result,
// and the document read back and checked against the summary's JSON Schema.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "support/RunTool.h"

// A directory of the test's own, made under base (mode 0700, as mkdtemp makes it), removed
// with everything in it when the object goes. path is "" when it could not be made.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& base = "/tmp");
    ~ScratchDir();
    ScratchDir(ScratchDir&& other) noexcept;
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ScratchDir& operator=(ScratchDir&&) = delete;

    std::string path;
};

// "" when the summary at path validates against docs/summary.schema.json, else the
// validator's status and account of what is wrong (also for a file that is not there).
std::string SchemaProblems(const std::string& path);

// The JSON document in the file at path; a discarded value (is_discarded()) when the file
// is missing or does not parse.
nlohmann::json ReadJson(const std::string& path);

// A run whose summary went into a directory of its own, and what it wrote there.
struct SummaryRun {
    ScratchDir dir;       // holds the summary; removed with this object
    std::string path;     // the summary's path: <dir>/run.json
    ToolResult result;    // the run
    nlohmann::json doc;   // the summary as written; discarded when none was written
    std::string problems; // SchemaProblems(path): "" when it validates

    // Whether the summary was written and parses, for an ASSERT.
    bool HasSummary() const { return doc.is_object(); }
};

// Runs opt with "--summary <dir>/run.json" ahead of its options, the directory made under
// base, then reads the summary and validates it. When the directory cannot be made the
// tool is not run (status -1, no summary). The tool's /tmp logs are left to the test
// (ToolResult::RemoveLogs).
SummaryRun RunWithSummary(ToolOptions opt, const std::string& base = "/tmp");
