/*
 * Answers the dashboard's questions with PostgreSQL queries run through libpqxx in the caller's
 * transaction, and copies the results into plain structs by column position. Counts over a period
 * go through WithSplit, which cuts the period with SplitPeriod and binds fifteen parameters; the
 * macros build SQL around those numbers, adding day and hour summaries to signed single cards so
 * that the sums fit the period's exact bounds. The other queries number their own parameters. A
 * select list and the loader that reads it have to change together, as do WithSplit's argument
 * order and the macros.
 */
#include "line/dashboard/Queries.h"

#include <nlohmann/json.hpp>

namespace j45x::line {

namespace {

// The cards of a filter: the parameters S (station), P (flash part) and I
// (image's SHA-256), each '' for any.
#define CARD_FILTER(S, P, I)                                                                                   \
    "(" S " = '' OR station_id = " S ") AND (" P " = '' OR COALESCE(flash_part, '') = " P ") AND (" I " = '' OR " \
    "COALESCE(image_sha256, '') = " I ")"

// A period's summary rows: the whole UTC days (D) and the rest of the whole
// hours (H) of a PeriodSplit. $3/$4: hours from/to; $10/$11: days from/to.
#define IN_DAYS(D) D " >= to_timestamp($10::bigint) AND " D " < to_timestamp($11::bigint)"
// The hours on both sides of the whole days: from Monday 22:00 to Thursday 03:00 the days are
// Tuesday and Wednesday, which leaves two hours of Monday and three of Thursday. Without a whole
// day $10 and $11 both equal $4, so the first half spans all the hours and the second is empty.
#define IN_HOURS(H)                                                                                             \
    "((" H " >= to_timestamp($3::bigint) AND " H " < to_timestamp($10::bigint)) OR (" H                        \
    " >= to_timestamp($11::bigint) AND " H " < to_timestamp($4::bigint)))"
// The cards of the edges, one by one: added, $1/$2 head from/to and $5/$6
// tail from/to; taken away from their hours' summaries, $12/$13 and $14/$15.
#define IN_RANGE(E, A, B) "(" E " >= to_timestamp(" A "::bigint) AND " E " < to_timestamp(" B "::bigint))"
// Cards outside the period but inside an hour whose summary is counted whole. For a period from
// 10:20, an hour of 30 cards with 8 before 10:20 counts as 30 - 8 = 22. An edge without a cut has
// equal bounds here and matches nothing.
#define AT_CUTS(E) "(" IN_RANGE(E, "$12", "$13") " OR " IN_RANGE(E, "$14", "$15") ")"
// Added and cut ranges don't overlap, as SplitPeriod empties the head or tail wherever it cuts;
// that is why SIGN needs to test only the cuts.
#define AT_EDGES(E) \
    "(" IN_RANGE(E, "$1", "$2") " OR " IN_RANGE(E, "$5", "$6") " OR " AT_CUTS(E) ")"
// 1 for a card at the edges that is added, -1 for one taken away.
#define SIGN(E) "(CASE WHEN " AT_CUTS(E) " THEN -1 ELSE 1 END)"
// The filter on summary rows, whose missing values are ''.
#define SUMMARY_FILTER \
    "($7 = '' OR station_id = $7) AND ($8 = '' OR flash_part = $8) AND ($9 = '' OR image_sha256 = $9)"

// The period's cards as summary rows: the days, the hours outside them, and
// the cards of the edges (those also by their hour, for the hour by hour
// counts). $1..$6 and $10..$15 as WithSplit gives them, $7..$9 the filter.
constexpr const char* kCardGrain = R"(
WITH edges AS MATERIALIZED (
    SELECT date_trunc('hour', ended, 'UTC') AS hour, station_id, COALESCE(slot, '') AS slot,
           COALESCE(image_sha256, '') AS image_sha256, COALESCE(image_name, '') AS image_name,
           COALESCE(flash_part, '') AS flash_part, )" SIGN("ended") R"( AS cards,
           )" SIGN("ended") R"( * pass::int AS passed
      FROM cards
     WHERE )" AT_EDGES("ended") R"( AND )" CARD_FILTER("$7", "$8", "$9") R"(
), grain AS (
    SELECT station_id, slot, image_sha256, image_name, flash_part, cards, passed
      FROM card_days WHERE )" IN_DAYS("day") R"( AND )" SUMMARY_FILTER R"(
    UNION ALL
    SELECT station_id, slot, image_sha256, image_name, flash_part, cards, passed
      FROM card_hours WHERE )" IN_HOURS("hour") R"( AND )" SUMMARY_FILTER R"(
    UNION ALL
    SELECT station_id, slot, image_sha256, image_name, flash_part, cards, passed FROM edges
), hours AS (
    SELECT hour, cards, passed
      FROM card_hour_totals
     WHERE hour >= to_timestamp($3::bigint) AND hour < to_timestamp($4::bigint) AND )" SUMMARY_FILTER R"(
    UNION ALL
    SELECT hour, cards, passed FROM edges
))";

// The four groupings over the grain's keys summed first (a few hundred), so
// that each of the grain's rows is hashed once, not once for each grouping.
constexpr const char* kYield = R"(
SELECT CASE WHEN GROUPING(station_id) = 0 THEN 'station'
            WHEN GROUPING(image_sha256) = 0 THEN 'image'
            WHEN GROUPING(flash_part) = 0 THEN 'part' ELSE 'slot' END AS by,
       COALESCE(station_id, image_sha256, flash_part, slot, ''), COALESCE(max(image_name), ''), 0::bigint,
       sum(cards)::bigint, sum(passed)::bigint
  FROM (SELECT station_id, slot, image_sha256, image_name, flash_part, sum(cards) AS cards, sum(passed) AS passed
          FROM grain GROUP BY 1, 2, 3, 4, 5) g
 GROUP BY GROUPING SETS ((station_id), (image_sha256), (flash_part), (slot))
HAVING sum(cards) <> 0
UNION ALL
SELECT 'hour', '', '', floor(extract(epoch FROM hour))::bigint, sum(cards)::bigint, sum(passed)::bigint
  FROM hours GROUP BY hour HAVING sum(cards) <> 0
 ORDER BY 1, 2, 4)";

// The cards first tested in the period: the days, the hours outside them,
// and the cards of the edges one by one (parameters as kCardGrain's).
constexpr const char* kPassYield = R"(
WITH grain AS (
    SELECT station_id, cards, first_passed, final_passed
      FROM card_first_days WHERE )" IN_DAYS("day") R"( AND )" SUMMARY_FILTER R"(
    UNION ALL
    SELECT station_id, cards, first_passed, final_passed
      FROM card_first_hours WHERE )" IN_HOURS("hour") R"( AND )" SUMMARY_FILTER R"(
    UNION ALL
    SELECT station_id, )" SIGN("first_ended") R"(, )" SIGN("first_ended") R"( * first_pass::int,
           )" SIGN("first_ended") R"( * last_pass::int
      FROM card_serials
     WHERE )" AT_EDGES("first_ended") R"( AND )" CARD_FILTER("$7", "$8", "$9") R"(
    UNION ALL
    SELECT station_id, )" SIGN("ended") R"(, )" SIGN("ended") R"( * pass::int, )" SIGN("ended") R"( * pass::int
      FROM cards
     WHERE serial IS NULL AND )" AT_EDGES("ended") R"( AND )" CARD_FILTER("$7", "$8", "$9") R"(
)
SELECT GROUPING(station_id), COALESCE(station_id, ''), COALESCE(sum(cards), 0)::bigint,
       COALESCE(sum(first_passed), 0)::bigint, COALESCE(sum(final_passed), 0)::bigint
  FROM grain
 GROUP BY GROUPING SETS ((station_id), ())
HAVING sum(cards) > 0 OR GROUPING(station_id) = 1
 ORDER BY 1, 2)";

// The failed cards of the period: the days, the hours outside them (of
// failure_hours without a flash part or image in the filter, which holds
// fewer rows an hour), and the cards of the edges one by one.
constexpr const char* kFailureGrain = R"(
WITH grain AS (
    SELECT step, code, code_text, failures
      FROM failure_days WHERE )" IN_DAYS("day") R"( AND )" SUMMARY_FILTER R"(
    UNION ALL
    SELECT step, code, code_text, failures
      FROM failure_hours WHERE )" IN_HOURS("hour") R"( AND ($7 = '' OR station_id = $7) AND $8 = '' AND $9 = ''
    UNION ALL
    SELECT step, code, code_text, failures
      FROM failure_hour_totals WHERE )" IN_HOURS("hour") R"( AND ($8 <> '' OR $9 <> '') AND )" SUMMARY_FILTER R"(
    UNION ALL
    SELECT COALESCE(line_failed_step(steps), ''), code, COALESCE(code_text, ''), )" SIGN("ended") R"(
      FROM cards
     WHERE NOT pass AND )" AT_EDGES("ended") R"( AND )" CARD_FILTER("$7", "$8", "$9") R"(
))";

// Appended to kFailureGrain, whose rows it sums once by step and once by code. HAVING drops a key
// whose cut cards cancel its summary, such as 2 failures less 2. Equal counts are ordered by key,
// so the lists come out the same each time.
constexpr const char* kFailureCounts = R"(
SELECT CASE WHEN GROUPING(step) = 0 THEN 'step' ELSE 'code' END,
       COALESCE(step, code::text), COALESCE(max(code_text), ''), sum(failures)::bigint
  FROM grain
 GROUP BY GROUPING SETS ((step), (code))
HAVING sum(failures) <> 0
 ORDER BY 1, 4 DESC, 2)";

// Reads the cards over the period's own bounds, without a split, since it needs records and not
// counts. Its numbering is its own: $1 and $2 the period, $3 the limit, $4 to $6 the filter.
// record_id orders failures that ended at the same instant, which keeps the cut at the limit
// repeatable.
constexpr const char* kLatestFailures = R"(
SELECT floor(extract(epoch FROM ended))::bigint, station_id, COALESCE(slot, ''), COALESCE(serial, ''),
       COALESCE(line_failed_step(steps), ''), code, COALESCE(code_text, ''), record_id::text
  FROM cards
 WHERE NOT pass AND ended >= to_timestamp($1::bigint) AND ended < to_timestamp($2::bigint)
   AND )" CARD_FILTER("$4", "$5", "$6") R"(
 ORDER BY ended DESC, record_id
 LIMIT $3::int)";

// The stations, flash parts and images of the whole UTC days [$3, $4) and
// of the other hours in [$1, $2).
constexpr const char* kFilterChoices = R"(
WITH c AS MATERIALIZED (
    SELECT DISTINCT station_id, flash_part, image_sha256, image_name
      FROM (SELECT station_id, flash_part, image_sha256, image_name
              FROM card_days WHERE day >= to_timestamp($3::bigint) AND day < to_timestamp($4::bigint)
            UNION ALL
            SELECT station_id, flash_part, image_sha256, image_name
              FROM card_hours
             WHERE (hour >= to_timestamp($1::bigint) AND hour < to_timestamp($3::bigint))
                OR (hour >= to_timestamp($4::bigint) AND hour < to_timestamp($2::bigint))) r
)
SELECT DISTINCT 'station', station_id, '' FROM c
UNION
SELECT DISTINCT 'part', flash_part, '' FROM c
UNION
SELECT DISTINCT 'image', image_sha256, image_name FROM c
ORDER BY 1, 2, 3)";

// The left join keeps a station without a failure, with a null end time in column 2 to tell it by.
// Record ID and end time must both match, so a card with the same ID but another end isn't joined.
// Columns 2 to 8 stand in the order FailureFrom reads.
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

// Stops at FROM cards so that either clause below can be appended; each begins with its own white
// space. A record without a start takes its end, which makes its duration 0. A null steps reads as
// empty text, from which StepsFrom makes no steps.
constexpr const char* kCardColumns = R"(
SELECT record_id::text, COALESCE(run_id::text, ''), station_id, COALESCE(slot, ''), COALESCE(serial, ''),
       COALESCE(location, ''), COALESCE(flash_part, ''), COALESCE(image_name, ''), COALESCE(image_sha256, ''),
       COALESCE(mode, ''), COALESCE(code_text, ''), COALESCE(version, ''), COALESCE(operator, ''),
       floor(extract(epoch FROM COALESCE(started, ended)))::bigint, floor(extract(epoch FROM ended))::bigint,
       code, COALESCE(attempts, 0), pass, steps::text
  FROM cards)";

// Oldest first under a limit: a serial with more records than that leaves out its newest.
constexpr const char* kCardBySerial = " WHERE serial = $1 ORDER BY ended, started, record_id LIMIT $2::int";

// For a record with a serial, the first arm finds that serial's records. Without one the subquery
// gives null, the comparison is never true, and the second arm returns what stands under the ID
// itself. LIMIT 1 keeps the subquery to a single value if several rows share the ID. Text that is
// no UUID makes the cast fail and the query throw.
constexpr const char* kCardByRecord = R"(
 WHERE serial = (SELECT serial FROM cards WHERE record_id = $1::uuid ORDER BY ended LIMIT 1)
    OR (record_id = $1::uuid AND serial IS NULL)
 ORDER BY ended, started, record_id LIMIT $2::int)";

// What the pages show: the records and the summaries, every partition of
// them included.
constexpr const char* kShownTables =
    "{runs,cards,card_hours,failure_hours,station_last,card_serials,card_first_hours,upload_counts,card_days,"
    "failure_days,card_first_days,card_hour_totals,failure_hour_totals}";

// Each way the connected role, or a role it may become, could change what
// the pages show: a superuser, row-level security bypassed, an owner, a
// writer of the records or the summaries (of the whole table or of some of
// its columns), or one that may create tables where the pages look them up.
constexpr const char* kRoleMayChange = R"(
WITH mine AS (
    SELECT oid, rolname, rolsuper, rolbypassrls FROM pg_roles WHERE pg_has_role(current_user, oid, 'MEMBER')
), shown AS (
    SELECT c.oid, c.oid::regclass::text AS name
      FROM pg_class c, unnest($1::text[]) AS t(name)
     WHERE c.oid = to_regclass(t.name)
        OR c.oid IN (SELECT relid FROM pg_partition_tree(to_regclass(t.name)))
)
SELECT rolname || ' is a superuser' FROM mine WHERE rolsuper
UNION ALL
SELECT rolname || ' bypasses row-level security' FROM mine WHERE rolbypassrls
UNION ALL
SELECT m.rolname || ' owns ' || s.name FROM mine m JOIN pg_class c ON c.relowner = m.oid JOIN shown s ON s.oid = c.oid
UNION ALL
SELECT m.rolname || ' may ' || p.name || ' ' || s.name
  FROM mine m, shown s, unnest(ARRAY['INSERT', 'UPDATE', 'DELETE', 'TRUNCATE', 'TRIGGER']) AS p(name)
 WHERE has_table_privilege(m.oid, s.oid, p.name)
    OR (p.name IN ('INSERT', 'UPDATE') AND has_any_column_privilege(m.oid, s.oid, p.name))
UNION ALL
SELECT m.rolname || ' may create tables in schema ' || n.nspname
  FROM mine m, pg_namespace n
 WHERE n.nspname = ANY (current_schemas(false)) AND has_schema_privilege(m.oid, n.oid, 'CREATE')
LIMIT 3)";

// The argument order is the parameter numbering: $1 to $6 head, hours and tail, $7 to $9 the
// filter, $10 and $11 the days, $12 to $15 the cuts. PostgreSQL refuses a count of parameters
// other than the statement's, so sql has to use all fifteen.
pqxx::result WithSplit(pqxx::transaction_base& tx, const std::string& sql, const Period& period, const CardFilter& f) {
    const PeriodSplit s = SplitPeriod(period.from, period.to);
    return tx.exec_params(sql, s.headFrom, s.headTo, s.hoursFrom, s.hoursTo, s.tailFrom, s.tailTo, f.station, f.part,
                          f.image, s.daysFrom, s.daysTo, s.cutHeadFrom, s.cutHeadTo, s.cutTailFrom, s.cutTailTo);
}

// Reads seven neighbouring columns from first on. The station isn't among them and is left to the
// caller. A null end or code makes as() throw, so a missing failure has to be ruled out before the
// call.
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
    // With exceptions off, malformed or empty text gives a discarded value, which is no array: the
    // card then has no steps, and the other cards still load.
    const auto steps = nlohmann::json::parse(json, nullptr, false);
    if (!steps.is_array()) return out;
    for (const auto& s : steps) {
        if (!s.is_object()) continue;
        StepRow row;
        // contains has to come first, as operator[] on a const object must not be given a missing
        // key. A field that is missing or of another type keeps its default, so a step without a
        // result reads as 0.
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
        // In the order of kCardColumns' first thirteen columns; a column added there shifts this
        // list, the loop's count and the indexes below.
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

// Each card falls under one key in each of the four keyed lists, so these are four views of the
// same cards and not to be added together. The hourly list can't use the day summaries: it reads
// card_hour_totals over all of [hoursFrom, hoursTo) and adds the signed edge cards to their own
// hour. A key or hour whose cards sum to 0 gets no row, so byHour may have gaps.
YieldRows LoadYield(pqxx::transaction_base& tx, const Period& period, const CardFilter& filter) {
    YieldRows out;
    for (const auto& r : WithSplit(tx, std::string(kCardGrain) + kYield, period, filter)) {
        const std::string by = r[0].c_str();
        const int64_t cards = r[4].as<int64_t>(), passed = r[5].as<int64_t>();
        if (by == "hour") {
            out.byHour.push_back({r[3].as<int64_t>(), cards, passed});
            continue;
        }
        // The query gives every group a file name, but only an image's belongs to its key. For an
        // image with several names, max() has picked the last in sort order.
        CountRow row{r[1].c_str(), by == "image" ? r[2].c_str() : "", cards, passed};
        (by == "station" ? out.byStation : by == "image" ? out.byImage : by == "part" ? out.byPart : out.bySlot)
            .push_back(std::move(row));
    }
    return out;
}

// At the edges, a card with a serial counts at its first test, with both results from
// card_serials; a record without one counts at its own end, its one result standing for both. A
// card that failed first and passed its latest test thus adds 1 to cards, 0 to firstPassed and 1
// to finalPassed.
PassYield LoadPassYield(pqxx::transaction_base& tx, const Period& period, const CardFilter& filter) {
    PassYield out;
    for (const auto& r : WithSplit(tx, kPassYield, period, filter)) {
        PassRow row{r[1].c_str(), r[2].as<int64_t>(), r[3].as<int64_t>(), r[4].as<int64_t>()};
        // GROUPING is 1 for the total over all stations, a row that comes back with zeros even
        // when no card matches.
        if (r[0].as<int>() == 1) out.line = row;
        else out.byStation.push_back(std::move(row));
    }
    return out;
}

// The hours come from failure_hours when neither part nor image is asked for, otherwise from
// failure_hour_totals. The two conditions exclude each other; if both held, failures in those
// hours would count twice.
FailureCounts LoadFailureCounts(pqxx::transaction_base& tx, const Period& period, const CardFilter& filter) {
    FailureCounts out;
    for (const auto& r : WithSplit(tx, std::string(kFailureGrain) + kFailureCounts, period, filter)) {
        const bool byStep = std::string(r[0].c_str()) == "step";
        // A step's failures may have different codes, so the one text that max() picked is dropped
        // for a step.
        ParetoRow row{r[1].c_str(), byStep ? "" : r[2].c_str(), r[3].as<int64_t>()};
        (byStep ? out.byStep : out.byCode).push_back(std::move(row));
    }
    return out;
}

std::vector<FailureRow> LoadLatestFailures(pqxx::transaction_base& tx, const Period& period, int limit,
                                           const CardFilter& filter) {
    std::vector<FailureRow> out;
    for (const auto& r :
         tx.exec_params(kLatestFailures, period.from, period.to, limit, filter.station, filter.part, filter.image)) {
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

// Bounds on whole hours leave SplitPeriod no head, tail or cut, so summaries alone answer. 10:20
// to 12:10 becomes 10:00 to 13:00, and a choice may therefore come from a card just outside the
// period.
FilterChoices LoadFilterChoices(pqxx::transaction_base& tx, const Period& period) {
    // Every hour that the period touches.
    const PeriodSplit s = SplitPeriod(FloorTo(period.from, 3600), CeilTo(period.to, 3600));
    FilterChoices out;
    for (const auto& r : tx.exec_params(kFilterChoices, s.hoursFrom, s.hoursTo, s.daysFrom, s.daysTo)) {
        const std::string kind = r[0].c_str();
        // Rows arrive sorted by kind and value, so each list is in order. An image sent under two
        // file names gives two entries with the same SHA-256.
        if (kind == "station") out.stations.push_back(r[1].c_str());
        else if (kind == "part") out.parts.push_back(r[1].c_str());
        else out.images.emplace_back(r[1].c_str(), r[2].c_str());
    }
    return out;
}

std::vector<CardRow> LoadCardBySerial(pqxx::transaction_base& tx, const std::string& serial, int limit) {
    return CardsFrom(tx.exec_params(std::string(kCardColumns) + kCardBySerial, serial, limit));
}

std::vector<CardRow> LoadCardByRecord(pqxx::transaction_base& tx, const std::string& recordId, int limit) {
    return CardsFrom(tx.exec_params(std::string(kCardColumns) + kCardByRecord, recordId, limit));
}


// Gives at most three reasons, as the query stops there. It examines only the tables named in
// kShownTables and their partitions: a table that a new query reads has to be added to that list,
// or a right to change it goes unreported.
std::string RoleMayChange(pqxx::transaction_base& tx) {
    std::string out;
    for (const auto& r : tx.exec_params(kRoleMayChange, kShownTables)) out += (out.empty() ? "" : "; ") + std::string(r[0].c_str());
    return out;
}

}  // namespace j45x::line
