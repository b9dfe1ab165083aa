#include "line/dashboard/Queries.h"

#include <nlohmann/json.hpp>

namespace j45x::line {

namespace {

// The period's cards as summary rows: the summary's whole hours, and the
// cards of the edges counted one by one. $1..$6: head from/to, hours
// from/to, tail from/to (UTC seconds).
constexpr const char* kCardGrain = R"(
WITH grain AS (
    SELECT hour, station_id, slot, image_sha256, image_name, flash_part, cards, passed
      FROM card_hours
     WHERE hour >= to_timestamp($3::bigint) AND hour < to_timestamp($4::bigint)
    UNION ALL
    SELECT date_trunc('hour', ended, 'UTC'), station_id, COALESCE(slot, ''), COALESCE(image_sha256, ''),
           COALESCE(image_name, ''), COALESCE(flash_part, ''), 1, pass::int
      FROM cards
     WHERE ended >= to_timestamp($1::bigint) AND ended < to_timestamp($2::bigint)
    UNION ALL
    SELECT date_trunc('hour', ended, 'UTC'), station_id, COALESCE(slot, ''), COALESCE(image_sha256, ''),
           COALESCE(image_name, ''), COALESCE(flash_part, ''), 1, pass::int
      FROM cards
     WHERE ended >= to_timestamp($5::bigint) AND ended < to_timestamp($6::bigint)
))";

constexpr const char* kYield = R"(
SELECT CASE WHEN GROUPING(station_id) = 0 THEN 'station'
            WHEN GROUPING(image_sha256) = 0 THEN 'image'
            WHEN GROUPING(flash_part) = 0 THEN 'part'
            WHEN GROUPING(slot) = 0 THEN 'slot' ELSE 'hour' END AS by,
       COALESCE(station_id, image_sha256, flash_part, slot, ''), COALESCE(max(image_name), ''),
       floor(extract(epoch FROM hour))::bigint, sum(cards)::bigint, sum(passed)::bigint
  FROM grain
 GROUP BY GROUPING SETS ((station_id), (image_sha256), (flash_part), (slot), (hour))
 ORDER BY 1, 2, 4)";

constexpr const char* kFailureGrain = R"(
WITH grain AS (
    SELECT step, code, code_text, failures
      FROM failure_hours
     WHERE hour >= to_timestamp($3::bigint) AND hour < to_timestamp($4::bigint)
    UNION ALL
    SELECT COALESCE(line_failed_step(steps), ''), code, COALESCE(code_text, ''), 1
      FROM cards
     WHERE NOT pass AND ended >= to_timestamp($1::bigint) AND ended < to_timestamp($2::bigint)
    UNION ALL
    SELECT COALESCE(line_failed_step(steps), ''), code, COALESCE(code_text, ''), 1
      FROM cards
     WHERE NOT pass AND ended >= to_timestamp($5::bigint) AND ended < to_timestamp($6::bigint)
))";

constexpr const char* kFailureCounts = R"(
SELECT CASE WHEN GROUPING(step) = 0 THEN 'step' ELSE 'code' END,
       COALESCE(step, code::text), COALESCE(max(code_text), ''), sum(failures)::bigint
  FROM grain
 GROUP BY GROUPING SETS ((step), (code))
 ORDER BY 1, 4 DESC, 2)";

constexpr const char* kLatestFailures = R"(
SELECT floor(extract(epoch FROM ended))::bigint, station_id, COALESCE(slot, ''), COALESCE(serial, ''),
       COALESCE(line_failed_step(steps), ''), code, COALESCE(code_text, ''), record_id::text
  FROM cards
 WHERE NOT pass AND ended >= to_timestamp($1::bigint) AND ended < to_timestamp($2::bigint)
 ORDER BY ended DESC, record_id
 LIMIT $3::int)";

constexpr const char* kStations = R"(
SELECT l.station_id, floor(extract(epoch FROM l.last_ended))::bigint,
       floor(extract(epoch FROM f.ended))::bigint, COALESCE(f.slot, ''), COALESCE(f.serial, ''),
       COALESCE(line_failed_step(f.steps), ''), f.code, COALESCE(f.code_text, ''), f.record_id::text
  FROM station_last l
  LEFT JOIN cards f ON f.record_id = l.failure_record AND f.ended = l.failure_ended
 ORDER BY l.station_id)";

constexpr const char* kUploads = R"(
SELECT station_id, sum(lines_read), sum(rows), sum(refused), sum(skipped), sum(conflicts), sum(newer)
  FROM upload_counts GROUP BY station_id ORDER BY station_id)";

constexpr const char* kCardColumns = R"(
SELECT record_id::text, COALESCE(run_id::text, ''), station_id, COALESCE(slot, ''), COALESCE(serial, ''),
       COALESCE(location, ''), COALESCE(flash_part, ''), COALESCE(image_name, ''), COALESCE(image_sha256, ''),
       COALESCE(mode, ''), COALESCE(code_text, ''), COALESCE(version, ''), COALESCE(operator, ''),
       floor(extract(epoch FROM COALESCE(started, ended)))::bigint, floor(extract(epoch FROM ended))::bigint,
       code, COALESCE(attempts, 0), pass, steps::text
  FROM cards)";

constexpr const char* kCardBySerial = " WHERE serial = $1 ORDER BY ended, started, record_id LIMIT $2::int";

constexpr const char* kCardByRecord = R"(
 WHERE serial = (SELECT serial FROM cards WHERE record_id = $1::uuid ORDER BY ended LIMIT 1)
    OR (record_id = $1::uuid AND serial IS NULL)
 ORDER BY ended, started, record_id LIMIT $2::int)";

constexpr const char* kRoleCanWrite = R"(
SELECT has_table_privilege('cards', 'INSERT') OR has_table_privilege('cards', 'UPDATE')
    OR has_table_privilege('cards', 'DELETE') OR has_table_privilege('runs', 'INSERT')
    OR has_table_privilege('runs', 'UPDATE') OR has_table_privilege('runs', 'DELETE'))";

pqxx::result WithSplit(pqxx::transaction_base& tx, const std::string& sql, const Period& period) {
    const PeriodSplit s = SplitAtHours(period.from, period.to);
    return tx.exec_params(sql, s.headFrom, s.headTo, s.hoursFrom, s.hoursTo, s.tailFrom, s.tailTo);
}

FailureRow FailureFrom(const pqxx::row& r, int first) {
    FailureRow f;
    f.ended = r[first].as<int64_t>();
    f.slot = r[first + 1].c_str();
    f.serial = r[first + 2].c_str();
    f.step = r[first + 3].c_str();
    f.code = r[first + 4].as<int>();
    f.codeText = r[first + 5].c_str();
    f.recordId = r[first + 6].c_str();
    return f;
}

std::vector<StepRow> StepsFrom(const std::string& json) {
    std::vector<StepRow> out;
    const auto steps = nlohmann::json::parse(json, nullptr, false);
    if (!steps.is_array()) return out;
    for (const auto& s : steps) {
        if (!s.is_object()) continue;
        StepRow row;
        if (s.contains("step") && s["step"].is_string()) row.step = s["step"].get<std::string>();
        if (s.contains("duration_ms") && s["duration_ms"].is_number()) row.durationMs = s["duration_ms"].get<int64_t>();
        if (s.contains("result") && s["result"].is_number()) row.result = s["result"].get<int64_t>();
        out.push_back(std::move(row));
    }
    return out;
}

std::vector<CardRow> CardsFrom(const pqxx::result& result) {
    std::vector<CardRow> out;
    for (const auto& r : result) {
        CardRow c;
        std::string* texts[] = {&c.recordId, &c.runId, &c.station, &c.slot, &c.serial, &c.location, &c.flashPart,
                                &c.imageName, &c.imageSha256, &c.mode, &c.codeText, &c.version, &c.operatorName};
        for (int i = 0; i < 13; ++i) *texts[i] = r[i].c_str();
        c.started = r[13].as<int64_t>();
        c.ended = r[14].as<int64_t>();
        c.code = r[15].as<int>();
        c.attempts = r[16].as<int>();
        c.pass = r[17].as<bool>();
        c.steps = StepsFrom(r[18].c_str());
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace

std::vector<StationRow> LoadStations(pqxx::transaction_base& tx) {
    std::vector<StationRow> out;
    for (const auto& r : tx.exec(kStations)) {
        StationRow s;
        s.station = r[0].c_str();
        s.lastRecord = r[1].as<int64_t>();
        if (!r[2].is_null()) {
            FailureRow f = FailureFrom(r, 2);
            f.station = s.station;
            s.lastFailure = f;
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<UploadRow> LoadUploads(pqxx::transaction_base& tx) {
    std::vector<UploadRow> out;
    for (const auto& r : tx.exec(kUploads))
        out.push_back({r[0].c_str(), r[1].as<int64_t>(), r[2].as<int64_t>(), r[3].as<int64_t>(), r[4].as<int64_t>(),
                       r[5].as<int64_t>(), r[6].as<int64_t>()});
    return out;
}

YieldRows LoadYield(pqxx::transaction_base& tx, const Period& period) {
    YieldRows out;
    for (const auto& r : WithSplit(tx, std::string(kCardGrain) + kYield, period)) {
        const std::string by = r[0].c_str();
        const int64_t cards = r[4].as<int64_t>(), passed = r[5].as<int64_t>();
        if (by == "hour") {
            out.byHour.push_back({r[3].as<int64_t>(), cards, passed});
            continue;
        }
        CountRow row{r[1].c_str(), by == "image" ? r[2].c_str() : "", cards, passed};
        (by == "station" ? out.byStation : by == "image" ? out.byImage : by == "part" ? out.byPart : out.bySlot)
            .push_back(std::move(row));
    }
    return out;
}

FailureCounts LoadFailureCounts(pqxx::transaction_base& tx, const Period& period) {
    FailureCounts out;
    for (const auto& r : WithSplit(tx, std::string(kFailureGrain) + kFailureCounts, period)) {
        const bool byStep = std::string(r[0].c_str()) == "step";
        ParetoRow row{r[1].c_str(), byStep ? "" : r[2].c_str(), r[3].as<int64_t>()};
        (byStep ? out.byStep : out.byCode).push_back(std::move(row));
    }
    return out;
}

std::vector<FailureRow> LoadLatestFailures(pqxx::transaction_base& tx, const Period& period, int limit) {
    std::vector<FailureRow> out;
    for (const auto& r : tx.exec_params(kLatestFailures, period.from, period.to, limit)) {
        FailureRow f;
        f.ended = r[0].as<int64_t>();
        f.station = r[1].c_str();
        f.slot = r[2].c_str();
        f.serial = r[3].c_str();
        f.step = r[4].c_str();
        f.code = r[5].as<int>();
        f.codeText = r[6].c_str();
        f.recordId = r[7].c_str();
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<CardRow> LoadCardBySerial(pqxx::transaction_base& tx, const std::string& serial, int limit) {
    return CardsFrom(tx.exec_params(std::string(kCardColumns) + kCardBySerial, serial, limit));
}

std::vector<CardRow> LoadCardByRecord(pqxx::transaction_base& tx, const std::string& recordId, int limit) {
    return CardsFrom(tx.exec_params(std::string(kCardColumns) + kCardByRecord, recordId, limit));
}

bool IsRecordId(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool RoleCanWrite(pqxx::transaction_base& tx) { return tx.exec1(kRoleCanWrite)[0].as<bool>(); }

}  // namespace j45x::line
