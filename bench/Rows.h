// The groups of rows of the benchmark. Each runs in its own child process (RunGroup),
// sets the process up the way the tool's child is set up after its fork, calls the
// tool's functions as the interpreter does, times the bare loop of Bare.h next to
// them (for the logs rows: the same command with the logs off), and emits its rows.
// Called by Main.cpp.
#pragma once

constexpr long long kPoolKB = 1048576; // 1 GiB: 262,144 pages of 4 KB
constexpr double kGB = 1e9;            // the table's GB are 10^9 bytes

// The state DoSpawn leaves in a new child: a process that does memory work, with a
// fixed seed so that the tool and the bare generator draw the same values.
void BecomeChild();
constexpr unsigned int kBenchSeed = 20261215;

void GroupMemSize();       // MEMSIZE growth against one mmap per page
void GroupWrite();         // the five writers and the five checkers on one pool
void GroupTouch();         // SEQTOUCH and WSTOUCH
void GroupRandom();        // the generator filling a page
void GroupLogs();          // -r -t on against off for the counted commands, in-process
void GroupWholeRuns();     // -r -t 1 -x 1 against none, per command of whole runs
void GroupWholeCommands(); // WRITEFF, VERIFYFF and VERIFYINCR in whole runs of the binary
void GroupPeer();          // a write-then-verify job against stress-ng (information)
void GroupPagesize();      // PAGESIZE against one mremap per page
void GroupPatterns();      // WRITEADDR, VERIFYADDR and MARCH against their bare loops
void GroupLargePages();    // MEMSIZE -L of 16 GiB against 256 MiB, per page
