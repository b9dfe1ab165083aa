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
// when it is above 0, e.g. 100 for a pass rate).
std::string BarChartSvg(std::string_view title, const std::vector<Bar>& bars, double maxValue = 0);

// A Pareto chart: the bars as given (the caller sorts them, largest first),
// with the cumulative share of the total drawn as a line over them.
std::string ParetoSvg(std::string_view title, const std::vector<Bar>& bars);

struct TrendPoint {
    std::string label;  // "14:00", "12-25"
    int64_t cards = 0;
    int64_t passed = 0;
};

// Cards per interval as columns and the pass rate of each interval as a
// line over them (0 to 100 %).
std::string TrendSvg(std::string_view title, const std::vector<TrendPoint>& points);

}  // namespace j45x::line
