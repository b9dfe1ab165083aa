#include "Backlog.h"

#include <algorithm>

#include "record/RecordFile.h"

namespace j45x::line {

namespace {

constexpr size_t kSliceBytes = size_t(8) << 20;

}  // namespace

bool MeasureBacklog(const std::string& record, const std::string& cursorPath, Backlog& out, std::string& error) {
    out = Backlog{};
    if (!LoadCursor(cursorPath, out.cursor, error)) return false;
    RecordSlice slice;
    const bool readable = ReadRecordSlice(record, out.cursor.offset, kSliceBytes, slice);
    if (!readable || !CursorMatches(out.cursor, slice)) {
        if (slice.inode == 0 && !readable && out.cursor.offset == 0) {
            error = "cannot read the record " + record;
            return false;
        }
        out.startsOver = true;
        out.cursor = UploadCursor{};
    }
    uint64_t at = out.cursor.offset;
    for (;;) {
        if (!ReadRecordSlice(record, at, kSliceBytes, slice)) break;
        if (slice.oversizeEnd != 0) {
            ++out.lines;
            out.bytes += slice.oversizeEnd - at;
            at = slice.oversizeEnd;
            continue;
        }
        if (slice.bytes.empty()) {
            out.tornBytes = slice.size - at;
            break;
        }
        out.lines += uint64_t(std::count(slice.bytes.begin(), slice.bytes.end(), '\n'));
        out.bytes += slice.bytes.size();
        at += slice.bytes.size();
    }
    return true;
}

nlohmann::json BacklogToJson(const std::string& record, const Backlog& b) {
    return {{"record", record},
            {"backlog_lines", b.lines},
            {"backlog_bytes", b.bytes},
            {"torn_bytes", b.tornBytes},
            {"starts_over", b.startsOver},
            {"acknowledged_lines", b.cursor.lines},
            {"acknowledged_bytes", b.cursor.offset},
            {"skipped_lines", b.cursor.skipped},
            {"rows", b.cursor.rows},
            {"last_success", b.cursor.lastSuccess.empty() ? nlohmann::json() : nlohmann::json(b.cursor.lastSuccess)}};
}

std::string BacklogToText(const std::string& record, const Backlog& b) {
    std::string out = "record: " + record + "\n";
    out += "backlog: " + std::to_string(b.lines) + " lines, " + std::to_string(b.bytes) + " bytes";
    if (b.tornBytes != 0) out += " (and " + std::to_string(b.tornBytes) + " bytes of a line not yet whole)";
    if (b.startsOver) out += " (the record was replaced or cut: it is read again from its beginning)";
    out += "\nacknowledged: " + std::to_string(b.cursor.lines) + " lines (" + std::to_string(b.cursor.skipped) +
           " skipped: not records)\n";
    out += "last success: " + (b.cursor.lastSuccess.empty() ? std::string("none yet") : b.cursor.lastSuccess) + "\n";
    return out;
}

}  // namespace j45x::line
