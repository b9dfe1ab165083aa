// The dashboard's pages, rendered from rows. Every table of a page comes
// from one of the *Tables functions, which the CSV export uses as well.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "line/dashboard/Cells.h"
#include "line/dashboard/Period.h"
#include "line/dashboard/Queries.h"

namespace j45x::line {

// The first-pass yields below which a station's tile asks for attention
// (percent): low below warn, bad below alarm.
struct YieldThresholds {
    double warn = 90.0;
    double alarm = 80.0;
};

struct LineData {
    std::vector<StationRow> stations;
    std::vector<UploadRow> uploads;
    YieldRows counts;  // over the period (by default: today)
    PassYield passes;
    YieldThresholds thresholds;
    Period period;
    int64_t now = 0;
    int64_t silentAfter = 600;  // seconds without a record that make a station silent
    int refreshSeconds = 10;    // the live part's refresh
};

struct YieldData {
    YieldRows rows;
    PassYield passes;
    YieldThresholds thresholds;
    Period period;
    CardFilter filter;
    FilterChoices choices;
};

struct FailuresData {
    FailureCounts counts;
    std::vector<FailureRow> latest;
    Period period;
    CardFilter filter;
    FilterChoices choices;
};

struct CardData {
    std::string query;  // the serial or record ID searched for; empty: the search form alone
    std::vector<CardRow> records;
};

// Tables: "stations", "uploads"; "by-station", "by-image", "by-part", "by-slot",
// "by-hour"; "pareto-step", "pareto-code", "latest-failures"; "records".
std::vector<Table> LineTables(const LineData& data);
std::vector<Table> YieldTables(const YieldData& data);
std::vector<Table> FailuresTables(const FailuresData& data);
std::vector<Table> CardTables(const CardData& data);

std::string LinePage(const LineData& data);
// The part of the line page that refreshes itself.
std::string LiveFragment(const LineData& data);
std::string YieldPage(const YieldData& data);
std::string FailuresPage(const FailuresData& data);
std::string CardPage(const CardData& data);
// A page that says what went wrong (a refused filter, a slow query, no database).
std::string MessagePage(std::string_view title, std::string_view message);

// The query that keeps a filter in links and exports ("&station=ST05..."),
// empty for none.
std::string FilterQuery(const CardFilter& filter);

// The link to a card's history from its serial, or its record when it has none.
std::string CardHref(const std::string& serial, const std::string& recordId);

// The style sheet and the refresh script, served as files of their own so
// that the pages carry no inline script (the content policy forbids it).
extern const char* const kStyleSheet;
extern const char* const kRefreshScript;
// The pages' icon (SVG).
extern const char* const kIcon;

}  // namespace j45x::line
