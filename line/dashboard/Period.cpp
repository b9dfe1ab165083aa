/*
 * Turns a page's request for a period into UTC seconds, then cuts that span into pieces that
 * summaries or single cards can answer. ResolvePeriod checks the request and fills a Period, from
 * which PeriodQuery builds a link's query; SplitPeriod needs only the two bounds. Calendar days go
 * through the C library's local time and so follow TZ, while the split's hours and days are
 * multiples of 3600 and 86400 seconds in UTC.
 */
#include "line/dashboard/Period.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace j45x::line {

namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kMaxRangeDays = 400;

// A YYYY-MM-DD date at local midnight, or nothing.
std::optional<int64_t> LocalDate(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    // Digits alone in these places mean that std::stoi below can't throw.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    struct tm tm {};
    tm.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(text.substr(5, 2)) - 1;
    tm.tm_mday = std::stoi(text.substr(8, 2));
    tm.tm_isdst = -1;
    // mktime rewrites the fields it is given, so the date asked for is kept for the comparison
    // after it.
    const int year = tm.tm_year, month = tm.tm_mon, day = tm.tm_mday;
    const time_t t = mktime(&tm);
    // mktime carries 2026-02-30 over into March: such a date is refused.
    if (t == -1 || tm.tm_year != year || tm.tm_mon != month || tm.tm_mday != day) return std::nullopt;
    return int64_t(t);
}

// Local midnight of the day after the day that begins at dayStart.
int64_t NextLocalDay(int64_t dayStart) {
    time_t t = time_t(dayStart);
    struct tm tm {};
    localtime_r(&t, &tm);
    // Stepping the calendar day instead of adding 86400 seconds holds when a clock change makes a
    // day 23 or 25 hours long; mktime carries January 32 over to February 1.
    tm.tm_mday += 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return int64_t(mktime(&tm));
}

}  // namespace

// Integer division cuts toward zero, so a negative t needs its own branch: FloorTo(-1, 3600) is
// -3600, not 0. step must be positive.
int64_t FloorTo(int64_t t, int64_t step) { return t >= 0 ? t / step * step : -((-t + step - 1) / step) * step; }
int64_t CeilTo(int64_t t, int64_t step) { return FloorTo(t, step) == t ? t : FloorTo(t, step) + step; }

int64_t LocalDayStart(int64_t t) {
    time_t tt = time_t(t);
    struct tm tm {};
    localtime_r(&tt, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return int64_t(mktime(&tm));
}

std::string LocalTimeText(int64_t t, const char* format) {
    time_t tt = time_t(t);
    struct tm tm {};
    localtime_r(&tt, &tm);
    char out[64];
    strftime(out, sizeof out, format, &tm);
    return out;
}

std::string LocalTimeText(int64_t t) { return LocalTimeText(t, "%Y-%m-%d %H:%M:%S"); }

std::optional<Period> ResolvePeriod(const PeriodRequest& request, int64_t now, std::string& error) {
    Period p;
    p.kind = request.kind;
    p.to = now + 1;  // a record that ended this second is in
    if (p.kind == "8h") {
        p.from = now - 8 * kHour;
        p.label = "last 8 hours";
    } else if (p.kind == "today") {
        p.from = LocalDayStart(now);
        p.label = "today";
    } else if (p.kind == "7d") {
        p.from = now - 7 * 24 * kHour;
        p.label = "last 7 days";
    } else if (p.kind == "range") {
        const auto from = LocalDate(request.from), last = LocalDate(request.to);
        if (!from || !last) {
            error = "A range needs its first and last day as YYYY-MM-DD.";
            return std::nullopt;
        }
        if (*last < *from) {
            error = "The range's last day is before its first day.";
            return std::nullopt;
        }
        if (*last - *from > kMaxRangeDays * 24 * kHour) {
            error = "A range spans at most 400 days.";
            return std::nullopt;
        }
        p.fromDate = request.from;
        p.toDate = request.to;
        p.from = *from;
        // The last day is included, so the exclusive end is the midnight after it: a range to
        // 2026-12-07 ends at 2026-12-08 00:00 local time.
        p.to = NextLocalDay(*last);
        p.label = request.from + " to " + request.to;
    } else {
        error = "The period is one of 8h, today, 7d or range.";
        return std::nullopt;
    }
    return p;
}

std::string PeriodQuery(const Period& period) {
    // The kind and the dates were checked to be plain ASCII digits and words.
    if (period.kind == "range") return "period=range&from=" + period.fromDate + "&to=" + period.toDate;
    return "period=" + period.kind;
}

// From 10:20 to 12:10 UTC, h1 is 11:00 and h2 is 12:00. The head's 40 minutes exceed half an hour,
// so hoursFrom moves back to 10:00 and 10:00 to 10:20 is cut; the tail's 10 minutes stay single
// cards.
PeriodSplit SplitPeriod(int64_t from, int64_t to) {
    const int64_t h1 = CeilTo(from, kHour), h2 = FloorTo(to, kHour);
    if (h1 > h2) return {from, to, 0, 0, 0, 0, 0, 0};  // within one hour: its cards
    PeriodSplit s{from, h1, h1, h2, h2, to, 0, 0};
    if (h1 - from > kHour / 2) {
        s.hoursFrom = h1 - kHour;
        s.cutHeadFrom = s.hoursFrom;
        s.cutHeadTo = s.headTo = from;
    }
    if (to - h2 > kHour / 2) {
        s.hoursTo = h2 + kHour;
        s.cutTailFrom = s.tailFrom = to;
        s.cutTailTo = s.hoursTo;
    }
    const int64_t d1 = CeilTo(s.hoursFrom, kDay), d2 = FloorTo(s.hoursTo, kDay);
    // Without a whole day both bounds become hoursTo, so [hoursFrom, daysFrom) and [daysTo,
    // hoursTo) together still cover each hour once.
    s.daysFrom = d1 < d2 ? d1 : s.hoursTo;
    s.daysTo = d1 < d2 ? d2 : s.hoursTo;
    return s;
}

}  // namespace j45x::line
