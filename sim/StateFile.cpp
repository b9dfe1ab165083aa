/*
 * Keeps one device's state bytes in a file that stays open for the object's life. Open creates or
 * opens the file and loads its old content into m_saved, and Write then changes byte ranges in
 * place through the same descriptor. The first write error is stored in m_error, which doubles as
 * the failed flag that makes later writes return at once.
 */
#include "sim/StateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace j45x::sim {

namespace {
// A state file is at most the largest part of the table (8 MB) or the register
// block; anything larger is not one of ours.
constexpr off_t kMaxStateFile = 16 << 20;
}  // namespace

StateFile::~StateFile() {
    if (m_fd >= 0) ::close(m_fd);
}

// Reads errno, so it must run straight after the failing call. Only the first message is kept.
void StateFile::Fail(const char* what) {
    if (m_error.empty()) m_error = "state file " + m_path + ": " + what + ": " + std::strerror(errno);
}

bool StateFile::Open(std::string& error) {
    const std::string& path = m_path;
    std::vector<uint8_t>& saved = m_saved;
    std::error_code ec;
    // An error here is ignored because the open below fails too when the folder is missing, and it
    // reports why.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // O_NONBLOCK keeps the open from hanging on a FIFO, so the file type can be checked afterwards
    // on the descriptor itself.
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) {
        error = "state file " + path + " cannot be opened for writing: " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "state file " + path + " is not a regular file";
        return false;
    }
    if (st.st_size > kMaxStateFile) {
        error = "state file " + path + " is too large to be a state file; delete it";
        return false;
    }
    saved.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < saved.size()) {
        ssize_t n = ::pread(m_fd, saved.data() + done, saved.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file became shorter after fstat measured it.
        if (n <= 0) {
            error = "state file " + path + " cannot be read";
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool StateFile::Write(size_t offset, const void* data, size_t count) {
    if (m_fd < 0 || Failed()) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(m_fd, p + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero return sets no errno, so one is supplied for the message Fail builds.
            if (n == 0) errno = ENOSPC;
            Fail("write failed");
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace j45x::sim
