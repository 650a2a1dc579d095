// A fault simulator: a small memory model with one injectable fault, on which the write
// and check pairs and MARCH run, and the table of which faults each of them finds.
// Used by tests/unit/pool/FaultSimTest.cpp and by the fault_table program, which prints
// the table the README shows.
#pragma once

#include <string>
#include <vector>

// The kinds of fault of the model, one column of the table each (None: a good model).
enum class FaultKind {
    None,
    StuckAt,
    Transition,
    CouplingInversion,
    CouplingIdempotent,
    Alias,
    NoAccess
};

struct FaultColumn {
    FaultKind kind;
    const char* szName;
};
extern const std::vector<FaultColumn> kFaultColumns;

// One fault of the model. Cells are bits of 64-bit words; a word index is its place in
// the model's memory, pages one after another.
struct Fault {
    FaultKind kind;
    long long iWord = 0;    // the faulty cell's word (the victim's, the aliased address)
    int nBit = 0;           // and its bit
    int nValue = 0;         // stuck-at value; transition: 1 = cannot rise, 0 = cannot fall;
                            // coupling: the victim's forced value (idempotent)
    long long iAggWord = 0; // coupling: the aggressor's word; alias: the cell reached
    int nAggBit = 0;
    int fAggRise = 1; // coupling: the aggressor's rise (1) or fall (0) acts
    std::string Describe() const;
};

// Every fault of one kind at the positions the table uses.
std::vector<Fault> FaultsOf(FaultKind kind);

// The patterns, one row each: the five write and check pairs, WRITEADDR/VERIFYADDR and
// MARCH.
extern const std::vector<std::string> kFaultRows;

// Runs pattern szRow on the model with fault f; true when the pattern reports bad memory.
// The write and check pairs run the real WriteThread and checkers on pages whose content
// the model gives back; MARCH runs kMarchCMinus word by word on the model. Needs a
// process of its own state: it sets the pool's globals and restores nothing.
bool FaultFound(const std::string& szRow, const Fault& f);

// found / total per row and column.
struct FaultCell {
    int nFound = 0;
    int nTotal = 0;
};
std::vector<std::vector<FaultCell>> FaultTable();

// The table as Markdown: rows patterns, columns fault kinds, cells "found", "missed" or
// "found in part (n/m)".
std::string FaultTableMarkdown(const std::vector<std::vector<FaultCell>>& table);
