// Reading a firmware image whole for the readers of its configuration table:
// configured ROM generation and the firmware information report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hw/Utility.h"

namespace j45x {

// Reads the file that strPath names (resolved with the settings path rules
// against strBaseDir) into out. A file shorter than the 256-byte table or
// longer than the run's 128 KB buffer is not an image and is refused.
// 0; -5 cannot be opened or read; -8 no memory; -10 too short or too long.
// Every failure writes an error event naming pszFunction and the path;
// out is left empty then.
// The steps both image readers share (this one and CUtility::bOpenFWBinFile):
// the file at strPath (already resolved) read whole through the platform
// reader, refused above dwLimit bytes, each failure an error event naming the
// function, its line and strShownPath. 0, -5, -8 or -10; out empty on failure.
struct ImageReadLines {
    const char* pszFunction;
    int iOpen, iTooLarge, iMemory, iRead;
};
int32_t iLoadImageBytes(const std::string& strPath, const std::string& strShownPath, uint32_t dwLimit,
                        const ImageReadLines& lines, std::vector<uint8_t>& out);

// dwLimit: the longest file accepted (a configured ROM may carry its table
// before a whole 128 KB base: kConfigRomLimit).
int32_t iReadImageFile(const std::string& strPath, const std::string& strBaseDir, const char* pszFunction,
                       std::vector<uint8_t>& out, uint32_t dwLimit = kImageBufferSize);

// The longest configured ROM generation writes: a table before a whole base.
inline constexpr uint32_t kConfigRomLimit = kImageBufferSize + kImageTableBytes;

}  // namespace j45x
