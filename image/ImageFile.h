// Reading a firmware image whole for the readers of its configuration table:
// configured ROM generation and the firmware information report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace j45x {

// Reads the file that strPath names (resolved with the settings path rules
// against strBaseDir) into out. A file shorter than the 256-byte table or
// longer than the run's 128 KB buffer is not an image and is refused.
// 0; -5 cannot be opened or read; -8 no memory; -10 too short or too long.
// Every failure writes an error event naming pszFunction and the path;
// out is left empty then.
int32_t ReadImageFile(const std::string& strPath, const std::string& strBaseDir, const char* pszFunction,
                       std::vector<uint8_t>& out);

}  // namespace j45x
