// fault_table: prints the table of which faults of the simulator's memory model each
// pattern finds, as the Markdown table the README shows. Run from the build tree:
// tests/fault_table.
#include <cstdio>

#include "support/FaultSim.h"

int main()
{
    const std::string text = FaultTableMarkdown(FaultTable());
    fputs(text.c_str(), stdout);
    return 0;
}
