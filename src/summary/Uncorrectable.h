// The record lines of the pages set aside after uncorrectable memory errors, printed
// outside the SIGBUS handler from the records it left (pool/SetAside.h), and their place
// in the run record. Called by the workers and checkers after their loops, by the
// interpreter around every command, and at every end of a child.
#pragma once

// Prints one line per record the handler left, through LogPrintfLong:
//   "Error: <pid>: <Command> uncorrectable page <i> offset <byte> virtual 0x%016llx
//    physical <0x%016llx|unknown> backing <anonymous|path:byte> signal SIGBUS
//    code <BUS_MCEERR_AR|BUS_MCEERR_AO|BUS_ADRERR|number> lsb <n>" (one line)
// where <Command> is the worker or checker that met the fault, or szUser when none did
// (a signal that came between commands). Each counts as bad memory found (the verdict)
// and goes into the run summary. Returns the number of lines printed.
long long ReportSetAside(const char* szUser);

// The exit status of a child that ends with nStatus: kUncorrectableStatus instead of 0
// or the UNSPAWN status once it has set aside a page; any other status stays.
int SetAsideStatus(int nStatus);
