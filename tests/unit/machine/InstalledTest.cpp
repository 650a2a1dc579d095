// What the machine says is installed: dmidecode's memory devices from output in its own
// format, the DIMM sizes of an EDAC tree, and the warning when MemTotal falls short of
// them by more than a DIMM.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "machine/Installed.h"
#include "support/Capture.h"
#include "support/Guards.h"

namespace fs = std::filesystem;

namespace {

constexpr long long kGiB = 1024LL * 1024 * 1024;
constexpr long long kMiB = 1024LL * 1024;

struct Dimm {
    std::string name;
    std::string label;
    long long nBytes;
    bool operator==(const Dimm&) const = default;
};

std::vector<Dimm> DimmsOf(const InstalledSource& src)
{
    std::vector<Dimm> dimms;
    for (int k = 0; k < src.nDimms; ++k)
        dimms.push_back({src.dimms[k].szName, src.dimms[k].szLabel, src.dimms[k].nBytes});
    return dimms;
}

void PrintTo(const Dimm& d, std::ostream* os)
{
    *os << "{" << d.name << ", " << d.label << ", " << d.nBytes << "}";
}

// A two-socket server as dmidecode 3.4 prints it: the array, two filled slots, an empty
// one, one in the older MB form; the sizes of the newer fields are not the device's.
const char* const kServer = R"(# dmidecode 3.4
Getting SMBIOS data from sysfs.
SMBIOS 3.3.0 present.

Handle 0x1000, DMI type 16, 23 bytes
Physical Memory Array
	Location: System Board Or Motherboard
	Use: System Memory
	Error Correction Type: Multi-bit ECC
	Maximum Capacity: 2 TB
	Error Information Handle: Not Provided
	Number Of Devices: 4

Handle 0x1100, DMI type 17, 92 bytes
Memory Device
	Array Handle: 0x1000
	Error Information Handle: Not Provided
	Total Width: 72 bits
	Data Width: 64 bits
	Size: 32 GB
	Form Factor: DIMM
	Set: None
	Locator: CPU1_DIMM_A1
	Bank Locator: P0_Node0_Channel0_Dimm0
	Type: DDR4
	Type Detail: Synchronous Registered (Buffered)
	Speed: 3200 MT/s
	Manufacturer: Samsung
	Serial Number: 0123ABCD
	Asset Tag: CPU1_DIMM_A1_AssetTag
	Part Number: M393A4K40DB3-CWE    
	Rank: 2
	Configured Memory Speed: 3200 MT/s
	Minimum Voltage: 1.2 V
	Maximum Voltage: 1.2 V
	Configured Voltage: 1.2 V
	Memory Technology: DRAM
	Memory Operating Mode Capability: Volatile memory
	Firmware Version: Not Specified
	Module Manufacturer ID: Bank 1, Hex 0xCE
	Module Product ID: Unknown
	Memory Subsystem Controller Manufacturer ID: Unknown
	Memory Subsystem Controller Product ID: Unknown
	Non-Volatile Size: None
	Volatile Size: 32 GB
	Cache Size: None
	Logical Size: None

Handle 0x1101, DMI type 17, 92 bytes
Memory Device
	Array Handle: 0x1000
	Error Information Handle: Not Provided
	Total Width: Unknown
	Data Width: Unknown
	Size: No Module Installed
	Form Factor: DIMM
	Set: None
	Locator: CPU1_DIMM_B1
	Bank Locator: P0_Node0_Channel1_Dimm0
	Type: Unknown
	Type Detail: Unknown

Handle 0x1102, DMI type 17, 92 bytes
Memory Device
	Array Handle: 0x1000
	Error Information Handle: Not Provided
	Size: 16384 MB
	Form Factor: DIMM
	Locator: CPU2: DIMM A1
	Bank Locator: NODE 1
	Volatile Size: 16 GB

Handle 0x1103, DMI type 17, 92 bytes
Memory Device
	Array Handle: 0x1000
	Size: 32 GB
	Locator: CPU2_DIMM_B1
	Bank Locator: P1_Node1_Channel1_Dimm0
)";

// A virtual machine's one device (QEMU's tables), ending without a blank line.
const char* const kVirtual = R"(# dmidecode 3.4
Getting SMBIOS data from sysfs.
SMBIOS 2.8 present.

Handle 0x1000, DMI type 16, 23 bytes
Physical Memory Array
	Location: Other
	Use: System Memory
	Error Correction Type: Multi-bit ECC
	Maximum Capacity: 24 GB
	Error Information Handle: Not Provided
	Number Of Devices: 1

Handle 0x1100, DMI type 17, 40 bytes
Memory Device
	Array Handle: 0x1000
	Error Information Handle: Not Provided
	Total Width: Unknown
	Data Width: Unknown
	Size: 24 GB
	Form Factor: DIMM
	Set: None
	Locator: DIMM 0
	Bank Locator: Not Specified
	Type: RAM
	Type Detail: Other)";

TEST(InstalledTest, DmidecodeDevicesWithTheirSizes)
{
    struct Case {
        const char* szWhat;
        const char* szText;
        std::vector<Dimm> dimms;
    };
    const Case kCases[] = {
        {"server",
         kServer,
         {{"CPU1_DIMM_A1", "P0_Node0_Channel0_Dimm0", 32 * kGiB},
          {"CPU2: DIMM A1", "NODE 1", 16384 * kMiB},
          {"CPU2_DIMM_B1", "P1_Node1_Channel1_Dimm0", 32 * kGiB}}},
        {"virtual machine", kVirtual, {{"DIMM 0", "Not Specified", 24 * kGiB}}},
        {"no tables", "# dmidecode 3.4\n# No SMBIOS nor DMI entry point found, sorry.\n", {}},
        {"unknown size, odd units",
         "Handle 0x0011, DMI type 17, 40 bytes\nMemory Device\n\tSize: Unknown\n\tLocator: "
         "A\n\nHandle 0x0012, DMI type 17, 40 bytes\nMemory Device\n\tSize: 1 TB\n\tLocator: "
         "B\n\nHandle 0x0013, DMI type 17, 40 bytes\nMemory Device\n\tSize: 512 kB\n\tLocator: "
         "C\n\nHandle 0x0014, DMI type 17, 40 bytes\nMemory Device\n\tSize: 8 GiB\n\t"
         "Locator: D\n\nHandle 0x0015, DMI type 19, 31 bytes\nMemory Array Mapped Address\n\t"
         "Range Size: 64 GB\n\tSize: 64 GB\n",
         {{"B", "", 1024 * kGiB}, {"C", "", 512 * 1024}}},
        {"empty", "", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        auto pSrc = std::make_unique<InstalledSource>();
        pSrc->nDimms = 7; // whatever was there before is replaced
        ParseDmidecodeMemory(c.szText, pSrc.get());
        EXPECT_EQ(DimmsOf(*pSrc), c.dimms);
        long long nSum = 0;
        for (const auto& d : c.dimms)
            nSum += d.nBytes;
        EXPECT_EQ(pSrc->nBytes, nSum);
    }
}

// A fake EDAC tree: DIMM and rank sizes in MB with their labels, in numeric order
// (dimm2 before dimm10); an empty slot (size 0), an entry without a size and entries
// that are no DIMM tell nothing.
TEST(InstalledTest, EdacDimmSizes)
{
    char szTemplate[] = "/tmp/pagestress-installed-XXXXXX";
    ASSERT_NE(mkdtemp(szTemplate), nullptr);
    const std::string root = szTemplate;
    struct File {
        const char* szPath;
        const char* szText;
    };
    const File kFiles[] = {
        {"mc0/dimm10/size", "16384\n"}, {"mc0/dimm10/dimm_label", "CPU_SrcID#0_Chan#1_DIMM#0\n"},
        {"mc0/dimm2/size", "16384\n"},  {"mc0/dimm2/dimm_label", "CPU_SrcID#0_Chan#0_DIMM#0\n"},
        {"mc0/dimm3/size", "0\n"},      {"mc0/dimm4/dimm_label", "no size\n"},
        {"mc0/csrow0/size_mb", "8192\n"}, {"mc1/rank0/size", "8192\n"},
        {"mcx/dimm0/size", "4096\n"},   {"mc2/ce_count", "0\n"},
    };
    for (const auto& f : kFiles) {
        const fs::path path = fs::path(root) / f.szPath;
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(WriteFile(path.string(), f.szText));
    }
    auto pSrc = std::make_unique<InstalledSource>();
    ReadEdacInstalled(root.c_str(), pSrc.get());
    EXPECT_EQ(DimmsOf(*pSrc), (std::vector<Dimm>{
                                  {"mc0/dimm2", "CPU_SrcID#0_Chan#0_DIMM#0", 16384 * kMiB},
                                  {"mc0/dimm10", "CPU_SrcID#0_Chan#1_DIMM#0", 16384 * kMiB},
                                  {"mc1/rank0", "", 8192 * kMiB}}));
    EXPECT_EQ(pSrc->nBytes, 40960 * kMiB);
    fs::remove_all(root);
    ReadEdacInstalled(root.c_str(), pSrc.get()); // no tree at all
    EXPECT_EQ(pSrc->nDimms, 0);
    EXPECT_EQ(pSrc->nBytes, 0);
}

// The warning comes when the installed memory passes MemTotal by more than its smallest
// DIMM, a DIMM the kernel does not see; the memory the kernel keeps for itself does not.
TEST(InstalledTest, GapOfMoreThanADimmIsAWarning)
{
    struct Case {
        std::vector<long long> nDimmMB;
        long long nMemTotalKB;
        std::string szLine; // "" for none
    };
    const Case kCases[] = {
        {{8192, 8192, 8192, 8192}, (32768 - 600) * 1024LL, ""},
        {{8192, 8192, 8192, 8192}, (24576 - 300) * 1024LL,
         "Warning: EDAC says 32768 MB of memory is installed, 8492 MB more than MemTotal "
         "(24276 MB) and more than one DIMM (8192 MB): memory the kernel does not see is memory "
         "no run tests."},
        {{8192, 8192, 8192, 8192}, 24576 * 1024LL, ""}, // exactly one DIMM short: not more
        {{16384, 16384, 4096}, (32768 - 200) * 1024LL,
         "Warning: EDAC says 36864 MB of memory is installed, 4296 MB more than MemTotal "
         "(32568 MB) and more than one DIMM (4096 MB): memory the kernel does not see is memory "
         "no run tests."},
        {{}, 1024, ""},
        {{8192, 8192}, -1, ""}, // MemTotal unknown
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szLine);
        auto pSrc = std::make_unique<InstalledSource>();
        for (long long nMB : c.nDimmMB) {
            pSrc->dimms[pSrc->nDimms++].nBytes = nMB * kMiB;
            pSrc->nBytes += nMB * kMiB;
        }
        int nResult = -1;
        const auto lines =
            CaptureStdout([&] { nResult = WarnInstalledGap(*pSrc, "EDAC", c.nMemTotalKB); });
        EXPECT_EQ(lines, c.szLine.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{c.szLine});
        EXPECT_EQ(nResult, c.szLine.empty() ? 0 : 1);
    }
}

} // namespace
