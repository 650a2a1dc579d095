// ScratchDir, SchemaProblems, ReadJson and RunWithSummary: a run of the tool and the
// summary it wrote, read back and validated.
#include "support/SummaryRun.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/Guards.h"

namespace fs = std::filesystem;

// RunWithSummary makes a ScratchDir, has the tool write its summary there, then parses and
// validates that file in two separate steps, so a document can parse and still have problems. The
// directory moves into the returned SummaryRun and lasts as long as that object does.
ScratchDir::ScratchDir(const std::string& base)
{
    std::string tmpl = base + "/pagestress-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
    // terminator.
    std::vector<char> sz(tmpl.begin(), tmpl.end());
    sz.push_back('\0');
    if (mkdtemp(sz.data()) != nullptr)
        path = sz.data();
}

ScratchDir::~ScratchDir()
{
    if (path.empty())
        return;
    std::error_code ec;
    fs::remove_all(path, ec);
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path(std::move(other.path))
{
    // The moved-from object must hold no path, or its destructor would delete the directory that
    // the new owner uses.
    other.path.clear();
}

std::string SchemaProblems(const std::string& path)
{
    const std::string validator =
        std::string(PAGESTRESS_SOURCE_DIR) + "/tests/support/validate_summary.py";
    const std::string schema = std::string(PAGESTRESS_SOURCE_DIR) + "/docs/summary.schema.json";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return "no pipe for the validator";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        execl("/usr/bin/python3", "python3", validator.c_str(), schema.c_str(), path.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // With this end open, the read loop would never reach end of file.
    close(fds[1]);
    std::string out;
    char buf[4096];
    // Reads everything before waitpid, because a validator blocked on a full pipe would never
    // exit.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (pid < 0)
        return "the validator did not start";
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return "the validator was lost";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    // This is the raw wait status: exit code 1 shows as 256.
    return "validator status " + std::to_string(status) + ": " + out;
}

nlohmann::json ReadJson(const std::string& path)
{
    // The false turns parse exceptions off, so empty or broken text gives a discarded value.
    return nlohmann::json::parse(ReadFile(path), nullptr, false);
}

SummaryRun RunWithSummary(ToolOptions opt, const std::string& base)
{
    ScratchDir dir(base);
    if (dir.path.empty()) // no run: status -1 and no summary
        return SummaryRun{std::move(dir), "", ToolResult(),
                          nlohmann::json(nlohmann::json::value_t::discarded),
                          "no directory under " + base};
    const std::string path = dir.path + "/run.json";
    opt.options.insert(opt.options.begin(), {"--summary", path});
    ToolResult result = RunTool(opt);
    // Braced members are initialised from left to right; moving dir first is fine because path is
    // a string of its own and the directory stays on disk.
    return SummaryRun{std::move(dir), path, std::move(result), ReadJson(path),
                      SchemaProblems(path)};
}
