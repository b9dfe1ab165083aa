// "Result.log" in the program directory: the verdict a command-line run
// leaves for the calling script, exactly "PASS" or "FAIL" (four bytes).
//
// The rule both programs keep: "FAIL" is written first, before anything that
// can end the program, and "PASS" only once the whole run has ended with
// every controller passed and its run record written. A run whose verdict
// cannot be written is not a passing run.
#pragma once

#include <cstdint>
#include <string>

#include "image/KnownFiles.h"
#include "platform/WriteRule.h"

namespace j45x {

// Replaces the file's content with a verdict: "PASS" for code 0, "FAIL"
// otherwise. Writes from several threads never overlap, and the file holds a
// complete verdict even if the process dies while writing. Where the
// replacement cannot be made (a full file system) the four bytes are written
// over the old ones in place, so an old "PASS" never outlives a failure. A
// read-only Result.log is left alone and the call fails (false), as is one
// the write rule refuses (a link to one of the protected files).
bool bWriteResultLog(const std::string& strProgramDir, int32_t iCode, const platform::ProtectedFiles& protect = {});

// The message for a verdict that could not be written: "Cannot write
// Result.log in DIR" and why, as far as the folder tells.
std::string ResultLogFailureText(const std::string& strProgramDir);

}  // namespace j45x
