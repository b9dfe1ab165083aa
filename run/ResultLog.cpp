#include "run/ResultLog.h"

#include <filesystem>
#include <mutex>

#include "platform/WriteRule.h"

namespace j45x {

namespace {
// Workers finish on their own threads; each write completes before the next.
std::mutex& ResultLogMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

bool bWriteResultLog(const std::string& strProgramDir, int32_t iCode, const platform::ProtectedFiles& protect) {
    std::lock_guard<std::mutex> lock(ResultLogMutex());
    std::string path = (std::filesystem::path(strProgramDir) / kResultLogName).string();
    // The verdict replaces the file by a rename, which a read-only file would
    // not stop; the write rule honours the read-only mark.
    std::string why;
    return platform::WriteFileChecked(path, iCode == 0 ? "PASS" : "FAIL", protect, why);
}

}  // namespace j45x
