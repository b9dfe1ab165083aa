// "Result.log" in the program directory: the verdict a command-line run
// leaves for the calling script, exactly "PASS" or "FAIL" (four bytes).
#pragma once

#include <cstdint>
#include <string>

#include "platform/WriteRule.h"

namespace j45x {

inline constexpr char kResultLogName[] = "Result.log";

// Replaces the file's content with the verdict of one controller: "PASS" for
// code 0, "FAIL" otherwise. Writes from several workers never overlap, and the
// file holds a complete verdict even if the process dies while writing. A
// read-only Result.log is left alone and the call fails silently (false), as
// is one the write rule refuses (a link to one of the protected files).
bool bWriteResultLog(const std::string& strProgramDir, int32_t iCode, const platform::ProtectedFiles& protect = {});

}  // namespace j45x
