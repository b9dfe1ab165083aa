// The tool's one status convention: 32-bit signed codes, 0 for success, the
// shared negative failure codes below otherwise. Operations pass the codes of
// the operations they call on unchanged.
#pragma once

#include <cstdint>

namespace j45x {

inline constexpr int32_t ERR_SUCCESS = 0;
inline constexpr int32_t ERR_IO = -1;
inline constexpr int32_t ERR_FW_VERSION_UNMATCH = -2;
inline constexpr int32_t ERR_DATA_NOT_MATCH = -3;
inline constexpr int32_t ERR_ENTITY_NOT_FOUND = -4;
inline constexpr int32_t ERR_FILE_NOT_FOUND = -5;
inline constexpr int32_t ERR_COMPARE = -6;  // has no text of its own
inline constexpr int32_t ERR_NO_MEMORY = -8;
inline constexpr int32_t ERR_TIMEOUT = -9;
inline constexpr int32_t ERR_INVALID_PARAMETER = -10;

// The fixed text of a code; "Unknown error" for every code without one.
const char* strErrorText(int32_t iCode);
// What the code means in the operator's words ("Flash content differs from
// the image"); the fixed text for a code without such words.
const char* OperatorErrorText(int32_t iCode);

// Process exit status of a code: its low 8 bits (-1 -> 255, -4 -> 252, -10 -> 246).
inline int ExitStatusOf(int32_t iCode) { return static_cast<int>(static_cast<uint32_t>(iCode) & 0xFFu); }

}  // namespace j45x
