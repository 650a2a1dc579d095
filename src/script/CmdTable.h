// ReadCmds: reads the script file into the command table of ScriptState.h.
// Called by DriverMain at the start of every global cycle.
#pragma once

// Fills the command table from the file at szFile (white-space separated tokens in
// pairs, keyword then parameter; a '#' where a keyword would start begins a comment
// to the end of its line). The parameter of a command whose parameter is a size in KB
// (CommandFacts' fSizeKB) may be a share of nAvailableAtStartKB, a decimal number from 0
// to 100 and a '%' ("40%", "12.5%"): its number is that many KB, truncated, and
// fCmdShares is set; other parameters read as atoi does. Returns 0, or -1 after "Error:
// Can't open cmd file %s. %s.\n", "Error: Too many commands. Max is %d\n", or the line
// "Error: <keyword> <parameter>: a size in % is ..." (or "... needs MemAvailable ...")
// for a share that is not one, or when the memory available at start is not known.
int ReadCmds(const char* szFile);
