// CaptureStdout and line helpers for tests.
#include "support/Capture.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "support/Guards.h"

// Swaps descriptor 1 itself, not just the stdio stream, so direct writes and output of child
// processes are caught too; the line helpers then split and count the text.
std::string CaptureStdoutText(const std::function<void()>& fn)
{
    char szPath[] = "/tmp/pagestress-capture-XXXXXX";
    const int fd = mkstemp(szPath);
    if (fd < 0)
        return "<capture failed>";
    // Text buffered before the call would otherwise land in the temp file.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    fn();
    // Must precede the switch back, or what fn left buffered would reach the real stdout.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fd);
    std::string text = ReadFile(szPath);
    unlink(szPath);
    return text;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type from = 0;
    // "a\n\nb\n" gives "a", "" and "b": the final newline adds no empty line, and empty text gives
    // none.
    while (from < text.size()) {
        const auto nl = text.find('\n', from);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(from));
            break;
        }
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return lines;
}

std::vector<std::string> CaptureStdout(const std::function<void()>& fn)
{
    return SplitLines(CaptureStdoutText(fn));
}

int CountLine(const std::vector<std::string>& lines, const std::string& line)
{
    int n = 0;
    for (const auto& l : lines)
        n += l == line ? 1 : 0;
    return n;
}
