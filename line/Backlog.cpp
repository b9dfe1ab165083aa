/*
 * Measures how much of a record is still to be uploaded and renders the result as JSON or text.
 * The saved cursor is loaded first; its file identity and proofs then decide whether counting goes
 * on in the record, begins in a renamed file, or starts again from the beginning. Renamed files
 * are counted before the record, in the order they were written, and their totals add up in one
 * Backlog. The cursor file itself is only read.
 */
#include "Backlog.h"

#include <algorithm>

#include "record/RecordFile.h"

namespace j45x::line {

namespace {

// 8 MiB, so a long record is counted piece by piece with bounded memory.
constexpr size_t kSliceBytes = size_t(8) << 20;

}  // namespace

namespace {

// Whole lines and their bytes from at to the end of the file; the torn
// last line's bytes apart.
void AddLinesAfter(const std::string& path, uint64_t at, Backlog& out) {
    RecordSlice slice;
    for (;;) {
        if (!ReadRecordSlice(path, at, kSliceBytes, slice)) break;
        // A line too long for a slice comes back as its end alone. It counts as one line: from 100
        // to an end of 10,000,100 it adds 10,000,000 bytes.
        if (slice.oversizeEnd != 0) {
            ++out.lines;
            out.bytes += slice.oversizeEnd - at;
            at = slice.oversizeEnd;
            continue;
        }
        // No whole line is left. What remains up to the file's size is the torn line, or 0 when
        // the file ends with a line feed.
        if (slice.bytes.empty()) {
            out.tornBytes += slice.size - at;
            break;
        }
        out.lines += uint64_t(std::count(slice.bytes.begin(), slice.bytes.end(), '\n'));
        out.bytes += slice.bytes.size();
        at += slice.bytes.size();
    }
}

}  // namespace

// A cursor file that does not exist yet loads as a fresh cursor, so the whole record is then
// backlog.
bool MeasureBacklog(const std::string& record, const std::string& cursorPath, Backlog& out, std::string& error) {
    out = Backlog{};
    if (!LoadCursor(cursorPath, out.cursor, error)) return false;
    const platform::FileIdentity read{out.cursor.device, out.cursor.inode};
    const platform::FileIdentity now = platform::IdentityOf(record);
    // Only a cursor at 0 needs a record that can be read here. With a later offset the record may
    // be missing because it was just renamed, and the remaining lines are looked for below.
    if (now == platform::FileIdentity{} && out.cursor.offset == 0) {
        RecordSlice slice;
        if (!ReadRecordSlice(record, 0, 0, slice)) {
            error = "cannot read the record " + record;
            return false;
        }
    }
    uint64_t at = out.cursor.offset;
    if (!(read == platform::FileIdentity{}) && !(now == read)) {
        const std::string rotated = FindRotated(record, read);
        // The identity alone is not enough, since a file system may give a deleted file's inode to
        // a new one; the cursor's checksums must match too.
        if (!rotated.empty() && ProvesSameFile(out.cursor, rotated)) {
            out.rotated = rotated;
            AddLinesAfter(rotated, out.cursor.offset, out);
            // Then every file rotated after it, as the upload reads them.
            for (NamedFile next = NextRecordFile(record, read, cursorPath); next.path != record;
                 next = NextRecordFile(record, next.identity, cursorPath))
                AddLinesAfter(next.path, 0, out);
            // The record at this path is a newer file than the one the cursor read, so none of it
            // is acknowledged.
            at = 0;
        }
    }
    // Covers a record cut or replaced without a provable renamed file. With the cursor at 5000 and
    // the record cut to 300 bytes, the proof fails and all 300 count. A cursor at 0 always proves,
    // so a first upload is not reported as starting over.
    if (out.rotated.empty() && !ProvesSameFile(out.cursor, record)) {
        out.startsOver = true;
        at = 0;
    }
    AddLinesAfter(record, at, out);
    return true;
}

// acknowledged_lines runs on across files, while acknowledged_bytes is the offset within the one
// file the cursor names. Absent texts become null rather than empty.
nlohmann::json BacklogToJson(const std::string& record, const Backlog& b) {
    return {{"record", record},
            {"backlog_lines", b.lines},
            {"backlog_bytes", b.bytes},
            {"torn_bytes", b.tornBytes},
            {"starts_over", b.startsOver},
            {"rotated", b.rotated.empty() ? nlohmann::json() : nlohmann::json(b.rotated)},
            {"acknowledged_lines", b.cursor.acknowledged},
            {"acknowledged_bytes", b.cursor.offset},
            {"lines_read", b.cursor.counts.lines},
            {"rows", b.cursor.counts.rows},
            {"refused_lines", b.cursor.counts.refused},
            {"skipped_lines", b.cursor.counts.skipped},
            {"conflicts", b.cursor.counts.conflicts},
            {"newer_rows", b.cursor.counts.newer},
            {"last_success", b.cursor.lastSuccess.empty() ? nlohmann::json() : nlohmann::json(b.cursor.lastSuccess)}};
}

std::string BacklogToText(const std::string& record, const Backlog& b) {
    std::string out = "record: " + record + "\n";
    out += "backlog: " + std::to_string(b.lines) + " lines, " + std::to_string(b.bytes) + " bytes";
    if (b.tornBytes != 0) out += " (and " + std::to_string(b.tornBytes) + " bytes of a line not yet whole)";
    if (b.startsOver) out += " (the record was replaced or cut: it is read again from its beginning)";
    if (!b.rotated.empty()) out += " (first the rest of " + b.rotated + ", the record before its rotation)";
    // Newer rows are shown as part of the rows and conflicts as part of the refused lines, so
    // neither is a term of the sum.
    const LineCounts& n = b.cursor.counts;
    out += "\nlines read: " + std::to_string(n.lines) + " = " + std::to_string(n.rows) + " rows (" +
           std::to_string(n.newer) + " of a newer schema) + " + std::to_string(n.refused) + " refused (" +
           std::to_string(n.conflicts) + " conflicts) + " + std::to_string(n.skipped) + " other stations' skipped\n";
    out += "last success: " + (b.cursor.lastSuccess.empty() ? std::string("none yet") : b.cursor.lastSuccess) + "\n";
    return out;
}

}  // namespace j45x::line
