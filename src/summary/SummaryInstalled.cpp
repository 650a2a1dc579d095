// InstalledMemoryJson: the memory the machine says is installed, as the run summary's
// host gives it beside MemTotal. Called by SummaryWrite (SummaryDocument.cpp).
#include <nlohmann/json.hpp>

#include "machine/Installed.h"
#include "summary/SummaryState.h"

using json = SummaryJson;

// One source's DIMMs with their sum, or null when it told nothing.
static json SourceJson(const InstalledSource& src)
{
    if (src.nDimms == 0)
        return nullptr;
    json dimms = json::array();
    for (int k = 0; k < src.nDimms; ++k) {
        const InstalledDimm& d = src.dimms[k];
        dimms.push_back({{"name", d.szName}, {"label", d.szLabel}, {"bytes", d.nBytes}});
    }
    return {{"bytes", src.nBytes}, {"dimms", dimms}};
}

SummaryJson InstalledMemoryJson()
{
    if (installedEdac.nDimms == 0 && installedDmi.nDimms == 0)
        return nullptr;
    return {{"edac", SourceJson(installedEdac)}, {"dmidecode", SourceJson(installedDmi)}};
}
