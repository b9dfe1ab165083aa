// Charts drawn by the server: functions from rows to SVG text. Labels go
// through HtmlText; sizes are in the SVG's own units and the picture scales
// to the width of the page (viewBox), so one drawing serves a PC and a phone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace j45x::line {

struct Bar {
    std::string label;
    double value = 0;
    std::string valueText;  // shown at the bar's end
};

// One horizontal bar per row, scaled to the largest value (or to maxValue
// when it is above 0, e.g. 100 for a pass rate), with a dashed line at
// threshold when it is 0 or more.
std::string BarChartSvg(std::string_view title, const std::vector<Bar>& bars, double maxValue = 0, double threshold = -1);

// A Pareto chart: the bars as given (the caller sorts them, largest first),
// with the cumulative share of the total drawn as a line over them.
std::string ParetoSvg(std::string_view title, const std::vector<Bar>& bars);

struct TrendPoint {
    std::string label;  // "14:00", "12-25"
    int64_t cards = 0;
    int64_t passed = 0;
};

// Cards per interval as columns and the pass rate of each interval as a
// line over them, on an axis from a little under the lowest rate (and the
// threshold, drawn dashed when it is 0 or more) to 100 %.
std::string TrendSvg(std::string_view title, const std::vector<TrendPoint>& points, double threshold = -1);

// The lowest percent of the rate axis: a multiple of 5 at least 2 points
// under the lowest rate and the threshold (0 when there is no rate).
double RateAxisFloor(const std::vector<TrendPoint>& points, double threshold);

}  // namespace j45x::line
