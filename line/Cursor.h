// The uploader's place in a station's record, kept in a file beside it (or
// where --cursor says) and replaced in one step after each commit. It names
// the record by its identity (device and inode) and holds a checksum of the
// bytes just before the offset, so a record that was replaced, or cut and
// written again, is read again from its beginning instead of from a place
// that no longer means anything. No secret is kept here.
#pragma once

#include <cstdint>
#include <string>

#include "record/RecordFile.h"

namespace j45x::line {

struct UploadCursor {
    uint64_t device = 0, inode = 0;
    uint64_t offset = 0;        // every whole line before it is acknowledged
    std::string beforeSha256;   // of the up to 64 bytes before offset
    uint64_t lines = 0;         // lines acknowledged (rows and skipped lines)
    uint64_t skipped = 0;       // of them, lines that were not records
    uint64_t rows = 0;          // rows the database took that it did not have
    std::string lastSuccess;    // UTC time of the last commit; empty: none yet
};

// RECORD.cursor.
std::string DefaultCursorPath(const std::string& record);

// A missing file is a fresh cursor (true); false with a reason when the file
// cannot be read or is not a cursor.
bool LoadCursor(const std::string& path, UploadCursor& out, std::string& error);
bool SaveCursor(const std::string& path, const UploadCursor& cursor);

// True when the cursor still points into the record the slice was read from
// (the slice read at the cursor's offset).
bool CursorMatches(const UploadCursor& cursor, const RecordSlice& slice);

// The cursor after the slice's first `bytes` bytes were acknowledged.
void Advance(UploadCursor& cursor, const RecordSlice& slice, size_t bytes, uint64_t lines);

// The current UTC time, ISO 8601 with milliseconds.
std::string UtcNow();

}  // namespace j45x::line
