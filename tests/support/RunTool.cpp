// RunTool: runs the pagestress binary through pipes under a timeout.
#include "support/RunTool.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/Capture.h"
#include "support/Guards.h"

namespace fs = std::filesystem;

// RunTool starts the binary in a process group and temp directory of its own, collects both output
// streams until they close or time runs out, then reaps the tool and kills what is left of the
// group. The ToolResult methods search the lines split from that output. The result owns the temp
// directory, so files in it must be read before the result is destroyed.
int ToolResult::Count(const std::string& line) const { return CountLine(out, line); }
int ToolResult::CountErr(const std::string& line) const { return CountLine(err, line); }

int ToolResult::CountPrefix(const std::string& prefix) const
{
    int n = 0;
    for (const auto& l : out)
        n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// Each match overwrites the one before, so the last wins. The pattern must cover the whole line
// and have a group, whose text is what comes back.
std::string ToolResult::LastMatch(const std::regex& re) const
{
    std::string found;
    std::smatch m;
    for (const auto& l : out) {
        if (std::regex_match(l, m, re))
            found = m[1].str();
    }
    return found;
}

void ToolResult::RemoveLogs() const
{
    // Only names of this exact shape are unlinked, such as "File: /tmp/812.rate_log.out"; other
    // paths that the tool prints are left alone.
    static const std::regex kFile(R"(File: (/tmp/[0-9]+\.[a-z_]+\.out))");
    std::smatch m;
    for (const auto& l : out)
        if (std::regex_match(l, m, kFile))
            unlink(m[1].str().c_str());
    if (pid > 0)
        unlink(("/tmp/" + std::to_string(pid) + ".long_info.out").c_str());
}

ToolResult::~ToolResult()
{
    if (!dir.empty()) {
        // The error_code overload reports a failed removal here instead of throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
}

std::vector<pid_t> ChildPids(pid_t pid)
{
    const std::string p = std::to_string(pid);
    std::vector<pid_t> pids;
    std::istringstream in(ReadFile("/proc/" + p + "/task/" + p + "/children"));
    for (pid_t child; in >> child;)
        pids.push_back(child);
    return pids;
}

std::string ScriptFile(const std::string& name) { return std::string(PAGESTRESS_E2E_SCRIPTS) + "/" + name; }

static void ReadInto(int fd, std::string& text, bool& open)
{
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    // End of file or a real error closes the stream for the caller. EINTR and EAGAIN leave it
    // open, so the caller's loop tries again.
    if (n > 0)
        text.append(buf, static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        open = false;
}

ToolResult RunTool(const ToolOptions& opt)
{
    ToolResult res;
    char szDir[] = "/tmp/pagestress-e2e-XXXXXX";
    if (mkdtemp(szDir) == nullptr)
        return res;
    res.dir = szDir;

    // The prefix comes first because its first word is then the program that execvp starts, with
    // the binary as one of its arguments.
    std::vector<std::string> argv = opt.prefix;
    argv.push_back(PAGESTRESS_BIN);
    argv.insert(argv.end(), opt.options.begin(), opt.options.end());
    if (!opt.noScript) {
        std::string path = opt.scriptPath;
        if (path.empty()) {
            path = res.dir + "/script.txt";
            WriteFile(path, opt.script);
        }
        argv.push_back(path);
    }
    argv.insert(argv.end(), opt.operands.begin(), opt.operands.end());

    int outPipe[2], errPipe[2];
    // O_CLOEXEC keeps the pipe ends themselves out of the new program; the copies that dup2 makes
    // on stdout and stderr stay open across exec.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        return res;
    // Empties the stdio buffers before the fork, so the child holds no copy of pending test
    // output.
    fflush(nullptr);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        if (chdir(szDir) != 0)
            _exit(126);
        // Runs after the redirection and chdir, so whatever it prints lands in the captured output
        // and relative paths start in the temp directory.
        if (opt.childSetup)
            opt.childSetup();
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    setpgid(pid, pid);  // also here, so the group exists before we may signal it
    res.pid = pid;
    // While the parent held a write end, the reads below would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);

    std::thread watcher;
    if (opt.whileRunning)
        watcher = std::thread([&opt, pid] { opt.whileRunning(pid); });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeoutSeconds);
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            res.timedOut = true;
            kill(-pid, SIGKILL);
            break;
        }
        // poll ignores a negative descriptor, so a stream that has closed no longer wakes the loop
        // while the other is still open.
        pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
        // Waits for the time left but no more than 200 ms: 1500 ms left gives 200, and 90 gives
        // 90.
        const int n = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 200)));
        if (n <= 0)
            continue;
        // A hangup may come without POLLIN, and only the read that then returns 0 clears outOpen.
        if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            ReadInto(outPipe[0], res.outText, outOpen);
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            ReadInto(errPipe[0], res.errText, errOpen);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    kill(-pid, SIGKILL);  // nothing of the run may outlive the test
    if (res.timedOut) {   // read what the killed group had written
        bool o = true, e = true;
        // Non-blocking reads keep one call from hanging if a writer still has the pipe open.
        fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
        fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
        while (o)
            ReadInto(outPipe[0], res.outText, o);
        while (e)
            ReadInto(errPipe[0], res.errText, e);
    }
    close(outPipe[0]);
    close(errPipe[0]);
    // The watcher uses opt by reference, so it must end before this function returns; a
    // whileRunning callback that never returns would hang the test here.
    if (watcher.joinable())
        watcher.join();
    // A tool killed by SIGKILL, signal 9, gives 137.
    res.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    res.out = SplitLines(res.outText);
    res.err = SplitLines(res.errText);
    return res;
}

ToolResult RunScript(const std::string& script, std::vector<std::string> options,
                     std::vector<std::string> operands)
{
    ToolOptions opt;
    opt.script = script;
    opt.options = std::move(options);
    opt.operands = std::move(operands);
    return RunTool(opt);
}
