#include "run/ResultLog.h"

#include <filesystem>
#include <mutex>

#include "platform/Paths.h"

namespace j45x {

namespace {
// Workers finish on their own threads; each write completes before the next.
std::mutex& ResultLogMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

bool bWriteResultLog(const std::string& strProgramDir, int32_t iCode) {
    std::lock_guard<std::mutex> lock(ResultLogMutex());
    std::string path = (std::filesystem::path(strProgramDir) / kResultLogName).string();
    std::error_code ec;
    // The verdict replaces the file by a rename, which a read-only file would
    // not stop; honour the read-only mark explicitly.
    if (std::filesystem::exists(path, ec) && !platform::IsReadWritableFile(path)) return false;
    return platform::WriteFileAtomically(path, iCode == 0 ? "PASS" : "FAIL");
}

}  // namespace j45x
