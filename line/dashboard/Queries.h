// The dashboard's reads of the line database: named constant queries with
// bound parameters, each returning plain rows. Times are UTC seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <vector>

#include "line/dashboard/Period.h"

namespace j45x::line {

struct FailureRow {
    int64_t ended = 0;
    std::string station, slot, serial, step, codeText, recordId;
    int code = 0;
};

struct StationRow {
    std::string station;
    int64_t lastRecord = 0;
    std::optional<FailureRow> lastFailure;
};

// What a station's uploads read: lines read = rows + refused + skipped
// (other stations' lines); conflicts are part of refused, newer of rows.
struct UploadRow {
    std::string station;
    int64_t lines = 0, rows = 0, refused = 0, skipped = 0, conflicts = 0, newer = 0;
};

struct CountRow {
    std::string key, name;  // name: the image's file name beside its SHA-256
    int64_t cards = 0, passed = 0;
};

struct HourRow {
    int64_t hour = 0;
    int64_t cards = 0, passed = 0;
};

// Cards and passes over a period, grouped five ways in one pass.
struct YieldRows {
    std::vector<CountRow> byStation, byImage, byPart, bySlot;
    std::vector<HourRow> byHour;  // UTC hours, oldest first
};

struct ParetoRow {
    std::string key, text;
    int64_t failures = 0;
};

struct FailureCounts {
    std::vector<ParetoRow> byStep, byCode;  // largest first
};

struct StepRow {
    std::string step;
    int64_t durationMs = 0;
    int64_t result = 0;
};

struct CardRow {
    std::string recordId, runId, station, slot, serial, location, flashPart, imageName, imageSha256, mode,
        codeText, version, operatorName;
    int64_t started = 0, ended = 0;
    int code = 0, attempts = 0;
    bool pass = false;
    std::vector<StepRow> steps;
};

// Every station that ever sent a record, with its latest record and failure.
std::vector<StationRow> LoadStations(pqxx::transaction_base& tx);
// Every station's upload counts, by station.
std::vector<UploadRow> LoadUploads(pqxx::transaction_base& tx);
YieldRows LoadYield(pqxx::transaction_base& tx, const Period& period);
FailureCounts LoadFailureCounts(pqxx::transaction_base& tx, const Period& period);
// The latest failures of the period, newest first, at most limit.
std::vector<FailureRow> LoadLatestFailures(pqxx::transaction_base& tx, const Period& period, int limit);
// Every record of a serial, oldest first (at most limit).
std::vector<CardRow> LoadCardBySerial(pqxx::transaction_base& tx, const std::string& serial, int limit);
// The records of the serial that a record ID names (or that record alone
// when it carries no serial).
std::vector<CardRow> LoadCardByRecord(pqxx::transaction_base& tx, const std::string& recordId, int limit);

// A record ID as the records write it: a UUID in its 8-4-4-4-12 form.
bool IsRecordId(const std::string& text);

// Whether the connected role may change the records (the dashboard refuses
// to serve with such a role).
bool RoleCanWrite(pqxx::transaction_base& tx);

}  // namespace j45x::line
