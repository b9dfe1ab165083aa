#include "run/ResultLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/Paths.h"
#include "platform/WriteRule.h"

namespace j45x {

namespace {

constexpr size_t kVerdictBytes = 4;

// Threads of one run may finish together; each write completes before the next.
std::mutex& ResultLogMutex() {
    static std::mutex m;
    return m;
}

std::string PathIn(const std::string& strProgramDir) {
    return (std::filesystem::path(strProgramDir) / kResultLogName).string();
}

// The verdict over the old one, for a file system with no room for the
// replacement: four bytes inside the file's first block need no new space.
// Only into a file that is Result.log alone: a regular file with one link,
// of the program's user. Another name of the same file (a hard link to the
// run record, a setting, a binary) would be cut to the verdict.
bool OverwriteInPlace(const std::string& path, const char* pszVerdict) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
              st.st_size >= off_t(kVerdictBytes);
    ok = ok && ::pwrite(fd, pszVerdict, kVerdictBytes, 0) == ssize_t(kVerdictBytes);
    ok = ok && (st.st_size == off_t(kVerdictBytes) || ::ftruncate(fd, off_t(kVerdictBytes)) == 0);
    ok = ok && ::fsync(fd) == 0;
    return (::close(fd) == 0) && ok;
}

}  // namespace

bool bWriteResultLog(const std::string& strProgramDir, int32_t iCode, const platform::ProtectedFiles& protect) {
    std::lock_guard<std::mutex> lock(ResultLogMutex());
    const char* verdict = iCode == 0 ? "PASS" : "FAIL";
    // The verdict replaces the file by a rename, which a read-only file would
    // not stop; the write rule honours the read-only mark and follows links.
    const platform::WriteDecision d =
        platform::DecideWrite(PathIn(strProgramDir), protect, platform::WriteOrigin::kProgram, platform::kKnownResultLog);
    if (!d.Allowed()) return false;
    if (platform::WriteFileAtomically(d.target, verdict)) return true;
    std::error_code ec;
    return std::filesystem::exists(d.target, ec) && OverwriteInPlace(d.target, verdict);
}

std::string ResultLogFailureText(const std::string& strProgramDir) {
    std::string why;
    struct statvfs vfs {};
    const std::string path = PathIn(strProgramDir);
    if (platform::IsOnReadOnlyFileSystem(strProgramDir))
        why = "the folder is on a read-only file system";
    else if (::access(strProgramDir.c_str(), W_OK) != 0)
        why = std::string("the folder cannot be written (") + std::strerror(errno) + ")";
    else if (::access(path.c_str(), F_OK) == 0 && !platform::IsReadWritableFile(path))
        why = "the file is read-only";
    else if (::statvfs(strProgramDir.c_str(), &vfs) == 0 && vfs.f_bavail == 0)
        why = "no space left on the file system";
    else
        why = "the write failed";
    return std::string("Cannot write ") + kResultLogName + " in " + strProgramDir + ": " + why;
}

}  // namespace j45x
