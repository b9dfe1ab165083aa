/*
 * Reads regular files under a size limit or by range, words the failures for messages, and tells
 * whether two paths lead to one file. Both readers open without blocking and then check the open
 * descriptor with fstat, so the file that is checked is the file that is read. Results travel in a
 * FileReadResult, whose status starts as CannotOpen; the early returns rely on that default, and
 * DescribeRead turns the result into text afterwards.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace j45x::platform {

const char* FileKindText(unsigned mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

namespace {

// ": what went wrong" (the path only to learn what it is).
std::string DescribeReadStatus(const std::string& path, const FileReadResult& result, size_t maxBytes) {
    switch (result.status) {
    case ReadStatus::Ok: return ": read";
    case ReadStatus::CannotOpen: return std::string(": cannot be opened (") + std::strerror(result.errorNumber) + ")";
    case ReadStatus::NotRegular: {
        // The result does not keep the file's mode, so the path is looked up again. If it is gone
        // by now, the general wording is used.
        struct stat st {};
        return std::string(": ") + (::stat(path.c_str(), &st) == 0 ? FileKindText(st.st_mode) : "not a regular file") +
               ", not a file that can be read";
    }
    case ReadStatus::TooLarge: return ": larger than " + std::to_string(maxBytes) + " bytes";
    case ReadStatus::ReadFailed: return std::string(": read failed (") + std::strerror(result.errorNumber) + ")";
    }
    return ": cannot be read";
}

}  // namespace

FileReadResult ReadWholeFile(const std::string& path, size_t maxBytes, std::string& out) {
    out.clear();
    FileReadResult r;
    // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for ever.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        r.errorNumber = errno;
        return r;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved before close, which may overwrite errno.
        r.errorNumber = errno;
        ::close(fd);
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        r.status = ReadStatus::NotRegular;
        r.errorNumber = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return r;
    }
    r.size = static_cast<uint64_t>(st.st_size);
    r.statSize = r.size;
    // Refuses early, before memory is reserved; the check inside the loop covers files that grow
    // or report size 0.
    if (r.size > maxBytes) {
        r.status = ReadStatus::TooLarge;
        r.errorNumber = EFBIG;
        ::close(fd);
        return r;
    }
    // Read to the end, not to the size fstat gave: a file that grows while it
    // is read is refused at the limit, and files of the kernel's (size 0)
    // are read whole.
    out.reserve(static_cast<size_t>(r.size));
    char buf[64 * 1024];
    for (;;) {
        // One byte more than the limit allows tells a file over the limit.
        const size_t left = maxBytes - out.size();
        // With a limit of 100 and 100 bytes already held, left is 0 and one byte is asked for: end
        // of file means the file fits, a byte means it is too large. left cannot wrap, since the
        // loop goes on only while out is within the limit, and left + 1 is formed only when left
        // is below the buffer size.
        ssize_t n = ::read(fd, buf, left >= sizeof buf ? sizeof buf : left + 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.status = ReadStatus::ReadFailed;
            r.errorNumber = errno;
            out.clear();
            ::close(fd);
            return r;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > maxBytes) {
            r.status = ReadStatus::TooLarge;
            r.errorNumber = EFBIG;
            out.clear();
            ::close(fd);
            return r;
        }
    }
    // From here size is the count of bytes really read, while statSize keeps what fstat said.
    r.size = out.size();
    ::close(fd);
    r.status = ReadStatus::Ok;
    return r;
}

FileReadResult ReadWholeFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& out) {
    std::string bytes;
    FileReadResult r = ReadWholeFile(path, maxBytes, bytes);
    // After a failure bytes is empty, so out is emptied too.
    out.assign(bytes.begin(), bytes.end());
    return r;
}

std::string DescribeRead(const std::string& path, const FileReadResult& result, size_t maxBytes) {
    if (result.Ok()) return "";
    const std::string text = DescribeReadStatus(path, result, maxBytes);
    // Each status text begins with ": ", which is cut off when there is no path to put before it.
    return path.empty() ? text.substr(2) : path + text;
}

FileReadResult ReadFileRange(const std::string& path, uint64_t offset, size_t size, std::string& out,
                             FileIdentity& identity) {
    out.clear();
    identity = FileIdentity{};
    FileReadResult result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        result.errorNumber = errno;
        return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result.status = ReadStatus::NotRegular;
        ::close(fd);
        return result;
    }
    // Taken from the descriptor, so it names the file the bytes come from even if the path is
    // replaced meanwhile.
    identity = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
    result.size = result.statSize = uint64_t(st.st_size);
    // The full size is allocated before reading, even when the file is shorter, so the caller has
    // to keep size reasonable.
    out.resize(size);
    size_t got = 0;
    // pread may return less than asked, so it repeats until size or the end. Offset 900 and size
    // 200 on a 1000-byte file give 100 bytes, then 0, and out shrinks to 100.
    while (got < size) {
        const ssize_t n = ::pread(fd, out.data() + got, size - got, off_t(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.status = ReadStatus::ReadFailed;
            result.errorNumber = errno;
            break;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    // After a read error out keeps the bytes that arrived before it, unlike ReadWholeFile, which
    // clears them.
    out.resize(got);
    ::close(fd);
    if (result.status != ReadStatus::ReadFailed) result.status = ReadStatus::Ok;
    return result;
}

FileIdentity IdentityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

// Two missing paths are not the same file here, whereas their IdentityOf values, both 0, 0, would
// compare equal. stat follows symbolic links, so a link and its target match.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace j45x::platform
