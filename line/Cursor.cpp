#include "Cursor.h"

#include <chrono>
#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "image/ImageChecksum.h"
#include "platform/Files.h"
#include "platform/Paths.h"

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
    if (!platform::ReadFileRange(path, start, size_t(end - start), bytes, read).Ok()) return "";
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

std::string DefaultCursorPath(const std::string& record) { return record + ".cursor"; }

bool LoadCursor(const std::string& path, UploadCursor& out, std::string& error) {
    out = UploadCursor{};
    std::string text;
    const platform::FileReadResult read = platform::ReadWholeFile(path, kCursorLimit, text);
    if (read.status == platform::ReadStatus::CannotOpen && read.errorNumber == ENOENT) return true;
    if (!read.Ok()) {
        error = platform::DescribeRead(path, read, kCursorLimit);
        return false;
    }
    const Json j = Json::parse(text, nullptr, false);
    try {
        if (j.is_discarded() || !j.is_object()) throw std::runtime_error("not JSON");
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
        out = UploadCursor{};
        error = path + ": not an upload cursor";
        return false;
    }
    if (out.offset != 0 && (out.firstSha256.empty() || out.lastSha256.empty() || out.reading.empty()))
        StartReading(out, "");
    return true;
}

bool SaveCursor(const std::string& path, const UploadCursor& c) {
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
    return platform::WriteFileAtomically(path, j.dump() + "\n");
}

bool ProvesSameFile(const UploadCursor& c, const std::string& path) {
    if (c.offset == 0) return true;
    const platform::FileIdentity identity{c.device, c.inode};
    if (!(platform::IdentityOf(path) == identity) || c.firstBytes == 0 || c.lastBytes == 0 ||
        c.firstBytes > c.offset || c.lastBytes > c.offset)
        return false;
    return RangeSha256(path, 0, std::min(c.firstBytes, kProofBytes), identity) == c.firstSha256 &&
           RangeSha256(path, c.offset - std::min(c.lastBytes, kProofBytes), c.offset, identity) == c.lastSha256;
}

void StartReading(UploadCursor& c, const std::string& reading) {
    c.device = c.inode = 0;
    c.offset = 0;
    c.reading = reading;
    c.firstSha256.clear();
    c.lastSha256.clear();
    c.firstBytes = c.lastBytes = 0;
}

void Advance(UploadCursor& c, const RecordSlice& slice, size_t bytes, uint64_t lines) {
    c.device = slice.device;
    c.inode = slice.inode;
    c.acknowledged += lines;
    if (bytes == 0) return;
    const std::string_view view(slice.bytes.data(), bytes);
    if (slice.offset == 0 && c.firstBytes == 0) {
        c.firstBytes = view.find('\n') + 1;
        c.firstSha256 = Sha256Hex(std::string(view.substr(0, std::min(c.firstBytes, kProofBytes))));
    }
    const size_t before = bytes >= 2 ? view.rfind('\n', bytes - 2) : std::string_view::npos;
    const size_t start = before == std::string_view::npos ? 0 : before + 1;
    c.lastBytes = bytes - start;
    c.lastSha256 = Sha256Hex(std::string(view.substr(bytes - std::min(c.lastBytes, kProofBytes))));
    c.offset = slice.offset + bytes;
}

std::string LongLineSha256(const std::string& path, uint64_t start, uint64_t end, bool fromEnd) {
    const uint64_t n = std::min(end - start, kProofBytes);
    return fromEnd ? RangeSha256(path, end - n, end, {}) : RangeSha256(path, start, start + n, {});
}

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

std::string FindRotated(const std::string& record, const platform::FileIdentity& identity) {
    namespace fs = std::filesystem;
    const fs::path path(record);
    const std::string name = path.filename().string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec)) {
        const std::string other = entry.path().filename().string();
        if (other.size() <= name.size() + 1 || other.compare(0, name.size(), name) != 0 ||
            (other[name.size()] != '.' && other[name.size()] != '-'))
            continue;
        if (platform::IdentityOf(entry.path().string()) == identity) return entry.path().string();
    }
    return "";
}


std::string UtcNow() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    const int ms = int(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm {};
    gmtime_r(&t, &tm);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return text;
}

}  // namespace j45x::line
