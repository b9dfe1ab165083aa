/*
 * Keeps an uploader's place in a record and finds that place again after the record was renamed,
 * cut or replaced. The cursor holds the file's identity, an offset, and checksums of the first and
 * the last line read; the advancing functions update them as lines are acknowledged, and
 * ProvesSameFile checks them before the offset is relied on. When the file has been renamed,
 * FindRotated locates it by identity and NextRecordFile leads from it through later files to the
 * record. Line totals live in the same cursor but survive a new start.
 */
#include "Cursor.h"

#include <filesystem>
#include <tuple>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "image/ImageChecksum.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/WriteRule.h"

namespace j45x::line {

namespace {

using Json = nlohmann::json;
constexpr size_t kCursorLimit = 1 << 16;
// The most of a line its proof reads.
constexpr uint64_t kProofBytes = uint64_t(1) << 20;

// The SHA-256 of [start, end) of the file, or empty when the file is not
// the one named by identity or has not those bytes.
std::string RangeSha256(const std::string& path, uint64_t start, uint64_t end, const platform::FileIdentity& identity) {
    std::string bytes;
    platform::FileIdentity read;
    // The identity comes from the same read as the bytes, so both describe one file even if the
    // path is renamed meanwhile.
    if (!platform::ReadFileRange(path, start, size_t(end - start), bytes, read).Ok()) return "";
    // An empty identity asks for no check, as LongLineSha256 does.
    if (!(identity == platform::FileIdentity{}) && !(read == identity)) return "";
    if (bytes.size() != end - start) return "";
    return Sha256Hex(bytes);
}

}  // namespace

LineCounts& LineCounts::operator+=(const LineCounts& o) {
    lines += o.lines;
    rows += o.rows;
    refused += o.refused;
    skipped += o.skipped;
    conflicts += o.conflicts;
    newer += o.newer;
    return *this;
}

// This name also fits the RECORD.* pattern of renamed files, which is why NextRecordFile has to
// leave cursor files out.
std::string DefaultCursorPath(const std::string& record) { return record + ".cursor"; }

bool LoadCursor(const std::string& path, UploadCursor& out, std::string& error) {
    out = UploadCursor{};
    std::string text;
    const platform::FileReadResult read = platform::ReadWholeFile(path, kCursorLimit, text);
    // Only a missing file means a first start. Any other failure is reported, since a fresh cursor
    // in its place would send the whole record again.
    if (read.status == platform::ReadStatus::CannotOpen && read.errorNumber == ENOENT) return true;
    if (!read.Ok()) {
        error = platform::DescribeRead(path, read, kCursorLimit);
        return false;
    }
    const Json j = Json::parse(text, nullptr, false);
    try {
        if (j.is_discarded() || !j.is_object()) throw std::runtime_error("not JSON");
        // These three must be present, or at() throws and the file is refused; the entries after
        // them have defaults.
        out.device = j.at("device").get<uint64_t>();
        out.inode = j.at("inode").get<uint64_t>();
        out.offset = j.at("offset").get<uint64_t>();
        out.reading = j.value("reading", "");
        out.firstSha256 = j.value("first_sha256", "");
        out.firstBytes = j.value("first_bytes", uint64_t{0});
        out.lastSha256 = j.value("last_sha256", "");
        out.lastBytes = j.value("last_bytes", uint64_t{0});
        out.acknowledged = j.value("lines", uint64_t{0});
        out.counts.lines = j.value("lines_read", uint64_t{0});
        out.counts.rows = j.value("rows", uint64_t{0});
        out.counts.refused = j.value("refused_lines", uint64_t{0});
        out.counts.skipped = j.value("skipped_lines", uint64_t{0});
        out.counts.conflicts = j.value("conflicts", uint64_t{0});
        out.counts.newer = j.value("newer_rows", uint64_t{0});
        out.lastSuccess = j.value("last_success", "");
    } catch (const std::exception&) {
        // Drops the fields read before the failure, so the caller does not get half a cursor.
        out = UploadCursor{};
        error = path + ": not an upload cursor";
        return false;
    }
    // An offset without its checksums or reading cannot be proved, so the position is given up;
    // the line totals loaded above stay.
    if (out.offset != 0 && (out.firstSha256.empty() || out.lastSha256.empty() || out.reading.empty()))
        StartReading(out, "");
    return true;
}

bool SaveCursor(const std::string& path, const UploadCursor& c, const platform::ProtectedFiles& protect) {
    const platform::WriteDecision d = platform::DecideWrite(path, protect);
    const platform::FileIdentity read{c.device, c.inode};
    // Refuses a target that is the very file being read, which the save would otherwise replace. A
    // cursor that names no file yet skips this comparison.
    if (!d.Allowed() || (!(read == platform::FileIdentity{}) && platform::IdentityOf(d.target) == read)) return false;
    const Json j = {{"device", c.device},
                    {"inode", c.inode},
                    {"offset", c.offset},
                    {"reading", c.reading},
                    {"first_sha256", c.firstSha256},
                    {"first_bytes", c.firstBytes},
                    {"last_sha256", c.lastSha256},
                    {"last_bytes", c.lastBytes},
                    {"lines", c.acknowledged},
                    {"lines_read", c.counts.lines},
                    {"rows", c.counts.rows},
                    {"refused_lines", c.counts.refused},
                    {"skipped_lines", c.counts.skipped},
                    {"conflicts", c.counts.conflicts},
                    {"newer_rows", c.counts.newer},
                    {"last_success", c.lastSuccess}};
    return platform::WriteFileAtomically(d.target, j.dump() + "\n");
}

bool ProvesSameFile(const UploadCursor& c, const std::string& path) {
    // Nothing has been read, so there is nothing to prove and any file will do.
    if (c.offset == 0) return true;
    const platform::FileIdentity identity{c.device, c.inode};
    // The bounds keep the subtraction below from wrapping under zero when a cursor file holds
    // inconsistent lengths.
    if (!(platform::IdentityOf(path) == identity) || c.firstBytes == 0 || c.lastBytes == 0 ||
        c.firstBytes > c.offset || c.lastBytes > c.offset)
        return false;
    // With a first line of 80 bytes, a last one of 120 and the offset at 5000, this hashes bytes 0
    // to 80 and 4880 to 5000. The first shows the file begins the same, the second that it still
    // reaches the offset with the same line there. Longer lines are proved by their first or last
    // 1 MiB.
    return RangeSha256(path, 0, std::min(c.firstBytes, kProofBytes), identity) == c.firstSha256 &&
           RangeSha256(path, c.offset - std::min(c.lastBytes, kProofBytes), c.offset, identity) == c.lastSha256;
}

// Clears the position and its proofs only; acknowledged, counts and lastSuccess carry on over the
// change of file.
void StartReading(UploadCursor& c, const std::string& reading) {
    c.device = c.inode = 0;
    c.offset = 0;
    c.reading = reading;
    c.firstSha256.clear();
    c.lastSha256.clear();
    c.firstBytes = c.lastBytes = 0;
}

// The bytes must be a prefix of the slice that ends just after a line feed, because the proofs are
// cut at line ends. With 0 bytes only the identity and the line total change.
void Advance(UploadCursor& c, const RecordSlice& slice, size_t bytes, uint64_t lines) {
    c.device = slice.device;
    c.inode = slice.inode;
    c.acknowledged += lines;
    if (bytes == 0) return;
    const std::string_view view(slice.bytes.data(), bytes);
    // The first line is taken once, from the slice at the file's beginning; later slices leave its
    // proof alone.
    if (slice.offset == 0 && c.firstBytes == 0) {
        c.firstBytes = view.find('\n') + 1;
        c.firstSha256 = Sha256Hex(std::string(view.substr(0, std::min(c.firstBytes, kProofBytes))));
    }
    // Searching from bytes - 2 steps over the final line feed. For "ab\ncd\n", 6 bytes, it finds
    // index 2, so the last line starts at 3 and has 3 bytes. A single line finds none and starts
    // at 0; the guard keeps bytes - 2 from wrapping.
    const size_t before = bytes >= 2 ? view.rfind('\n', bytes - 2) : std::string_view::npos;
    const size_t start = before == std::string_view::npos ? 0 : before + 1;
    c.lastBytes = bytes - start;
    c.lastSha256 = Sha256Hex(std::string(view.substr(bytes - std::min(c.lastBytes, kProofBytes))));
    c.offset = slice.offset + bytes;
}

// Must cover the same range as ProvesSameFile: a line of 3 MiB from 0 is hashed over its first
// MiB, or over its last when fromEnd is set.
std::string LongLineSha256(const std::string& path, uint64_t start, uint64_t end, bool fromEnd) {
    const uint64_t n = std::min(end - start, kProofBytes);
    return fromEnd ? RangeSha256(path, end - n, end, {}) : RangeSha256(path, start, start + n, {});
}

// For a line too long to hold in a slice. Device and inode are not set here, so they must already
// name this file, or the later proof fails.
void AdvancePastLine(UploadCursor& c, const std::string& path, uint64_t start, uint64_t end) {
    c.acknowledged += 1;
    if (start == 0) {
        c.firstBytes = end;
        c.firstSha256 = LongLineSha256(path, start, end, false);
    }
    c.lastBytes = end - start;
    c.lastSha256 = LongLineSha256(path, start, end, true);
    c.offset = end;
}

namespace {

// The paths beside the record named as a rotation names it: RECORD.* and
// RECORD-*.
std::vector<std::string> RotatedNames(const std::string& record) {
    namespace fs = std::filesystem;
    const fs::path path(record);
    const std::string name = path.filename().string();
    std::vector<std::string> out;
    std::error_code ec;
    // A bare file name has an empty parent, hence the current folder. With the error code, a
    // folder that cannot be opened gives no names instead of an exception.
    for (const auto& entry : fs::directory_iterator(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec)) {
        const std::string other = entry.path().filename().string();
        // For "line.log" this takes "line.log.1" and "line.log-old", but not "line.log2" or a bare
        // "line.log.".
        if (other.size() <= name.size() + 1 || other.compare(0, name.size(), name) != 0 ||
            (other[name.size()] != '.' && other[name.size()] != '-'))
            continue;
        out.push_back(entry.path().string());
    }
    return out;
}

// A regular file's place in the order a record's files were written: its
// last write, its last change (a rotation's rename), its identity.
using WriteOrder = std::tuple<int64_t, int64_t, int64_t, int64_t, uint64_t, uint64_t>;

bool OrderOf(const std::string& path, WriteOrder& order, platform::FileIdentity& identity) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    identity = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
    // Tuples compare from the left, so the last write decides and the later members break ties;
    // with device and inode at the end, two different files never compare equal.
    order = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, identity.device,
             identity.inode};
    return true;
}

}  // namespace

// A rename keeps device and inode, so the old file is found under its new name. Empty when none
// matches, as after a deletion; the caller still has to prove the content.
std::string FindRotated(const std::string& record, const platform::FileIdentity& identity) {
    for (const std::string& path : RotatedNames(record))
        if (platform::IdentityOf(path) == identity) return path;
    return "";
}

bool CursorReads(const UploadCursor& c, const platform::FileIdentity& file) {
    const platform::FileIdentity read{c.device, c.inode};
    return read == platform::FileIdentity{} || read == file;
}

// Names the file before any of its bytes are acknowledged, so it can still be found by identity if
// it is renamed in the meantime.
void StartReadingFile(UploadCursor& c, const platform::FileIdentity& file) {
    StartReading(c, "");
    c.device = file.device;
    c.inode = file.inode;
}

NamedFile NextRecordFile(const std::string& record, const platform::FileIdentity& done, const std::string& cursorPath) {
    struct Candidate {
        NamedFile file;
        WriteOrder order;
    };
    // Both cursor files may lie beside the record under a matching name, and must not be read as
    // records.
    const platform::FileIdentity cursors[] = {platform::IdentityOf(cursorPath),
                                              platform::IdentityOf(DefaultCursorPath(record))};
    std::vector<Candidate> rotated;
    const Candidate* finished = nullptr;
    for (const std::string& path : RotatedNames(record)) {
        Candidate c{{path, {}}, {}};
        if (!OrderOf(path, c.order, c.file.identity) || c.file.identity == cursors[0] || c.file.identity == cursors[1])
            continue;
        rotated.push_back(c);
    }
    // Pointers into the vector are taken only now that it is complete, since another push_back
    // could move its elements.
    for (const Candidate& c : rotated)
        if (c.file.identity == done) finished = &c;
    const Candidate* next = nullptr;
    // Picks the earliest file strictly later than the finished one: of files written at 100, 200
    // and 300, after 100 comes 200. Being strictly later keeps a caller's walk from returning to a
    // finished file.
    if (finished != nullptr)
        for (const Candidate& c : rotated)
            if (c.order > finished->order && (next == nullptr || c.order < next->order)) next = &c;
    if (next != nullptr) return next->file;
    // Nothing later was found, or the finished file is no longer among the names: the record
    // itself is next, and its path ends the caller's loop.
    return {record, platform::IdentityOf(record)};
}

}  // namespace j45x::line
