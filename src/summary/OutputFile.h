// The run's output files (the summary, the metrics): the one check of a path the run may
// replace, made at start-up and again right before the write, and the write through a
// new temporary file and a rename. Called by the summary and the metrics.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// Why the run must not write the file szPath, into szWhy (nLen bytes), or false when it
// may: a symbolic link, anything but a regular file (a directory) or a file of another
// user is never replaced, and the path's directory must exist. Prints nothing.
bool OutputRefused(const char* szPath, char* szWhy, size_t nLen);

// Writes text to a new temporary file in szPath's directory (the hidden name
// ".<name>.XXXXXX": never a file that was there, never through a link, and without the
// name's ending, so a collector reading *.prom never reads it half written), with mode,
// syncs it and renames it over szPath, so a reader sees the old file or the whole new
// one. Returns 0, or -1 with errno set (the temporary file is then removed). Prints
// nothing.
int ReplaceOutputFile(const char* szPath, const std::string& text, mode_t mode);
