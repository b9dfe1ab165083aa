// A record line (run/README.md) as a row of the line database: every field
// checked and given the column's type here, so that the server never refuses
// a row a station sent (a refused row would hold up every line behind it).
// A field of the wrong type is stored as null, as a reader takes a missing
// field; a line without what a row must have is not a record.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace j45x::line {

enum class RowTable { Cards, Runs, Audit };

// The table's name in the database.
const char* TableName(RowTable table);

enum class LineVerdict {
    Row,           // a row of table
    NotJson,       // does not parse, is not an object, or is nested too deep
    NotRecord,     // no known kind, no ended time or verdict, text the database cannot hold,
                   // a schema that is not a known integer, a card outside the partitions' years
    OtherStation,  // station_id names another station than the uploader's
};

// The newest schema of record lines this uploader knows (run/README.md). A
// line of a newer schema is stored with the fields it knows.
inline constexpr int kKnownSchema = 2;

// Lines nested deeper than this are no records (a record line is 3 deep):
// every walk over a line's values stays within it.
inline constexpr int kLineDepthLimit = 32;

// The years a card's ended time may lie in (UTC): the month partitions'.
inline constexpr int kFirstCardYear = 2000;
inline constexpr int kLastCardYear = 2199;

struct LineRow {
    LineVerdict verdict = LineVerdict::NotJson;
    RowTable table = RowTable::Cards;
    // Column name -> value, the columns of 001_records.sql but uploaded and line_sha256.
    nlohmann::json row;
    std::string reason;   // why not a row: the refused line's reason
    bool newer = false;   // a row of a schema newer than kKnownSchema
};

// The row of one line (without its line feed), read by the uploader of
// station: a run record line (cards, runs), or an audit record line (audit).
LineRow RowOfLine(std::string_view line, const std::string& station);

// The record_id of a line written before record identity: a UUID (version 8,
// RFC 9562) from the first 16 bytes of SHA-256(station + "\n" + line), so the
// same line of the same station always gets the same identity.
std::string DerivedRecordId(const std::string& station, std::string_view line);

// How deep a line's arrays and objects nest (0: a scalar), read without
// parsing it; stops counting past limit.
int NestingDepth(std::string_view line, int limit);

// The UTC year of a record time (IsRecordTime), its zone applied.
int UtcYearOf(const std::string& recordTime);

// The UTC month of a record time, "YYYY-MM": the month partition of cards it
// falls in.
std::string UtcMonthOf(const std::string& recordTime);

// "YYYY-MM-DDTHH:MM:SS[.fraction][Z|+HH:MM|-HH:MM]", a real date of the
// years 1900 to 9999 and a real time: what PostgreSQL takes as timestamptz.
bool IsRecordTime(const std::string& text);


}  // namespace j45x::line
