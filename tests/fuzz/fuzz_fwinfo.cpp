// The firmware information report on any configuration table: no crash, and
// the report always has its 14 lines with fields of bounded length.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image/FirmwareInfo.h"
#include "image/ImageTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Shorter inputs are padded as erased flash; the reader itself refuses
    // short files before a table is ever parsed.
    uint8_t table[j45x::kImageTableBytes];
    std::memset(table, 0xFF, sizeof table);
    std::memcpy(table, data, std::min(size, sizeof table));
    j45x::FirmwareInfo info = j45x::ParseFirmwareInfo(table);
    info.strName = j45x::FirmwareName(std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64)));
    std::string report = j45x::FormatFirmwareInfo(info);
    // The name may hold any byte, line feeds included; the rest of the report
    // has its 13 line ends.
    if (std::count(report.begin(), report.end(), '\n') - std::count(info.strName.begin(), info.strName.end(), '\n') != 13)
        std::abort();
    if (report.compare(0, 15, "Firmware Name\t:") != 0) std::abort();
    if (report.size() > 400 + info.strName.size()) std::abort();
    return 0;
}
