// The end of a run that found bad memory: the block of lines that says what to exclude now
// and at the next boot, and with --retire the kernel asked to take each page out. Called by
// the parent once its children have ended (DriverMain, EndProcess, EndOnSignal).
#pragma once

// In the parent, once: when the run found bad memory, prints through LogPrintfLong each
// line of ExclusionLines (summary/Exclusion.h) after "Info: "; then, with --retire, either
//   "Info: Retire: not available: <why>"
// or one line per page to exclude,
//   "Info: Retire 0x%016llx: done" | "...: already poisoned" |
//   "...: not supported by this kernel (<ERRNO>: <reason>)" | "...: refused (<ERRNO>: <reason>)"
// and keeps the outcomes for the summary. Changes no exit status or verdict. Does nothing
// in a child.
void ExcludeBadMemory();
