// What of a station's record the line database has not acknowledged yet.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "Cursor.h"

namespace j45x::line {

struct Backlog {
    uint64_t lines = 0;      // whole lines after the cursor
    uint64_t bytes = 0;      // their bytes
    uint64_t tornBytes = 0;  // a last line without its line feed (not counted above)
    bool startsOver = false; // the record was replaced or cut since the cursor was written
    std::string rotated;     // the record the cursor read, renamed beside it: read first (then the files rotated after it)
    UploadCursor cursor;
};

// False with a reason when the record or the cursor cannot be read.
bool MeasureBacklog(const std::string& record, const std::string& cursorPath, Backlog& out, std::string& error);

nlohmann::json BacklogToJson(const std::string& record, const Backlog& backlog);
std::string BacklogToText(const std::string& record, const Backlog& backlog);

}  // namespace j45x::line
