/*
 * Turns kernel data into address ranges: the bytes of the MCFG table into ECAM ranges, and the
 * text of /proc/iomem into the ranges that may be read as firmware memory. Contains then tells
 * whether an access lies within such ranges. Nothing is kept between calls, and malformed input is
 * skipped or gives no entries instead of raising an error.
 */
#include "pcihw/Firmware.h"

#include <cstring>
#include <sstream>

#include "base/ByteOrder.h"

namespace j45x::pcihw {

namespace {

constexpr size_t kMcfgFirstAllocation = 44;
constexpr size_t kMcfgAllocationSize = 16;
constexpr uint64_t kBiosAreaEnd = 0x100000;

struct IomemLine {
    int depth;  // leading blanks / 2
    PhysRange range;
    std::string name;
};

// A line such as "  fed00000-fed003ff : Reserved" gives depth 1. The addresses are hexadecimal
// without a prefix. On false, out may be partly filled.
bool ParseIomemLine(const std::string& line, IomemLine& out) {
    size_t indent = line.find_first_not_of(' ');
    size_t dash = line.find('-');
    size_t colon = line.find(" : ");
    if (indent == std::string::npos || dash == std::string::npos || colon == std::string::npos || dash > colon)
        return false;
    try {
        out.depth = static_cast<int>(indent / 2);
        out.range.qwFirst = std::stoull(line.substr(indent, dash - indent), nullptr, 16);
        out.range.qwLast = std::stoull(line.substr(dash + 1, colon - dash - 1), nullptr, 16);
    } catch (...) {
        return false;
    }
    out.name = line.substr(colon + 3);
    return true;
}

}  // namespace

std::vector<EcamRange> ParseMcfg(const std::vector<uint8_t>& table) {
    std::vector<EcamRange> out;
    if (table.size() < kMcfgFirstAllocation || std::memcmp(table.data(), "MCFG", 4) != 0) return out;
    // The smaller of the two sizes keeps the loop inside the vector when the header claims more
    // than was read. A length of 60 holds one structure (44 + 16).
    size_t length = std::min<size_t>(table.size(), LoadLe32(&table[4]));
    for (size_t at = kMcfgFirstAllocation; at + kMcfgAllocationSize <= length; at += kMcfgAllocationSize) {
        const uint8_t* p = &table[at];
        const uint64_t base = uint64_t(LoadLe32(p + 4)) << 32 | LoadLe32(p);
        out.push_back({base, LoadLe16(p + 8), p[10], p[11]});
    }
    return out;
}

std::vector<PhysRange> FirmwareRanges(const std::string& iomemText) {
    std::vector<PhysRange> out{{0, kBiosAreaEnd - 1}};
    std::istringstream in(iomemText);
    std::vector<IomemLine> lines;
    std::string text;
    IomemLine line;
    while (std::getline(in, text))
        if (ParseIomemLine(text, line)) lines.push_back(line);
    for (size_t i = 0; i < lines.size(); ++i) {
        const IomemLine& l = lines[i];
        if (l.depth != 0) continue;
        // Children follow their parent in the text, so a deeper next line is enough to show a
        // claim.
        bool claimed = i + 1 < lines.size() && lines[i + 1].depth > 0;
        if (l.name == "System RAM" || l.name == "ACPI Tables" || l.name == "ACPI Non-volatile Storage" ||
            (l.name == "Reserved" && !claimed))
            out.push_back(l.range);
    }
    return out;
}

bool Contains(const std::vector<PhysRange>& ranges, uint64_t qwFirst, uint64_t qwCount) {
    if (qwCount == 0) return false;
    // One range must hold the whole access; two adjoining ranges are not joined.
    for (const PhysRange& r : ranges)
        if (qwFirst >= r.qwFirst && qwFirst + qwCount - 1 <= r.qwLast) return true;
    return false;
}

}  // namespace j45x::pcihw
