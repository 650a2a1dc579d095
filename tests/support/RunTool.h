// Runs the real pagestress binary as users and CI do: its output through pipes, in a
// process group of its own, in a fresh temp directory, under a timeout that kills the
// whole group.
#pragma once

#include <functional>
#include <regex>
#include <string>
#include <sys/types.h>
#include <vector>

struct ToolOptions {
    std::vector<std::string> options;     // arguments before the script file (-r, -x 1, ...)
    std::string script;                   // text written to <dir>/script.txt
    std::string scriptPath;               // use this file instead of writing script
    bool noScript = false;                // pass no script operand at all
    std::vector<std::string> operands;    // arguments after the script (the run time)
    std::vector<std::string> prefix;      // runs as prefix... pagestress ... (setpriv, unshare)
    int timeoutSeconds = 120;             // then the whole process group is killed
    std::function<void()> childSetup;     // runs in the forked child before exec (rlimits)
    std::function<void(pid_t)> whileRunning;  // runs on its own thread with the tool's pid
};

struct ToolResult {
    int status = -1;               // as a shell shows it: exit code, or 128 + signal
    bool timedOut = false;         // the timeout killed the group
    pid_t pid = -1;                // the tool's (the parent's) process id
    double seconds = 0;            // wall-clock seconds until the tool had ended and closed its output
    std::string dir;               // the temp directory (removed by the destructor)
    std::string outText, errText;  // everything written to stdout and stderr
    std::vector<std::string> out, err;  // the same, as lines

    int Count(const std::string& line) const;          // lines of stdout equal to line
    int CountErr(const std::string& line) const;       // lines of stderr equal to line
    int CountPrefix(const std::string& prefix) const;  // stdout lines starting with prefix
    bool Has(const std::string& line) const { return Count(line) > 0; }
    // The first group of the last stdout line that re matches whole; empty when none does.
    std::string LastMatch(const std::regex& re) const;
    // Removes the /tmp logs of every process id that printed a "File: " line, and
    // the parent's info log.
    void RemoveLogs() const;

    ToolResult() = default;
    ToolResult(ToolResult&&) = default;
    ~ToolResult();
};

// Runs the binary with opt and waits until the tool and every process it forked
// have closed their output (or the timeout struck). Any of its processes still
// alive then is killed.
ToolResult RunTool(const ToolOptions& opt);

// Shorthand: runs the script text with the given options and operands.
ToolResult RunScript(const std::string& script, std::vector<std::string> options = {},
                     std::vector<std::string> operands = {});

// The process ids of the living children of pid (from /proc), in the order the
// kernel lists them; empty when pid has none or is gone.
std::vector<pid_t> ChildPids(pid_t pid);

// The path of a file in tests/e2e/scripts.
std::string ScriptFile(const std::string& name);
