// What the machine says is installed: the DIMM sizes of the kernel's EDAC tree and the
// memory devices of dmidecode, and the warning when the kernel sees less than that.
// Read by DriverMain (the EDAC tree at the start of the run, dmidecode once the children
// have ended); the run summary writes them out.
#pragma once

constexpr int kMaxInstalledDimms = 256; // DIMMs kept per source; more are not read
constexpr int kInstalledNameLen = 64;   // a DIMM's name or label, terminator included

// One DIMM (or rank, where the EDAC tree lists ranks) as a source tells it.
struct InstalledDimm {
    char szName[kInstalledNameLen];  // EDAC: "mc0/dimm3"; dmidecode: its Locator
    char szLabel[kInstalledNameLen]; // EDAC: its dimm_label; dmidecode: its Bank Locator
    long long nBytes;
};

// What one source tells: nothing (nDimms 0), or the DIMMs with a size above 0.
struct InstalledSource {
    int nDimms;        // DIMMs kept, 0 to kMaxInstalledDimms
    long long nBytes;  // their sizes added up
    InstalledDimm dimms[kMaxInstalledDimms];
};

// The two sources as DriverMain read them (nothing until then). Written only by the
// parent, while no worker child runs; read by the run summary at the run's end.
extern InstalledSource installedEdac;
extern InstalledSource installedDmi;

// Reads the size (MB) of every DIMM or rank under szRoot (the directory of mc0, mc1,
// ...: mcN/dimmM/size or mcN/rankM/size, numbered entries in numeric order) into pOut,
// with its dimm_label. A missing tree, or entries without a size above 0, tell nothing.
void ReadEdacInstalled(const char* szRoot, InstalledSource* pOut);

// Takes the memory devices of `dmidecode -t memory` output (szText) into pOut: each
// "Memory Device" record whose "Size:" is a number and a unit (bytes, kB, MB, GB, TB),
// with its Locator and Bank Locator; empty slots ("No Module Installed"), unknown sizes
// and every other record are passed over.
void ParseDmidecodeMemory(const char* szText, InstalledSource* pOut);

// Runs dmidecode -t memory (from /usr/sbin, /sbin or /usr/bin, with an argument vector,
// its standard input and error on /dev/null) and parses its output into pOut. Tells
// nothing when dmidecode is not installed, fails (no DMI tables, no rights) or is killed.
void ReadDmidecodeInstalled(InstalledSource* pOut);

// When the installed memory of src is more than its smallest DIMM above MemTotal
// (nMemTotalKB), prints
//   "Warning: <szSource> says <n> MB installed, <gap> MB more than MemTotal (<t> MB) and
//    more than one DIMM (<d> MB): memory the kernel does not see is memory no run tests.\n"
// and returns 1; otherwise prints nothing and returns 0 (also for a source that tells
// nothing, or an unknown MemTotal below 0).
int WarnInstalledGap(const InstalledSource& src, const char* szSource, long long nMemTotalKB);
