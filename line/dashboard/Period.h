// The period a page covers: the last 8 hours, today, the last 7 days, or a
// range of whole days. Days begin at midnight of the server's local time
// zone (TZ). Times are UTC seconds; a period is [from, to).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace j45x::line {

struct PeriodRequest {
    std::string kind;  // "8h", "today", "7d", "range"; empty: the page's default
    std::string from;  // YYYY-MM-DD, for "range"
    std::string to;    // YYYY-MM-DD, the last day of the range (included)
};

struct Period {
    std::string kind;
    std::string fromDate, toDate;  // for "range"
    int64_t from = 0, to = 0;
    std::string label;  // "last 8 hours", "today", "last 7 days", "2026-12-01 to 2026-12-07"
};

// The period asked for at the time now, or nothing with the reason in error.
// A range spans at most 400 days.
std::optional<Period> ResolvePeriod(const PeriodRequest& request, int64_t now, std::string& error);

// The query of a link or export that keeps the period ("period=7d", or
// "period=range&from=...&to=...").
std::string PeriodQuery(const Period& period);

// A period cut where the summaries can stand in for the cards: the whole
// UTC days [daysFrom, daysTo) read from the daily summaries, the rest of the
// UTC hours [hoursFrom, hoursTo) from the hourly ones, the cards of the edges
// [headFrom, headTo) and [tailFrom, tailTo) added one by one, and those of
// [cutHeadFrom, cutHeadTo) and [cutTailFrom, cutTailTo) taken away: an edge
// hour more than half in the period is read from its summary less the cards
// outside the period, one less than half from its cards. Any part may be
// empty (from = to); without a whole day, daysFrom = daysTo = hoursTo.
struct PeriodSplit {
    int64_t headFrom, headTo, hoursFrom, hoursTo, tailFrom, tailTo, daysFrom, daysTo;
    int64_t cutHeadFrom = 0, cutHeadTo = 0, cutTailFrom = 0, cutTailTo = 0;
};
PeriodSplit SplitPeriod(int64_t from, int64_t to);

// t rounded down and up to a multiple of step (a UTC hour or day: 3600, 86400).
int64_t FloorTo(int64_t t, int64_t step);
int64_t CeilTo(int64_t t, int64_t step);

// Local midnight that begins the day of t, and local time text of t.
int64_t LocalDayStart(int64_t t);
std::string LocalTimeText(int64_t t);            // "2026-12-25 14:03:07"
std::string LocalTimeText(int64_t t, const char* format);

}  // namespace j45x::line
