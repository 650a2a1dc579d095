// Captures what a piece of library code prints on standard output.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Flushes stdout, points fd 1 at a temp file while fn runs, flushes again, puts fd 1
// back and returns the captured text.
std::string CaptureStdoutText(const std::function<void()>& fn);

// The same, split into lines without their newlines (a last line without a newline
// is kept).
std::vector<std::string> CaptureStdout(const std::function<void()>& fn);

// Splits text into lines without their newlines.
std::vector<std::string> SplitLines(const std::string& text);

// How many lines are exactly equal to line.
int CountLine(const std::vector<std::string>& lines, const std::string& line);
