// The settings reader on any text. Beyond "no crash, no sanitizer report":
// every text field stays terminated within 254 characters, and the file
// written from what was read reads back into the same record, 41 lines and
// nothing unrecognised.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "settings/Ini.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

void CheckTexts(const j45x::CIni& ini) {
    for (const j45x::IniLine& line : j45x::IniFileLines()) {
        if (line.pText == nullptr) continue;
        const char(&field)[j45x::kIniTextField] = ini.*(line.pText);
        Require(strnlen(field, j45x::kIniTextField) <= j45x::kIniTextMax);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    j45x::CIni ini;
    j45x::IniParseResult first = j45x::ParseIniText(text, ini);
    Require(first.iCountedLines >= 0 && static_cast<size_t>(first.iCountedLines) <= size);
    Require(first.bUnrecognised == !first.strErrors.empty());
    CheckTexts(ini);

    std::string written = j45x::ComposeIniText(ini);
    j45x::CIni back;
    j45x::IniParseResult second = j45x::ParseIniText(written, back);
    Require(second.iCountedLines == j45x::kIniFileLines);
    Require(!second.bUnrecognised);
    Require(back == ini);
    return 0;
}
