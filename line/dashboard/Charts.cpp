#include "line/dashboard/Charts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "line/dashboard/Cells.h"

namespace j45x::line {

namespace {

// The label and value columns take 200 and 90 of the 640 units, which leaves 350 for the longest
// bar.
constexpr int kWidth = 640;
constexpr int kBarHeight = 22;
constexpr int kLabelWidth = 200;
constexpr int kValueWidth = 90;

std::string Num(double v) {
    char out[32];
    std::snprintf(out, sizeof out, "%.1f", v);
    return out;
}

std::string Open(std::string_view title, int height) {
    return "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(kWidth) +
           " " + std::to_string(height) + "\" role=\"img\"><title>" + HtmlText(title) + "</title>\n";
}

std::string Text(double x, double y, std::string_view anchor, std::string_view text, std::string_view cls = "") {
    return "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" text-anchor=\"" + std::string(anchor) + "\"" +
           (cls.empty() ? "" : " class=\"" + std::string(cls) + "\"") + ">" + HtmlText(text) + "</text>\n";
}

// Negative sizes are drawn as 0, because SVG does not allow them. cls goes in unescaped, so pass
// fixed class names.
std::string Rect(double x, double y, double w, double h, std::string_view cls) {
    return "<rect class=\"" + std::string(cls) + "\" x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" +
           Num(std::max(w, 0.0)) + "\" height=\"" + Num(std::max(h, 0.0)) + "\"/>\n";
}

std::string Shorten(const std::string& label, size_t max) {
    if (label.size() <= max) return label;
    return std::string(Utf8Prefix(label, max - 1)) + "\xE2\x80\xA6";
}

std::string Empty(std::string_view title) { return Open(title, 30) + Text(kWidth / 2.0, 20, "middle", "no cards") + "</svg>\n"; }

}  // namespace

std::string BarChartSvg(std::string_view title, const std::vector<Bar>& bars, double maxValue, double threshold) {
    if (bars.empty()) return Empty(title);
    double top = maxValue;
    for (const Bar& b : bars) top = std::max(top, b.value);
    if (top <= 0) top = 1;
    const double span = kWidth - kLabelWidth - kValueWidth;
    std::string out = Open(title, int(bars.size()) * kBarHeight + 4);
    for (size_t i = 0; i < bars.size(); ++i) {
        const double y = 2 + double(i) * kBarHeight;
        const double w = span * std::max(bars[i].value, 0.0) / top;
        out += Text(kLabelWidth - 6, y + 15, "end", Shorten(bars[i].label, 28));
        out += Rect(kLabelWidth, y + 3, w, kBarHeight - 6, "bar");
        out += Text(kLabelWidth + w + 4, y + 15, "start", bars[i].valueText);
    }
    if (threshold >= 0 && threshold <= top) {
        const double x = kLabelWidth + span * threshold / top;
        out += "<line class=\"threshold\" x1=\"" + Num(x) + "\" y1=\"0\" x2=\"" + Num(x) + "\" y2=\"" +
               std::to_string(int(bars.size()) * kBarHeight + 4) + "\"/>\n";
    }
    return out + "</svg>\n";
}

std::string ParetoSvg(std::string_view title, const std::vector<Bar>& bars) {
    if (bars.empty()) return Empty(title);
    double total = 0, top = 0;
    for (const Bar& b : bars) {
        total += std::max(b.value, 0.0);
        top = std::max(top, b.value);
    }
    // No value is positive here, so both divisors become 1 and the bars and shares come out as 0.
    if (top <= 0) top = total = 1;
    const double span = kWidth - kLabelWidth - kValueWidth;
    std::string out = Open(title, int(bars.size()) * kBarHeight + 4);
    std::string line = "<polyline class=\"cumulative\" points=\"";
    double sum = 0;
    for (size_t i = 0; i < bars.size(); ++i) {
        const double y = 2 + double(i) * kBarHeight;
        const double w = span * std::max(bars[i].value, 0.0) / top;
        // For the values 6, 3 and 1 the shares are 60, 90 and 100 %, and the line passes x = 410,
        // 515 and 550.
        sum += std::max(bars[i].value, 0.0);
        out += Text(kLabelWidth - 6, y + 15, "end", Shorten(bars[i].label, 28));
        out += Rect(kLabelWidth, y + 3, w, kBarHeight - 6, "bar fail");
        out += Text(kLabelWidth + w + 4, y + 15, "start", bars[i].valueText);
        out += Text(kWidth - 2, y + 15, "end", Num(100.0 * sum / total) + " %", "share");
        line += (i ? " " : "") + Num(kLabelWidth + span * sum / total) + "," + Num(y + kBarHeight / 2.0);
    }
    return out + line + "\"/>\n</svg>\n";
}

double RateAxisFloor(const std::vector<TrendPoint>& points, double threshold) {
    double lowest = 101;
    for (const TrendPoint& p : points)
        if (p.cards > 0) lowest = std::min(lowest, 100.0 * double(p.passed) / double(p.cards));
    if (lowest > 100) return 0;
    if (threshold >= 0) lowest = std::min(lowest, threshold);
    return std::max(0.0, std::floor((lowest - 2) / 5) * 5);
}

std::string TrendSvg(std::string_view title, const std::vector<TrendPoint>& points, double threshold) {
    if (points.empty()) return Empty(title);
    constexpr int kHeight = 180, kPlotTop = 10, kPlotBottom = 150, kLeft = 60, kRight = 56;
    int64_t top = 1;
    for (const TrendPoint& p : points) top = std::max(top, p.cards);
    const double step = double(kWidth - kLeft - kRight) / double(points.size());
    const double plot = kPlotBottom - kPlotTop;
    const double floor = RateAxisFloor(points, threshold);
    auto rateY = [&](double percent) { return kPlotBottom - plot * (percent - floor) / (100 - floor); };
    std::string out = Open(title, kHeight);
    out += Text(kLeft - 4, kPlotTop + 8, "end", Grouped(top));
    out += Text(kLeft - 4, kPlotBottom, "end", "0");
    out += Text(kWidth - kRight + 4, kPlotTop + 8, "start", "100 %", "share");
    out += Text(kWidth - kRight + 4, kPlotBottom, "start", Grouped(int64_t(floor)) + " %", "share");
    std::string line;
    // Labels on at most about 10 columns, so that they never overlap.
    const size_t every = std::max<size_t>(1, (points.size() + 9) / 10);
    for (size_t i = 0; i < points.size(); ++i) {
        const TrendPoint& p = points[i];
        const double x = kLeft + double(i) * step;
        const double h = plot * double(p.cards) / double(top);
        out += Rect(x + step * 0.1, kPlotBottom - h, step * 0.8, h, "bar");
        if (i % every == 0) out += Text(x + step / 2, kPlotBottom + 18, "middle", p.label);
        if (p.cards > 0) {
            const double rate = 100.0 * double(p.passed) / double(p.cards);
            line += (line.empty() ? "" : " ") + Num(x + step / 2) + "," + Num(rateY(rate));
        }
    }
    if (threshold >= 0) {
        out += "<line class=\"threshold\" x1=\"" + std::to_string(kLeft) + "\" y1=\"" + Num(rateY(threshold)) +
               "\" x2=\"" + std::to_string(kWidth - kRight) + "\" y2=\"" + Num(rateY(threshold)) + "\"/>\n";
    }
    if (!line.empty()) out += "<polyline class=\"rate\" points=\"" + line + "\"/>\n";
    return out + "</svg>\n";
}

}  // namespace j45x::line
