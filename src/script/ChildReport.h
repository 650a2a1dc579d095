// How each failed child ended: PrintFailedChildren prints one line per failed child of
// the table of forked children (Children.h), ReadOomKills reads the memory cgroup's
// OOM-kill count for it. Called by DoSpawn, NoteChildEnd and DriverMain, in the parent.
#pragma once

// OOM kills the kernel recorded in this process's memory cgroup: "oom_kill" of
// memory.events (cgroup v2, under /sys/fs/cgroup or /sys/fs/cgroup/unified) or of
// memory.oom_control (cgroup v1 memory controller, under /sys/fs/cgroup/memory), as
// /proc/self/cgroup names the cgroup. -1 when no such count can be read. Children
// share the parent's cgroup, so a rise while a child ran is the kernel killing for
// memory in that cgroup. Prints nothing.
long long ReadOomKills();

// Prints, in the order of forking, one line per failed child of the table:
//   "Error: Child <i> (pid <pid>, cycle <c>): exit status <s>, command <KEYWORD>\n"
//   "Error: Child <i> (pid <pid>, cycle <c>): signal <SIGNAME>, command <KEYWORD>\n"
// with "command unknown" when the child ran no command then (or none is known), and
// for SIGKILL when the OOM-kill count rose between the fork and the end
//   "Error: Child <i> (pid <pid>, cycle <c>): signal SIGKILL, command <KEYWORD>,
//    the out-of-memory killer is the likely cause (its memory cgroup recorded an OOM kill)\n"
// (one line); a child that set aside pages after uncorrectable errors (Children.h) gets
// ", uncorrectable memory, <n> pages" at the end of its exit-status or signal line.
// Children that have not been reaped, ended with 0 or by UNSPAWN are passed
// over.
void PrintFailedChildren();
