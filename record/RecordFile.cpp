#include "record/RecordFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "platform/Files.h"

namespace j45x {

namespace {

using Json = nlohmann::json;

// Years of runs at a station are a few MB of lines.
constexpr size_t kRecordFileLimit = size_t(256) << 20;
// A record line is a few KB at most.
constexpr size_t kFirstLineLimit = 64 << 10;

}  // namespace

namespace {

// A process killed inside its write can leave part of a line: the kernel
// stops a write to a regular file between pages when the writer gets a fatal
// signal. The next writer cuts that torn tail off, so it can never join the
// next line and spoil it too.
bool CutTornTail(int fd) {
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size <= 0) return size == 0;
    char last = '\n';
    if (::pread(fd, &last, 1, size - 1) != 1) return false;
    if (last == '\n') return true;
    off_t end = size;
    char buf[4096];
    while (end > 0) {
        const off_t from = end > off_t(sizeof buf) ? end - off_t(sizeof buf) : 0;
        const ssize_t n = ::pread(fd, buf, size_t(end - from), from);
        if (n <= 0) return false;
        for (ssize_t i = n - 1; i >= 0; --i)
            if (buf[i] == '\n') return ::ftruncate(fd, from + i + 1) == 0;
        end = from;
    }
    return ::ftruncate(fd, 0) == 0;
}

// The two records a station keeps: the audit record's lines are of kind
// "audit", the run record's of any other kind.
bool IsAuditLine(const Json& line) { return line.is_object() && line.value("kind", Json()) == "audit"; }

// What the file holds is a record of the line's own sort: nothing yet, a
// first line that is a record line of that sort (the audit record's lines
// never go into the run record, nor the other way), or (a record torn inside
// its first line) a start of one. A text file, an image or a station file is
// none of these.
bool HoldsRecordFor(int fd, bool bAuditLine) {
    char head[kFirstLineLimit];
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n <= 0) return n == 0;
    const std::string text(head, static_cast<size_t>(n));
    const size_t end = text.find('\n');
    if (end == std::string::npos) return static_cast<size_t>(n) < sizeof head && text[0] == '{';
    const Json first = Json::parse(text.substr(0, end), nullptr, false);
    return !first.is_discarded() && first.is_object() && first.contains("kind") && IsAuditLine(first) == bAuditLine;
}

}  // namespace

bool AppendRecordLine(const std::string& path, const std::string& line, const platform::ProtectedFiles& protect,
                      std::string* why, const platform::FileSync& sync) {
    std::string reason;
    const bool bAuditLine = IsAuditLine(Json::parse(line, nullptr, false));
    // A FIFO or device named as the record is refused by the rule, not
    // written to (or waited on for ever): the open does not block.
    int fd = platform::OpenForAppendChecked(path, protect, reason,
                                            bAuditLine ? platform::kKnownAuditRecord : platform::kKnownRunRecord);
    if (fd < 0) {
        if (why != nullptr) *why = reason;
        return false;
    }
    // Writers of other processes (j45xctl beside a dialog of another
    // station) take turns; the kernel drops the lock if one dies.
    bool ok = ::flock(fd, LOCK_EX) == 0;
    // The torn-tail repair cuts the file: only ever a run record's.
    if (ok && !HoldsRecordFor(fd, bAuditLine)) {
        reason = std::string("it is not ") + (bAuditLine ? "an audit" : "a run") +
                 " record (its first line is no such record line); it was left as it was";
        ok = false;
    }
    ok = ok && CutTornTail(fd);
    const off_t lineStart = ok ? ::lseek(fd, 0, SEEK_END) : -1;
    // One write: with O_APPEND the kernel places the whole line at the end.
    ssize_t n = -1;
    if (ok && lineStart >= 0) {
        do n = ::write(fd, line.data(), line.size());
        while (n < 0 && errno == EINTR);
    }
    if (ok && n != static_cast<ssize_t>(line.size())) reason = "the write failed";
    ok = ok && n == static_cast<ssize_t>(line.size());
    // A short write (a full file system) is cut back to where the line
    // began, under the lock: the record never keeps a torn line it knows of.
    if (!ok && n > 0) (void)!::ftruncate(fd, lineStart);
    ok = ok && sync.Sync(fd);
    ok = (::close(fd) == 0) && ok;
    if (!ok && why != nullptr) *why = reason.empty() ? "the write failed" : reason;
    return ok;
}

bool AppendRecordLine(const std::string& path, const std::string& line, const platform::FileSync& sync) {
    return AppendRecordLine(path, line, platform::ProtectedFiles{}, nullptr, sync);
}

std::vector<nlohmann::json> ReadRecordLines(const std::string& path, size_t& skipped,
                                            const std::function<bool(const std::string&)>& keep, std::string* error) {
    skipped = 0;
    std::vector<Json> out;
    std::string whole;
    const platform::FileReadResult read = platform::ReadWholeFile(path, kRecordFileLimit, whole);
    if (!read.Ok()) {
        if (error != nullptr) *error = "run record " + platform::DescribeRead(path, read, kRecordFileLimit);
        return out;
    }
    std::istringstream in(whole);
    std::string text;
    while (std::getline(in, text)) {
        // A line without its line feed is the torn end of a write.
        if (in.eof()) {
            if (!text.empty()) ++skipped;
            break;
        }
        if (text.empty() || (keep && !keep(text))) continue;
        Json j = Json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("kind")) {
            ++skipped;
            continue;
        }
        out.push_back(std::move(j));
    }
    return out;
}

namespace {

bool PreadAll(int fd, uint64_t offset, size_t count, std::string& out) {
    out.resize(count);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, out.data() + done, count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    out.resize(done);
    return done == count;
}

// Where the line that begins at offset ends (after its line feed), read on
// from the open file; 0 while it has no line feed yet.
uint64_t EndOfLongLine(int fd, uint64_t offset, uint64_t size) {
    std::string buf;
    for (uint64_t at = offset; at < size; at += buf.size()) {
        if (!PreadAll(fd, at, size_t(std::min<uint64_t>(size - at, 1 << 16)), buf) || buf.empty()) return 0;
        const size_t nl = buf.find('\n');
        if (nl != std::string::npos) return at + nl + 1;
    }
    return 0;
}

bool SliceOpenFile(int fd, uint64_t offset, size_t maxBytes, RecordSlice& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out.device = uint64_t(st.st_dev);
    out.inode = uint64_t(st.st_ino);
    out.size = uint64_t(st.st_size);
    if (offset > out.size) return false;
    const uint64_t from = offset > kRecordSliceContext ? offset - kRecordSliceContext : 0;
    if (!PreadAll(fd, from, size_t(offset - from), out.before)) return false;
    const size_t want = size_t(std::min<uint64_t>(out.size - offset, maxBytes));
    if (!PreadAll(fd, offset, want, out.bytes)) return false;
    const size_t lastFeed = out.bytes.rfind('\n');
    if (lastFeed != std::string::npos) {
        out.bytes.resize(lastFeed + 1);
        return true;
    }
    out.bytes.clear();
    if (want == maxBytes && offset + want < out.size) {
        out.oversizeEnd = EndOfLongLine(fd, offset + want, out.size);
    }
    return true;
}

}  // namespace

bool ReadRecordSlice(const std::string& path, uint64_t offset, size_t maxBytes, RecordSlice& out) {
    out = RecordSlice{};
    out.offset = offset;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT && offset == 0;
    const bool ok = SliceOpenFile(fd, offset, maxBytes, out);
    ::close(fd);
    return ok;
}

}  // namespace j45x
