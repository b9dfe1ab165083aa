#include "platform/StationLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace j45x::platform {

namespace {

// The holder's text, "PROGRAM PID\n", read back as "PROGRAM (pid PID)";
// empty while the file holds none.
std::string DescribeHolder(int fd) {
    char buf[256];
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return "";
    std::string text(buf, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    size_t blank = text.rfind(' ');
    if (blank == std::string::npos || blank == 0) return text;
    return text.substr(0, blank) + " (pid " + text.substr(blank + 1) + ")";
}

bool WriteHolder(int fd, const std::string& program) {
    std::string text = program + " " + std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0) return false;
    return ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

}  // namespace

StationLock::~StationLock() { Release(); }

bool StationLock::Acquire(const std::string& lockPath, const std::string& program, bool wait, std::string& holder) {
    Release();
    // O_NOFOLLOW: a lock file planted as a link elsewhere is not followed and truncated.
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        holder = "cannot open the lock file " + lockPath + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        holder = "the lock file " + lockPath + " is not a regular file";
        ::close(fd);
        return false;
    }
    for (;;) {
        if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            holder = "cannot lock " + lockPath + ": " + std::strerror(errno);
        } else {
            // The holder writes its name just after it takes the lock: give
            // it a moment to appear.
            holder = DescribeHolder(fd);
            for (int i = 0; i < 20 && holder.empty(); ++i) {
                ::usleep(5000);
                holder = DescribeHolder(fd);
            }
            if (holder.empty()) holder = "another program (not named in the lock file)";
        }
        ::close(fd);
        return false;
    }
    if (!WriteHolder(fd, program)) {
        holder = "cannot write the lock file " + lockPath + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    m_fd = fd;
    holder.clear();
    return true;
}

void StationLock::Release() {
    if (m_fd < 0) return;
    // The file stays: removing it would let a waiter lock an unlinked inode
    // while a newcomer creates and locks a fresh one.
    (void)::ftruncate(m_fd, 0);
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

bool StationLock::Held() const { return m_fd >= 0; }

std::string SimulatedStationLockPath(const std::string& stateFolder) { return stateFolder + "/.station.lock"; }

std::string HardwareLockPath() {
    struct stat st {};
    if (::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode)) return "/run/lock/j45x-mp-tool.lock";
    return "/tmp/j45x-mp-tool.lock";
}

}  // namespace j45x::platform
