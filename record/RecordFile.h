// The record files of a station ("runs.jsonl", "audit.jsonl"): one JSON
// object per line, appended and never rewritten. A line is written whole with
// a single write to a file opened for appending and is synced before the call
// returns, so a crash leaves whole lines only; a reader skips a torn last
// line, and the next writer cuts it off. What the lines say is their writers'
// business (run/RunRecord.h, run/AuditRecord.h); this is the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Paths.h"
#include "platform/WriteRule.h"

namespace j45x {

// Appends one line (ending in a line feed) with one write and syncs it
// (sync). Creates the file (mode 0664) when missing. False on any failure,
// with the reason in why: the write rule refused the file
// (platform/WriteRule.h), or what is there is not a record of the line's
// sort (then it is left byte for byte): an audit line (kind "audit") goes
// only into the audit record, any other only into the run record.
bool AppendRecordLine(const std::string& path, const std::string& line, const platform::ProtectedFiles& protect,
                      std::string* why = nullptr, const platform::FileSync& sync = platform::FileSync{});
// The same with only the running program's file protected.
bool AppendRecordLine(const std::string& path, const std::string& line,
                      const platform::FileSync& sync = platform::FileSync{});

// Every whole, parseable line of the file; torn or foreign lines are counted
// in skipped. A file that cannot be read (missing, not a regular file) reads
// as empty, with the reason in error. With a filter only the lines whose text
// it keeps are parsed (a look-up in years of lines).
std::vector<nlohmann::json> ReadRecordLines(const std::string& path, size_t& skipped,
                                            const std::function<bool(const std::string&)>& keep = {},
                                            std::string* error = nullptr);

// Whole lines of the record from a byte offset, for a reader that keeps its
// place (the line's uploader). The file's identity comes from the same open
// file, so a replaced record is noticed even while it is being replaced.
struct RecordSlice {
    uint64_t device = 0, inode = 0;
    uint64_t size = 0;      // the file's size when read
    uint64_t offset = 0;    // where bytes begin
    std::string bytes;      // whole lines only, each with its line feed
    std::string before;     // up to kRecordSliceContext bytes just before offset
    // A whole line longer than maxBytes at offset: where it ends (after its
    // line feed), so that the caller can skip it; bytes is then empty. 0: none.
    uint64_t oversizeEnd = 0;
};
inline constexpr size_t kRecordSliceContext = 64;

// Reads at most maxBytes of whole lines from offset (fewer at the end of the
// file; none while the last line is torn). A missing file reads as empty
// with identity 0; false when the file cannot be read or is not a regular
// file, or when offset is past its end.
bool ReadRecordSlice(const std::string& path, uint64_t offset, size_t maxBytes, RecordSlice& out);

}  // namespace j45x
