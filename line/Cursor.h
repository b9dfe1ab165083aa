// The uploader's place in a station's record, kept in a file beside it (or
// where --cursor says) and replaced in one step after each commit. It names
// the record by its identity (device and inode) and proves, before it is
// used again, that the file is still the one it was read from up to its
// offset: the same first line and the same last line before the offset, at
// the same places. A record replaced, or cut and written again, fails the
// proof and is read again from its beginning (rows already held are left
// out); a record renamed away (rotated) is found beside the record by its
// identity and read to its end first, then every file rotated after it, in
// the order they were written, then the record. No secret is kept here.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Files.h"
#include "platform/WriteRule.h"
#include "record/RecordFile.h"

namespace j45x::line {

// What the lines read came to. lines = rows + refused + skipped, always;
// conflicts are part of refused, newer part of rows.
struct LineCounts {
    uint64_t lines = 0;      // lines read (a line feed alone is no line)
    uint64_t rows = 0;       // lines that are rows (new, or held already from an earlier read)
    uint64_t refused = 0;    // lines that cannot be rows, with their reason in the database
    uint64_t skipped = 0;    // other stations' lines
    uint64_t conflicts = 0;  // refused: their record_id is held with other content
    uint64_t newer = 0;      // rows of a schema newer than the uploader knows
    LineCounts& operator+=(const LineCounts& o);
};

struct UploadCursor {
    uint64_t device = 0, inode = 0;  // the file read; 0, 0: the record, whichever file it is
    uint64_t offset = 0;         // every whole line before it is acknowledged
    std::string reading;         // this pass over the file from its beginning (a UUID); empty: none
    std::string firstSha256;     // of the file's first line (its first 1 MB at most)
    uint64_t firstBytes = 0;     // the first line's length with its line feed
    std::string lastSha256;      // of the line that ends at offset (its last 1 MB at most)
    uint64_t lastBytes = 0;
    uint64_t acknowledged = 0;   // lines acknowledged, a line feed alone included
    LineCounts counts;           // every reading's, this record's whole history
    std::string lastSuccess;     // UTC time of the last commit; empty: none yet
};

// RECORD.cursor.
std::string DefaultCursorPath(const std::string& record);

// A missing file is a fresh cursor (true); false with a reason when the file
// cannot be read or is not a cursor. A cursor written before the proof of
// the file's first and last lines loads with offset 0 (it proves nothing).
bool LoadCursor(const std::string& path, UploadCursor& out, std::string& error);
// Replaces the cursor file in one step, by the write rule
// (platform/WriteRule.h): never through a link to one of protect's files,
// nor over the record file the cursor reads. False when refused or not written.
bool SaveCursor(const std::string& path, const UploadCursor& cursor, const platform::ProtectedFiles& protect = {});

// True when the file at path is provably the one the cursor read up to its
// offset (at offset 0: any file).
bool ProvesSameFile(const UploadCursor& cursor, const std::string& path);

// A new reading of the file at the start: offset 0, the counts kept.
void StartReading(UploadCursor& cursor, const std::string& reading);

// The cursor after the slice's first `bytes` bytes (whole lines) were
// acknowledged; lines is how many lines they hold, a line feed alone included.
void Advance(UploadCursor& cursor, const RecordSlice& slice, size_t bytes, uint64_t lines);

// The line from start to end (after its line feed), read from the file
// (a line too long for a slice), acknowledged.
void AdvancePastLine(UploadCursor& cursor, const std::string& path, uint64_t start, uint64_t end);

// The SHA-256 (hexadecimal) of the line at [start, end) of the file, over
// its first 1 MB at most: what stands for a line too long to hold.
std::string LongLineSha256(const std::string& path, uint64_t start, uint64_t end, bool fromEnd);

// The file beside the record whose name is the record's followed by "." or
// "-" and anything (runs.jsonl.1, runs.jsonl-20270104) and whose identity is
// the one given: where a rotation put the record a cursor read. Empty: none.
std::string FindRotated(const std::string& record, const platform::FileIdentity& identity);

// True when the cursor names no file (the record, whichever file it is) or
// names the one with this identity: a read of a path can meet another file
// when a rotation renames it between the look and the read.
bool CursorReads(const UploadCursor& cursor, const platform::FileIdentity& file);

// A new reading of the file with this identity (the next file of the
// record's) from its beginning, the counts kept.
void StartReadingFile(UploadCursor& cursor, const platform::FileIdentity& file);

struct NamedFile {
    std::string path;
    platform::FileIdentity identity;
};

// The file to read after the rotated file `done` (beside the record, read to
// its end): the oldest of the files beside the record (as FindRotated names
// them) last written after it, else the record itself (no identity: there
// is none yet). Oldest is by the last write, then the rename (the change
// time), then the identity; the cursor at cursorPath (and the record's
// default cursor) is no record file. However many rotations came between
// two reads, each file is read in its turn.
NamedFile NextRecordFile(const std::string& record, const platform::FileIdentity& done, const std::string& cursorPath);

}  // namespace j45x::line
