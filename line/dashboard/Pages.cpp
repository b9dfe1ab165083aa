#include "line/dashboard/Pages.h"

#include <algorithm>
#include <map>

#include "line/dashboard/Charts.h"

namespace j45x::line {

namespace {

constexpr int64_t kHour = 3600;

struct NavItem {
    const char* path;
    const char* title;
};
constexpr NavItem kNav[] = {{"/", "Line"}, {"/yield", "Yield"}, {"/failures", "Failures"}, {"/card", "Card"}};

struct PeriodChoice {
    const char* kind;
    const char* title;
};
constexpr PeriodChoice kPeriods[] = {
    {"8h", "Last 8 hours"}, {"today", "Today"}, {"7d", "Last 7 days"}, {"range", "Date range"}};

std::string Layout(std::string_view title, std::string_view active, const std::string& body, bool refresh) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>" + HtmlText(title) + " \xE2\x80\x93 J45x line</title>"
        "<link rel=\"stylesheet\" href=\"/dashboard.css\">";
    if (refresh) out += "<script src=\"/dashboard.js\" defer></script>";
    out += "</head>\n<body><header><nav>";
    for (const NavItem& item : kNav) {
        out += std::string("<a href=\"") + item.path + "\"" + (active == item.path ? " class=\"active\"" : "") + ">" +
               item.title + "</a>";
    }
    out += "<form class=\"search\" action=\"/card\" method=\"get\"><input type=\"search\" name=\"q\" "
           "placeholder=\"Serial or record ID\" aria-label=\"Serial or record ID\" maxlength=\"200\">"
           "<button type=\"submit\">Find</button></form></nav></header>\n<main>\n<h1>" +
           HtmlText(title) + "</h1>\n";
    return out + body + "</main></body></html>\n";
}

std::string PeriodForm(std::string_view path, const Period& period) {
    std::string out = "<form class=\"period\" action=\"" + HtmlAttr(path) + "\" method=\"get\"><select name=\"period\" "
                      "aria-label=\"Period\">";
    for (const PeriodChoice& c : kPeriods) {
        out += std::string("<option value=\"") + c.kind + "\"" + (period.kind == c.kind ? " selected" : "") + ">" +
               c.title + "</option>";
    }
    out += "</select> <label>from <input type=\"date\" name=\"from\" value=\"" + HtmlAttr(period.fromDate) +
           "\"></label> <label>to <input type=\"date\" name=\"to\" value=\"" + HtmlAttr(period.toDate) +
           "\"></label> <button type=\"submit\">Show</button></form>\n";
    return out;
}

std::string CsvHref(const Table& table, const std::string& query) {
    return "/export/" + UrlComponent(table.name) + ".csv" + (query.empty() ? "" : "?" + query);
}

std::string TablesHtml(const std::vector<Table>& tables, const std::string& query) {
    std::string out;
    for (const Table& t : tables) out += "<section class=\"table\">" + TableHtml(t, CsvHref(t, query)) + "</section>\n";
    return out;
}

std::string Rate(int64_t passed, int64_t cards) {
    const Cell c = Cell::Percent(passed, cards);
    return c.text.empty() ? "\xE2\x80\x93" : c.text + " %";
}

std::string Ago(int64_t seconds) {
    if (seconds < 120) return std::to_string(std::max<int64_t>(seconds, 0)) + " s";
    if (seconds < 2 * kHour) return std::to_string(seconds / 60) + " min";
    if (seconds < 48 * kHour) return std::to_string(seconds / kHour) + " h";
    return std::to_string(seconds / (24 * kHour)) + " days";
}

std::map<std::string, CountRow> ByKey(const std::vector<CountRow>& rows) {
    std::map<std::string, CountRow> out;
    for (const CountRow& r : rows) out[r.key] = r;
    return out;
}

std::vector<Cell> CountCells(std::vector<Cell> keys, const CountRow& r, double hours) {
    keys.push_back(Cell::Number(r.cards));
    keys.push_back(Cell::Number(r.passed));
    keys.push_back(Cell::Number(r.cards - r.passed));
    keys.push_back(Cell::Percent(r.passed, r.cards));
    char perHour[32];
    std::snprintf(perHour, sizeof perHour, "%.1f", hours > 0 ? double(r.cards) / hours : 0.0);
    keys.push_back(Cell{perHour, true, {}});
    return keys;
}

const std::vector<std::string> kCountColumns = {"Cards", "Passed", "Failed", "Yield %", "Cards per hour"};

std::vector<std::string> Columns(std::vector<std::string> keys) {
    keys.insert(keys.end(), kCountColumns.begin(), kCountColumns.end());
    return keys;
}

std::string Blank(const std::string& text) { return text.empty() ? "(none)" : text; }

// The trend's columns: hours for a period up to two days, local days beyond.
std::vector<TrendPoint> TrendPoints(const std::vector<HourRow>& hours, const Period& period) {
    std::map<int64_t, HourRow> byHour;
    for (const HourRow& h : hours) byHour[h.hour] = h;
    std::vector<TrendPoint> out;
    const bool daily = period.to - period.from > 48 * kHour;
    int64_t t = daily ? LocalDayStart(period.from) : period.from / kHour * kHour;
    while (t < period.to) {
        const int64_t next = daily ? LocalDayStart(t + 26 * kHour) : t + kHour;
        TrendPoint p{LocalTimeText(t, daily ? "%m-%d" : "%H:00"), 0, 0};
        for (auto it = byHour.lower_bound(t); it != byHour.end() && it->first < next; ++it) {
            p.cards += it->second.cards;
            p.passed += it->second.passed;
        }
        out.push_back(p);
        t = next;
    }
    return out;
}

std::vector<Bar> YieldBars(const std::vector<CountRow>& rows) {
    std::vector<Bar> bars;
    for (const CountRow& r : rows) {
        if (r.cards == 0) continue;
        bars.push_back({Blank(r.key), 100.0 * double(r.passed) / double(r.cards), Rate(r.passed, r.cards)});
    }
    return bars;
}

std::vector<Bar> ParetoBars(const std::vector<ParetoRow>& rows, bool withText) {
    std::vector<Bar> bars;
    for (const ParetoRow& r : rows) {
        std::string label = Blank(r.key);
        if (withText && !r.text.empty()) label += " " + r.text;
        bars.push_back({label, double(r.failures), std::to_string(r.failures)});
    }
    return bars;
}

std::string StepsText(const std::vector<StepRow>& steps) {
    std::string out;
    for (const StepRow& s : steps) {
        if (!out.empty()) out += "; ";
        out += s.step + " " + std::to_string(s.durationMs) + " ms" + (s.result == 0 ? "" : " \xE2\x86\x92 " + std::to_string(s.result));
    }
    return out;
}

int64_t Sum(const std::vector<CountRow>& rows, int64_t CountRow::*member) {
    int64_t sum = 0;
    for (const CountRow& r : rows) sum += r.*member;
    return sum;
}

std::string Figures(const std::vector<CountRow>& byStation, const Period& period) {
    const int64_t cards = Sum(byStation, &CountRow::cards), passed = Sum(byStation, &CountRow::passed);
    const double hours = double(period.to - period.from) / double(kHour);
    char perHour[32];
    std::snprintf(perHour, sizeof perHour, "%.1f", hours > 0 ? double(cards) / hours : 0.0);
    return "<p class=\"figures\"><span id=\"total-cards\">" + std::to_string(cards) + "</span> cards, <span id=\"total-passed\">" +
           std::to_string(passed) + "</span> passed, yield <span id=\"total-yield\">" + HtmlText(Rate(passed, cards)) +
           "</span>, " + perHour + " cards per hour (" + HtmlText(period.label) + ")</p>\n";
}

std::string Tile(const StationRow& s, const CountRow& counts, const LineData& data) {
    const bool silent = data.now - s.lastRecord > data.silentAfter;
    std::string out = std::string("<article class=\"tile") + (silent ? " silent" : "") + "\" data-station=\"" +
                      HtmlAttr(s.station) + "\"><h2>" + HtmlText(s.station) + "</h2>";
    out += "<p class=\"last\">" + std::string(silent ? "<strong class=\"silent-mark\">SILENT</strong> " : "") +
           "last record " + HtmlText(LocalTimeText(s.lastRecord, "%H:%M:%S")) + " (" + HtmlText(Ago(data.now - s.lastRecord)) +
           " ago)</p>";
    out += "<p class=\"counts\"><span class=\"cards\">" + std::to_string(counts.cards) + "</span> cards, yield <span class=\"yield\">" +
           HtmlText(Rate(counts.passed, counts.cards)) + "</span></p>";
    if (s.lastFailure) {
        const FailureRow& f = *s.lastFailure;
        out += "<p class=\"failure\">last failure " + HtmlText(LocalTimeText(f.ended, "%m-%d %H:%M")) + ", slot " +
               HtmlText(Blank(f.slot)) + ": <a href=\"" + HtmlAttr(CardHref(f.serial, f.recordId)) + "\">" +
               HtmlText(f.codeText.empty() ? std::to_string(f.code) : f.codeText) + "</a></p>";
    } else {
        out += "<p class=\"failure none\">no failure</p>";
    }
    return out + "</article>\n";
}

}  // namespace

std::string CardHref(const std::string& serial, const std::string& recordId) {
    return serial.empty() ? "/card?record=" + UrlComponent(recordId) : "/card?serial=" + UrlComponent(serial);
}

std::vector<Table> LineTables(const LineData& data) {
    Table t{"stations", "Stations (" + data.period.label + ")",
            {"Station", "Last record", "Silent", "Cards", "Passed", "Failed", "Yield %", "Last failure",
             "Failure slot", "Failure serial", "Failure step", "Failure code", "Failure text"},
            {}};
    const auto counts = ByKey(data.counts.byStation);
    for (const StationRow& s : data.stations) {
        const auto it = counts.find(s.station);
        const CountRow c = it == counts.end() ? CountRow{s.station, "", 0, 0} : it->second;
        std::vector<Cell> row = {Cell::Text(s.station), Cell::Text(LocalTimeText(s.lastRecord)),
                                 Cell::Text(data.now - s.lastRecord > data.silentAfter ? "yes" : "no"),
                                 Cell::Number(c.cards), Cell::Number(c.passed), Cell::Number(c.cards - c.passed),
                                 Cell::Percent(c.passed, c.cards)};
        if (s.lastFailure) {
            const FailureRow& f = *s.lastFailure;
            row.push_back(Cell::Text(LocalTimeText(f.ended)));
            row.push_back(Cell::Text(f.slot));
            row.push_back(Cell::Link(f.serial, CardHref(f.serial, f.recordId)));
            row.push_back(Cell::Text(f.step));
            row.push_back(Cell::Number(f.code));
            row.push_back(Cell::Text(f.codeText));
        } else {
            for (int i = 0; i < 6; ++i) row.push_back(Cell::Text(""));
        }
        t.rows.push_back(std::move(row));
    }
    Table uploads{"uploads", "Uploads (every line read: a row, refused, or another station's and skipped)",
                  {"Station", "Lines read", "Rows", "Refused", "Conflicts", "Other stations' skipped", "Newer schema"},
                  {}};
    for (const UploadRow& u : data.uploads)
        uploads.rows.push_back({Cell::Text(u.station), Cell::Number(u.lines), Cell::Number(u.rows),
                                Cell::Number(u.refused), Cell::Number(u.conflicts), Cell::Number(u.skipped),
                                Cell::Number(u.newer)});
    return {t, uploads};
}

std::string LiveFragment(const LineData& data) {
    const auto counts = ByKey(data.counts.byStation);
    int silent = 0;
    std::string tiles;
    for (const StationRow& s : data.stations) {
        const auto it = counts.find(s.station);
        tiles += Tile(s, it == counts.end() ? CountRow{s.station, "", 0, 0} : it->second, data);
        if (data.now - s.lastRecord > data.silentAfter) ++silent;
    }
    std::string out = Figures(data.counts.byStation, data.period);
    out += "<p class=\"stations\">" + std::to_string(data.stations.size()) + " stations, <span id=\"silent-count\">" +
           std::to_string(silent) + "</span> silent (no record for " + Ago(data.silentAfter) + "); updated " +
           HtmlText(LocalTimeText(data.now, "%H:%M:%S")) + "</p>\n";
    out += "<div class=\"tiles\">\n" + tiles + "</div>\n";
    return out + TablesHtml(LineTables(data), PeriodQuery(data.period));
}

std::string LinePage(const LineData& data) {
    const std::string query = PeriodQuery(data.period);
    const std::string body = PeriodForm("/", data.period) + "<div id=\"live\" data-src=\"" +
                             HtmlAttr("/live?" + query) + "\" data-refresh-ms=\"" +
                             std::to_string(data.refreshSeconds * 1000) + "\">\n" + LiveFragment(data) + "</div>\n";
    return Layout("Line", "/", body, true);
}

std::vector<Table> YieldTables(const YieldData& data) {
    const double hours = double(data.period.to - data.period.from) / double(kHour);
    const std::string suffix = " (" + data.period.label + ")";
    Table station{"by-station", "By station" + suffix, Columns({"Station"}), {}};
    for (const CountRow& r : data.rows.byStation) station.rows.push_back(CountCells({Cell::Text(r.key)}, r, hours));
    Table image{"by-image", "By image" + suffix, Columns({"Image SHA-256", "Image file"}), {}};
    for (const CountRow& r : data.rows.byImage)
        image.rows.push_back(CountCells({Cell::Text(r.key), Cell::Text(r.name)}, r, hours));
    Table part{"by-part", "By flash part" + suffix, Columns({"Flash part"}), {}};
    for (const CountRow& r : data.rows.byPart) part.rows.push_back(CountCells({Cell::Text(r.key)}, r, hours));
    Table slot{"by-slot", "By slot" + suffix, Columns({"Slot"}), {}};
    for (const CountRow& r : data.rows.bySlot) slot.rows.push_back(CountCells({Cell::Text(r.key)}, r, hours));
    Table hour{"by-hour", "By hour" + suffix, {"Hour", "Cards", "Passed", "Failed", "Yield %"}, {}};
    for (const HourRow& h : data.rows.byHour)
        hour.rows.push_back({Cell::Text(LocalTimeText(h.hour, "%Y-%m-%d %H:00")), Cell::Number(h.cards),
                             Cell::Number(h.passed), Cell::Number(h.cards - h.passed), Cell::Percent(h.passed, h.cards)});
    return {station, image, part, slot, hour};
}

std::string YieldPage(const YieldData& data) {
    std::string body = PeriodForm("/yield", data.period) + Figures(data.rows.byStation, data.period);
    body += "<section class=\"charts\"><figure class=\"trend\">" + TrendSvg("Cards and yield", TrendPoints(data.rows.byHour, data.period)) +
            "<figcaption>Cards (columns) and yield (line, 0 to 100 %)</figcaption></figure>";
    body += "<figure>" + BarChartSvg("Yield by station", YieldBars(data.rows.byStation), 100) +
            "<figcaption>Yield by station</figcaption></figure>";
    body += "<figure>" + BarChartSvg("Yield by flash part", YieldBars(data.rows.byPart), 100) +
            "<figcaption>Yield by flash part</figcaption></figure></section>\n";
    return Layout("Yield", "/yield", body + TablesHtml(YieldTables(data), PeriodQuery(data.period)), false);
}

std::vector<Table> FailuresTables(const FailuresData& data) {
    const std::string suffix = " (" + data.period.label + ")";
    auto pareto = [](Table t, const std::vector<ParetoRow>& rows, bool byCode) {
        int64_t total = 0, sum = 0;
        for (const ParetoRow& r : rows) total += r.failures;
        for (const ParetoRow& r : rows) {
            sum += r.failures;
            std::vector<Cell> row = {byCode ? Cell{r.key, true, {}} : Cell::Text(r.key)};
            if (byCode) row.push_back(Cell::Text(r.text));
            row.push_back(Cell::Number(r.failures));
            row.push_back(Cell::Percent(r.failures, total));
            row.push_back(Cell::Percent(sum, total));
            t.rows.push_back(std::move(row));
        }
        return t;
    };
    Table step = pareto({"pareto-step", "Failures by step" + suffix, {"Step", "Failures", "Share %", "Cumulative %"}, {}},
                        data.counts.byStep, false);
    Table code = pareto({"pareto-code", "Failures by code" + suffix, {"Code", "Text", "Failures", "Share %", "Cumulative %"}, {}},
                        data.counts.byCode, true);
    Table latest{"latest-failures", "Latest failures" + suffix,
                 {"Ended", "Station", "Slot", "Serial", "Step", "Code", "Text", "Record ID"}, {}};
    for (const FailureRow& f : data.latest) {
        const std::string href = CardHref(f.serial, f.recordId);
        latest.rows.push_back({Cell::Text(LocalTimeText(f.ended)), Cell::Text(f.station), Cell::Text(f.slot),
                               Cell::Link(f.serial, href), Cell::Text(f.step), Cell::Number(f.code),
                               Cell::Text(f.codeText), Cell::Link(f.recordId, "/card?record=" + UrlComponent(f.recordId))});
    }
    return {step, code, latest};
}

std::string FailuresPage(const FailuresData& data) {
    std::string body = PeriodForm("/failures", data.period);
    body += "<section class=\"charts\"><figure>" + ParetoSvg("Failures by step", ParetoBars(data.counts.byStep, false)) +
            "<figcaption>Failures by step, with the cumulative share</figcaption></figure>";
    body += "<figure>" + ParetoSvg("Failures by code", ParetoBars(data.counts.byCode, true)) +
            "<figcaption>Failures by code, with the cumulative share</figcaption></figure></section>\n";
    return Layout("Failures", "/failures", body + TablesHtml(FailuresTables(data), PeriodQuery(data.period)), false);
}

std::vector<Table> CardTables(const CardData& data) {
    Table t{"records", "Records of " + (data.query.empty() ? std::string("the card") : data.query) + ", oldest first",
            {"Ended", "Station", "Slot", "Serial", "Verdict", "Code", "Text", "Image", "Image SHA-256", "Flash part",
             "Mode", "Attempts", "Seconds", "Steps", "Location", "Operator", "Version", "Record ID"},
            {}};
    for (const CardRow& c : data.records) {
        t.rows.push_back({Cell::Text(LocalTimeText(c.ended)), Cell::Text(c.station), Cell::Text(c.slot),
                          Cell::Text(c.serial), Cell::Text(c.pass ? "PASS" : "FAIL"), Cell::Number(c.code),
                          Cell::Text(c.codeText), Cell::Text(c.imageName), Cell::Text(c.imageSha256),
                          Cell::Text(c.flashPart), Cell::Text(c.mode), Cell::Number(c.attempts),
                          Cell::Number(c.ended - c.started), Cell::Text(StepsText(c.steps)), Cell::Text(c.location),
                          Cell::Text(c.operatorName), Cell::Text(c.version), Cell::Text(c.recordId)});
    }
    return {t};
}

std::string CardPage(const CardData& data) {
    std::string body = "<form class=\"card-search\" action=\"/card\" method=\"get\"><label>Serial or record ID "
                       "<input type=\"search\" name=\"q\" maxlength=\"200\" value=\"" + HtmlAttr(data.query) +
                       "\"></label> <button type=\"submit\">Find</button></form>\n";
    if (data.query.empty()) return Layout("Card", "/card", body, false);
    if (data.records.empty()) {
        body += "<p class=\"none\" id=\"not-found\">No record of " + HtmlText(data.query) + ".</p>\n";
        return Layout("Card", "/card", body, false);
    }
    body += "<section class=\"history\">\n";
    for (const CardRow& c : data.records) {
        body += std::string("<article class=\"record ") + (c.pass ? "pass" : "fail") + "\"><h2>" +
                (c.pass ? "PASS" : "FAIL") + " " + HtmlText(LocalTimeText(c.ended)) + " \xE2\x80\x93 " +
                HtmlText(c.station) + ", slot " + HtmlText(Blank(c.slot)) + "</h2><p>" + HtmlText(Blank(c.imageName)) +
                " (" + HtmlText(c.imageSha256.substr(0, 12)) + "), " + HtmlText(Blank(c.flashPart)) + ", code " +
                std::to_string(c.code) + (c.codeText.empty() ? "" : " " + HtmlText(c.codeText)) + "</p><ol class=\"steps\">";
        for (const StepRow& s : c.steps) {
            body += std::string("<li") + (s.result ? " class=\"fail\"" : "") + ">" + HtmlText(s.step) + " <span class=\"n\">" +
                    std::to_string(s.durationMs) + " ms</span>" + (s.result ? " \xE2\x86\x92 " + std::to_string(s.result) : "") +
                    "</li>";
        }
        body += "</ol></article>\n";
    }
    body += "</section>\n";
    const std::string query = (IsRecordId(data.query) ? "record=" : "serial=") + UrlComponent(data.query);
    return Layout("Card " + data.query, "/card", body + TablesHtml(CardTables(data), query), false);
}

std::string MessagePage(std::string_view title, std::string_view message) {
    return Layout(title, "", "<p class=\"message\" id=\"message\">" + HtmlText(message) + "</p>\n", false);
}

const char* const kStyleSheet = R"(body{font:15px/1.4 system-ui,sans-serif;margin:0;color:#1a1a1a;background:#f4f5f7}
header{background:#1f3a5f;color:#fff;padding:.4em .8em}nav{display:flex;flex-wrap:wrap;gap:.8em;align-items:center}
nav a{color:#fff;text-decoration:none;padding:.2em .4em}nav a.active{border-bottom:3px solid #9cc3ff}
form.search{margin-left:auto}main{padding:.6em .9em}h1{font-size:1.3em;margin:.2em 0 .4em}
.tiles{display:grid;grid-template-columns:repeat(auto-fill,minmax(210px,1fr));gap:.5em}
.tile{background:#fff;border:1px solid #ccd;border-left:6px solid #2e8b57;padding:.3em .6em;border-radius:4px}
.tile.silent{border-left-color:#c0392b;background:#fdecea}.tile h2{font-size:1.05em;margin:.1em 0}
.tile p{margin:.15em 0;font-size:.9em}.silent-mark{color:#c0392b}.failure a{color:#a0281b}
.figures{font-size:1.05em}table{border-collapse:collapse;background:#fff;margin:.6em 0;font-size:.88em}
caption{text-align:left;font-weight:600;padding:.3em 0}th,td{border:1px solid #ccd;padding:.2em .45em;text-align:left;white-space:nowrap}
td.n{text-align:right;font-variant-numeric:tabular-nums}section.table{overflow-x:auto}
.charts{display:grid;grid-template-columns:repeat(auto-fit,minmax(300px,1fr));gap:.6em}
figure{margin:0;background:#fff;border:1px solid #ccd;padding:.4em}figure.trend{grid-column:1/-1}
figure.trend svg{max-height:260px}figcaption{font-size:.85em;color:#555}
svg.chart{width:100%;height:auto;font-size:12px}svg .bar{fill:#4a78b5}svg .bar.fail{fill:#c0392b}
svg .cumulative,svg .rate{fill:none;stroke:#e67e22;stroke-width:2}svg .share{fill:#a65c00}
.record{background:#fff;border:1px solid #ccd;border-left:6px solid #2e8b57;margin:.4em 0;padding:.2em .6em}
.record.fail{border-left-color:#c0392b}.record h2{font-size:1em;margin:.2em 0}.steps li.fail{color:#a0281b;font-weight:600}
.message{background:#fff3cd;border:1px solid #e0c36c;padding:.6em}
@media (max-width:600px){form.search{margin-left:0}.tiles{grid-template-columns:1fr 1fr}body{font-size:14px}}
)";

// Fetches the live part of the line page every 10 s (or as the page says) and puts it in place;
// the fragment is the server's own escaped HTML, the same as on a reload.
const char* const kRefreshScript = R"((function () {
  var live = document.getElementById('live');
  if (!live) return;
  function refresh() {
    fetch(live.getAttribute('data-src'), {cache: 'no-store'})
      .then(function (r) { if (!r.ok) throw new Error(r.status); return r.text(); })
      .then(function (html) { live.innerHTML = html; live.removeAttribute('data-stale'); })
      .catch(function () { live.setAttribute('data-stale', 'yes'); });
  }
  setInterval(refresh, Number(live.getAttribute('data-refresh-ms')) || 10000);
})();
)";

}  // namespace j45x::line
