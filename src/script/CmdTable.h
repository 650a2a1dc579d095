// ReadCmds: reads the script file into the command table of ScriptState.h.
// Called by DriverMain at the start of every global cycle.
#pragma once

// Fills the command table from the file at szFile (white-space separated tokens in
// pairs, keyword then parameter; a '#' where a keyword would start begins a comment
// to the end of its line). Returns 0, or -1 after "Error: Can't open cmd file
// %s. %s.\n" or "Error: Too many commands. Max is %d\n".
int ReadCmds(const char* szFile);
