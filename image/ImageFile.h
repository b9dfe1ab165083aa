// Reading a firmware image whole: the steps every image reader shares, and
// the reader of configured ROM generation and the firmware information report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/ImageTable.h"

namespace j45x {

// The trace points of one image reader's error events.
struct ImageReadPoints {
    const char* function;
    int open, tooLarge, memory, read;
};

// The steps every image reader shares (ReadImageFile and
// CUtility::bOpenFWBinFile): the file at path (already resolved) read whole
// through the platform reader, so only a regular file is read; a file longer
// than limit is refused before any of it is read. Each failure writes an
// error event at its point naming shownPath. 0; -5 cannot be opened or read
// (also a folder, FIFO or device); -8 no memory; -10 too long. out is empty
// on failure.
int32_t LoadImageBytes(const std::string& path, const std::string& shownPath, uint32_t limit,
                       const ImageReadPoints& points, std::vector<uint8_t>& out);

// Why a settings or image file that resolved names cannot be used, as the
// operator reads it (shown names it): a folder, FIFO or device named as
// such, a read-only folder as such, else missing.
std::string FileRefusalText(const std::string& shown, const std::string& resolved);

// The longest configured ROM generation writes: a table before a whole 128 KB base.
inline constexpr uint32_t kConfigRomLimit = kImageBufferSize + kImageTableBytes;

// Reads the file that strPath names (resolved with the settings path rules
// against strBaseDir) into out. A file shorter than the 256-byte table or
// longer than limit (by default the run's 128 KB buffer) is not an image and
// is refused. 0; -5 cannot be opened or read; -8 no memory; -10 too short or
// too long. Every failure writes an error event naming pszFunction and the
// path; out is left empty then.
int32_t ReadImageFile(const std::string& strPath, const std::string& strBaseDir, const char* pszFunction,
                      std::vector<uint8_t>& out, uint32_t limit = kImageBufferSize);
// The same on a path taken as it is (already resolved, or given on a command
// line); shownPath names it in the error events.
int32_t ReadImageFileAt(const std::string& path, const std::string& shownPath, const char* pszFunction,
                        std::vector<uint8_t>& out, uint32_t limit = kImageBufferSize);

}  // namespace j45x
