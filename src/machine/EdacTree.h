// The entries of the kernel's EDAC tree (/sys/devices/system/edac/mc): its memory
// controllers mc<n>, their DIMMs dimm<n> (rank<n> on older kernels) and chip-select rows
// csrow<n>. Filters for scandir, shared by what reads the DIMM sizes and the error counts.
#pragma once

#include <dirent.h>

// Whether szName is szPrefix followed by one or more digits.
bool IsEdacNumbered(const char* szName, const char* szPrefix);

// scandir filters: 1 for an entry mc<n>, dimm<n> or rank<n>, csrow<n>; 0 otherwise.
int IsEdacController(const dirent* e);
int IsEdacDimm(const dirent* e);
int IsEdacRow(const dirent* e);
