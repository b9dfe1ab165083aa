/*
 * Turns one line of a station's record into a JSON row for the runs, cards or audit table, or into
 * a verdict with the reason it is none. RowOfLine drives it: nesting is measured on the raw text,
 * the text is parsed, and then the kind of record picks the audit path or the one runs and cards
 * share. The field helpers answer null for a value that is missing or malformed, and their callers
 * decide which nulls refuse the line and which become empty columns. Times are checked for form
 * first, because the UTC month arithmetic relies on it. Nothing is kept between lines.
 */
#include "RecordRows.h"

#include <sodium.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <limits>

#include "base/PciLocation.h"
#include "platform/Uuid.h"

namespace j45x::line {

namespace {

using Json = nlohmann::json;

// PostgreSQL's text and jsonb hold no NUL character. A value nested deeper
// than the limit counts as holding one: it is no record either.
bool HoldsNul(const Json& j, int depth = 0) {
    // Bounds the recursion. RowOfLine has already refused deeper text, and a value inside n
    // brackets is visited at depth n, so a line that got this far stays within the limit.
    if (depth > kLineDepthLimit) return true;
    if (j.is_string()) return j.get_ref<const std::string&>().find('\0') != std::string::npos;
    if (j.is_object()) {
        // Keys are checked as well as values, since unknown audit fields are stored under their
        // own names.
        for (auto it = j.begin(); it != j.end(); ++it)
            if (it.key().find('\0') != std::string::npos || HoldsNul(it.value(), depth + 1)) return true;
    } else if (j.is_array()) {
        for (const Json& e : j)
            if (HoldsNul(e, depth + 1)) return true;
    }
    return false;
}

// The line's schema: absent is 1; a known one or a newer integer; anything
// else (text, a fraction, 0 or less, past 32 bits) is none (0).
int SchemaOf(const Json& line) {
    auto it = line.find("schema");
    if (it == line.end()) return 1;
    if (!it->is_number_integer()) return 0;
    // The parser stores non-negative integers as unsigned. The range is tested at full width
    // before narrowing: 4294967297 cut to 32 bits would pass for schema 1.
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        return v >= 1 && v <= uint64_t(std::numeric_limits<int32_t>::max()) ? int(v) : 0;
    }
    const int64_t v = it->get<int64_t>();
    return v >= 1 && v <= std::numeric_limits<int32_t>::max() ? int(v) : 0;
}

// Null when the field is absent or not a string; a number is not converted, so "serial": 123 gives
// null.
Json TextOf(const Json& line, const char* field) {
    auto it = line.find(field);
    return it != line.end() && it->is_string() ? *it : Json();
}

// An integer column (PostgreSQL integer: 32 bits, signed).
Json IntOf(const Json& line, const char* field) {
    auto it = line.find(field);
    if (it == line.end()) return Json();
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        // Out of range becomes null, never a wrapped value: 2147483647 is kept, 2147483648 is not.
        return v <= uint64_t(std::numeric_limits<int32_t>::max()) ? Json(v) : Json();
    }
    if (it->is_number_integer()) {
        const int64_t v = it->get<int64_t>();
        return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max() ? Json(v) : Json();
    }
    return Json();
}

// The text is kept as written, zone included; it is only checked, not converted to UTC.
Json TimeOf(const Json& line, const char* field) {
    const Json t = TextOf(line, field);
    return t.is_string() && IsRecordTime(t.get<std::string>()) ? t : Json();
}

Json UuidOf(const Json& line, const char* field) {
    Json t = TextOf(line, field);
    if (!t.is_string() || !platform::IsUuidText(t.get<std::string>())) return Json();
    std::string s = t.get<std::string>();
    // Lower case gives one spelling per id, the same one DerivedRecordId writes.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads exactly n digits at a position and fails if the text ends before them, so callers need no
// length check of their own. On failure value may hold the digits read so far.
bool Digits(const std::string& s, size_t at, size_t n, int& value) {
    if (at + n > s.size()) return false;
    value = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// month must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// The zone's offset east of UTC in minutes, from at (IsRecordTime checked
// the form; no zone is UTC).
int ZoneMinutes(const std::string& s, size_t at) {
    while (at < s.size() && s[at] != 'Z' && s[at] != '+' && s[at] != '-') ++at;
    // The loop above has stepped over any fraction of a second, so at is the zone's first
    // character or the end.
    if (at >= s.size() || s[at] == 'Z') return 0;
    int h = 0, m = 0;
    Digits(s, at + 1, 2, h);
    Digits(s, at + 4, 2, m);
    // "+05:30" gives 330 and "-03:00" gives -180; UTC is the local time minus this.
    return (s[at] == '-' ? -1 : 1) * (h * 60 + m);
}

// Accepts nothing, "Z" or a full "+hh:mm" that ends the text; "+0530" and "+05" fail. The largest
// offset is 15:59, under a day, which UtcMonthOf relies on when it moves by one month at most.
bool ZoneFrom(const std::string& s, size_t at) {
    if (at == s.size()) return true;
    if (s[at] == 'Z') return at + 1 == s.size();
    int h = 0, m = 0;
    return (s[at] == '+' || s[at] == '-') && s.size() == at + 6 && Digits(s, at + 1, 2, h) && s[at + 3] == ':' &&
           Digits(s, at + 4, 2, m) && h <= 15 && m < 60;
}

// The release written: "none" or {"name", "version", "manifest_sha256"}.
void AddRelease(const Json& line, Json& row) {
    auto it = line.find("release");
    // The text "none" is no object, so it becomes an empty one and all three columns are null.
    const Json release = it != line.end() && it->is_object() ? *it : Json::object();
    row["release_name"] = TextOf(release, "name");
    row["release_version"] = TextOf(release, "version");
    row["release_manifest_sha256"] = TextOf(release, "manifest_sha256");
}

// A location needs all three numbers; with one missing there is none, rather than a partial one.
Json LocationOf(const Json& line) {
    const Json bus = IntOf(line, "bus"), device = IntOf(line, "device"), function = IntOf(line, "function");
    if (bus.is_null() || device.is_null() || function.is_null()) return Json();
    return LocationText(uint32_t(bus.get<int>()), uint32_t(device.get<int>()), uint32_t(function.get<int>()));
}

// Sets every key even when the line lacks it, so card rows share one shape: null for plain
// columns, an empty array for steps and an empty object for options.
void AddCardFields(const Json& line, Json& row) {
    for (const char* f : {"slot", "serial", "flash_part", "flash_id", "image_sha256", "image_approval", "code_text"})
        row[f] = TextOf(line, f);
    for (const char* f : {"controller", "vendor_id", "device_id", "link_gen", "image_size", "attempts", "code"})
        row[f] = IntOf(line, f);
    row["image_name"] = TextOf(line, "image");
    row["location"] = LocationOf(line);
    auto steps = line.find("steps");
    row["steps"] = steps != line.end() && steps->is_array() ? *steps : Json::array();
    auto options = line.find("options");
    row["options"] = options != line.end() && options->is_object() ? *options : Json::object();
}

// Nothing here refuses a run: a missing exit_code stays null, while RowOfLine refuses a card
// without a code.
void AddRunFields(const Json& line, Json& row) {
    row["controllers"] = IntOf(line, "controllers");
    row["exit_code"] = IntOf(line, "exit_code");
    row["image_approval"] = TextOf(line, "image_approval");
}

// Starts from a new LineRow, so fields already filled in by the caller are dropped with the
// refusal.
LineRow NotRecord(const char* reason) {
    LineRow out;
    out.verdict = LineVerdict::NotRecord;
    out.reason = reason;
    return out;
}

// The record_id of a line: its own, or one derived from its bytes. Null when
// the line names one that is not a UUID.
Json RecordIdOf(const Json& line, const std::string& station, std::string_view text) {
    // A record_id that is present but null or malformed is not replaced by a derived one; the null
    // sends the line to refusal.
    if (line.contains("record_id")) return UuidOf(line, "record_id");
    return DerivedRecordId(station, text);
}

// An audit line: time, event and who; the event's own fields as details.
LineRow AuditRow(const Json& line, std::string_view text, const std::string& station) {
    LineRow out;
    out.verdict = LineVerdict::Row;
    out.table = RowTable::Audit;
    Json& row = out.row;
    row["time"] = TimeOf(line, "time");
    if (row["time"].is_null()) return NotRecord("no time");
    row["event"] = TextOf(line, "event");
    if (row["event"].is_null()) return NotRecord("no event");
    row["record_id"] = RecordIdOf(line, station, text);
    if (row["record_id"].is_null()) return NotRecord("record_id is not a UUID");
    row["station_id"] = station;
    for (const char* f : {"operator", "host", "program"}) row[f] = TextOf(line, f);
    Json details = Json::object();
    // Whatever is not yet a key of row goes to details, so a field with its own column has to be
    // set before this loop. A schema field lands here too, as audit rows get no schema_version.
    for (auto it = line.begin(); it != line.end(); ++it)
        if (!row.contains(it.key()) && it.key() != "kind") details[it.key()] = it.value();
    row["details"] = details;
    return out;
}

}  // namespace

const char* TableName(RowTable table) {
    switch (table) {
        case RowTable::Runs: return "runs";
        case RowTable::Audit: return "audit";
        case RowTable::Cards: break;
    }
    return "cards";
}

bool IsRecordTime(const std::string& s) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length test stands before the first s[4], which keeps the fixed positions inside the
    // text.
    if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
        !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != ' ') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
        !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second))
        return false;
    // The month's range is tested before DaysInMonth uses it as an index. A leap second (:60) is
    // refused.
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    size_t at = 19;
    if (at < s.size() && s[at] == '.') {
        const size_t first = ++at;
        while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
        // A point needs one to nine digits after it.
        if (at == first || at - first > 9) return false;
    }
    return ZoneFrom(s, at);
}


// atoi stops at the hyphen, so "2027-01" gives 2027.
int UtcYearOf(const std::string& s) { return std::atoi(UtcMonthOf(s).c_str()); }

// Needs a text IsRecordTime accepted, since the results of Digits are not looked at. Seconds are
// left out because zones are whole minutes and cannot carry them over midnight.
std::string UtcMonthOf(const std::string& s) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    Digits(s, 0, 4, year);
    Digits(s, 5, 2, month);
    Digits(s, 8, 2, day);
    Digits(s, 11, 2, hour);
    Digits(s, 14, 2, minute);
    // A zone moves the time by less than a day: only the first and last
    // days of a month can change it.
    const int minutes = hour * 60 + minute - ZoneMinutes(s, 19);
    int shift = 0;
    if (day == 1 && minutes < 0) shift = -1;
    if (day == DaysInMonth(year, month) && minutes >= 24 * 60) shift = 1;
    // Counting in months carries the year. "2027-01-01T00:30:00+01:00" has minutes 30 - 60 = -30
    // and shift -1, so 2027 * 12 + 0 - 1 = 24323, which is 2026-12.
    const int months = year * 12 + (month - 1) + shift;
    year = months / 12;
    month = months % 12 + 1;
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d", year, month);
    return text;
}

// Counts brackets outside strings without parsing: {"a":"[[","b":[1]} gives 2. The scan stops once
// the limit is passed, so the result is at most limit + 1 and not the true depth of a deeper line.
int NestingDepth(std::string_view line, int limit) {
    int depth = 0, deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < line.size() && deepest <= limit; ++i) {
        const char c = line[i];
        if (inString) {
            // Skips the escaped character, or \" would be taken for the end of the string.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            // Can fall below zero on a stray closing bracket; such text is not JSON, and the parse
            // refuses it.
            --depth;
        }
    }
    return deepest;
}

// The same bytes from the same station give the same id, so a line read again maps to the row it
// made before. Any change in the bytes, even a space, gives another id.
std::string DerivedRecordId(const std::string& station, std::string_view line) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    // The line feed separates the two parts: without it station "A" with line "Bx" would hash like
    // station "AB" with line "x".
    const std::string head = station + "\n";
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(head.data()), head.size());
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(line.data()), line.size());
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    digest[6] = uint8_t((digest[6] & 0x0F) | 0x80);  // version 8: the bits are the application's
    digest[8] = uint8_t((digest[8] & 0x3F) | 0x80);  // the RFC's variant
    std::string out;
    char hex[3];
    // Uses the first 16 of the digest's 32 bytes, grouped 8-4-4-4-12 as a UUID is written.
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

LineRow RowOfLine(std::string_view text, const std::string& station) {
    // Measured before the parse, so that neither the parser nor the recursive walk in HoldsNul
    // meets unbounded nesting.
    if (NestingDepth(text, kLineDepthLimit) > kLineDepthLimit) {
        LineRow deep;
        deep.reason = "nested deeper than " + std::to_string(kLineDepthLimit) + " levels";
        return deep;
    }
    // The last argument turns exceptions off: bad text comes back as a discarded value.
    const Json line = Json::parse(text.begin(), text.end(), nullptr, false);
    if (line.is_discarded() || !line.is_object()) {
        LineRow notJson;
        notJson.reason = line.is_discarded() ? "not JSON" : "not a JSON object";
        return notJson;
    }
    const std::string kind = line.value("kind", "");
    if (kind != "controller" && kind != "run" && kind != "audit") return NotRecord("no kind of record");
    if (HoldsNul(line)) return NotRecord("a NUL character");
    const Json stationOfLine = TextOf(line, "station_id");
    if (kind == "audit" && stationOfLine.is_string() && stationOfLine.get<std::string>() != station) {
        LineRow other;
        other.verdict = LineVerdict::OtherStation;
        other.reason = "station_id " + stationOfLine.get<std::string>();
        return other;
    }
    if (kind == "audit") return AuditRow(line, text, station);
    LineRow out;
    out.verdict = LineVerdict::Row;
    out.table = kind == "run" ? RowTable::Runs : RowTable::Cards;
    Json& row = out.row;
    row["ended"] = TimeOf(line, "ended");
    if (row["ended"].is_null()) return NotRecord("no ended time");
    // The year is taken in UTC, not as written: "1999-12-31T23:30:00-01:00" counts as 2000. The
    // bounds hold for cards only; runs have none.
    const int year = UtcYearOf(row["ended"].get<std::string>());
    if (out.table == RowTable::Cards && (year < kFirstCardYear || year > kLastCardYear))
        return NotRecord("ended outside the years 2000 to 2199");
    auto pass = line.find("pass");
    if (pass == line.end() || !pass->is_boolean()) return NotRecord("no pass");
    row["pass"] = *pass;
    const Json stationId = TextOf(line, "station_id");
    // A line without a station_id counts as this station's own.
    if (stationId.is_string() && stationId.get<std::string>() != station) {
        out.verdict = LineVerdict::OtherStation;
        out.reason = "station_id " + stationId.get<std::string>();
        return out;
    }
    row["station_id"] = station;
    row["record_id"] = RecordIdOf(line, station, text);
    if (row["record_id"].is_null()) return NotRecord("record_id is not a UUID");
    // A malformed run_id only leaves the column null, unlike a malformed record_id, which refuses
    // the line.
    row["run_id"] = UuidOf(line, "run_id");
    const int schema = SchemaOf(line);
    if (schema == 0) return NotRecord("schema is not a known integer");
    row["schema_version"] = schema;
    // A newer schema is flagged, not refused; the fields known here are still read.
    out.newer = schema > kKnownSchema;
    for (const char* f : {"line", "host", "version", "operator", "mode"}) row[f] = TextOf(line, f);
    row["started"] = TimeOf(line, "started");
    AddRelease(line, row);
    if (out.table == RowTable::Cards) {
        AddCardFields(line, row);
        // Also refuses a code that is not an integer or does not fit 32 bits, since IntOf gives
        // null for both.
        if (row["code"].is_null()) return NotRecord("no code");
    } else {
        AddRunFields(line, row);
    }
    return out;
}

}  // namespace j45x::line
