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

// The cards a page looks at: of one station, flash part or image (its
// SHA-256) when given; empty: all.
struct CardFilter {
    std::string station, part, image;
    bool Any() const { return !station.empty() || !part.empty() || !image.empty(); }
};

// What a filter may choose from: the stations, flash parts and images
// (with a file name) that sent cards in a period.
struct FilterChoices {
    std::vector<std::string> stations, parts;
    std::vector<std::pair<std::string, std::string>> images;  // SHA-256, file name
};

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

// The cards (serials; a record without one is a card of its own) whose
// first test lies in a period: how many, how many passed that first test,
// and how many passed their latest test so far. A station's row has the
// cards first tested there.
struct PassRow {
    std::string station;
    int64_t cards = 0, firstPassed = 0, finalPassed = 0;
};

struct PassYield {
    std::vector<PassRow> byStation;
    PassRow line;  // every station's cards together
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
YieldRows LoadYield(pqxx::transaction_base& tx, const Period& period, const CardFilter& filter = {});
PassYield LoadPassYield(pqxx::transaction_base& tx, const Period& period, const CardFilter& filter = {});
FailureCounts LoadFailureCounts(pqxx::transaction_base& tx, const Period& period, const CardFilter& filter = {});
// The latest failures of the period, newest first, at most limit.
std::vector<FailureRow> LoadLatestFailures(pqxx::transaction_base& tx, const Period& period, int limit,
                                           const CardFilter& filter = {});
FilterChoices LoadFilterChoices(pqxx::transaction_base& tx, const Period& period);
// Every record of a serial, oldest first (at most limit).
std::vector<CardRow> LoadCardBySerial(pqxx::transaction_base& tx, const std::string& serial, int limit);
// The records of the serial that a record ID names (or that record alone
// when it carries no serial).
std::vector<CardRow> LoadCardByRecord(pqxx::transaction_base& tx, const std::string& recordId, int limit);


// How the connected role may change what the pages show (the records or
// the summaries), e.g. "dashboard may INSERT cards"; empty when it may
// only read them. The dashboard refuses to serve with such a role.
std::string RoleMayChange(pqxx::transaction_base& tx);

}  // namespace j45x::line
