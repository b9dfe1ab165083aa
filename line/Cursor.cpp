#include "Cursor.h"

#include <nlohmann/json.hpp>

#include "image/ImageChecksum.h"
#include "platform/Files.h"
#include "platform/Paths.h"

namespace j45x::line {

namespace {

using Json = nlohmann::json;
constexpr size_t kCursorLimit = 1 << 16;

}  // namespace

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
        out.beforeSha256 = j.at("before_sha256").get<std::string>();
        out.lines = j.value("lines", uint64_t{0});
        out.skipped = j.value("skipped_lines", uint64_t{0});
        out.rows = j.value("rows", uint64_t{0});
        out.lastSuccess = j.value("last_success", "");
    } catch (const std::exception&) {
        out = UploadCursor{};
        error = path + ": not an upload cursor";
        return false;
    }
    return true;
}

bool SaveCursor(const std::string& path, const UploadCursor& c) {
    const Json j = {{"device", c.device},     {"inode", c.inode},          {"offset", c.offset},
                    {"before_sha256", c.beforeSha256}, {"lines", c.lines}, {"skipped_lines", c.skipped},
                    {"rows", c.rows},         {"last_success", c.lastSuccess}};
    return platform::WriteFileAtomically(path, j.dump() + "\n");
}

bool CursorMatches(const UploadCursor& c, const RecordSlice& slice) {
    if (c.offset == 0) return true;
    return c.device == slice.device && c.inode == slice.inode && c.offset <= slice.size &&
           c.beforeSha256 == Sha256Hex(slice.before);
}

void Advance(UploadCursor& c, const RecordSlice& slice, size_t bytes, uint64_t lines) {
    c.device = slice.device;
    c.inode = slice.inode;
    const uint64_t end = slice.offset + bytes;
    // The bytes before the new offset: the slice's own where it has enough.
    std::string before = bytes >= kRecordSliceContext ? slice.bytes.substr(bytes - kRecordSliceContext, kRecordSliceContext)
                                                      : (slice.before + slice.bytes.substr(0, bytes));
    if (before.size() > kRecordSliceContext) before.erase(0, before.size() - kRecordSliceContext);
    c.offset = end;
    c.beforeSha256 = Sha256Hex(before);
    c.lines += lines;
}

}  // namespace j45x::line
