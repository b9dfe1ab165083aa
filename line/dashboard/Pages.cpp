/*
 * Renders the dashboard's HTML pages and the tables behind them from rows that the caller has
 * already fetched; it runs no query and keeps no state between calls. A page function builds a
 * body from a period form, figures, charts or tiles, then hands it to Layout, which adds the head,
 * navigation and heading. The same *Tables functions that give a page its tables also give each
 * table the name its export link is built from. Values are escaped where they are put into markup,
 * so strings passed on as body or fragment are finished HTML. Positions carry meaning in several
 * places: row cells must follow the order of their column titles, and the tile looks the order of
 * the tile states.
 */
#include "line/dashboard/Pages.h"

#include <algorithm>
#include <map>

#include "line/dashboard/Charts.h"
#include "platform/Uuid.h"

namespace j45x::line {

namespace {

// Seconds in an hour. The 64-bit type keeps sums and products with timestamps in 64 bits.
constexpr int64_t kHour = 3600;

struct NavItem {
    const char* path;
    const char* title;
};
// The path serves both as the link and as the key for the active mark: Layout compares it with the
// string its caller passes, so a page is highlighted only if both are spelled exactly alike.
constexpr NavItem kNav[] = {{"/", "Line"}, {"/yield", "Yield"}, {"/failures", "Failures"}, {"/card", "Card"}};

struct PeriodChoice {
    const char* kind;
    const char* title;
};
// The kind is sent as the period parameter and compared with Period::kind to preselect the option.
// If no kind matches, nothing is marked selected and a browser shows the first entry, here the
// last 8 hours.
constexpr PeriodChoice kPeriods[] = {
    {"8h", "Last 8 hours"}, {"today", "Today"}, {"7d", "Last 7 days"}, {"range", "Date range"}};

// The title is plain text and is escaped here, once for the title element and once for the
// heading. The body is inserted as it stands, so callers must have escaped the values in it. An
// active string that equals no navigation path, such as the empty one, highlights nothing.
std::string Layout(std::string_view title, std::string_view active, const std::string& body, bool refresh) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>" + HtmlText(title) + " \xE2\x80\x93 J45x line</title>"
        "<link rel=\"stylesheet\" href=\"/dashboard.css\"><link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">";
    // The defer attribute makes the script run after the document is parsed, when the element with
    // the id "live" that it looks up exists.
    if (refresh) out += "<script src=\"/dashboard.js\" defer></script>";
    out += "</head>\n<body><header><nav>";
    for (const NavItem& item : kNav) {
        // The leading std::string is needed because two character pointers cannot be added; with
        // it the rest of the chain is string concatenation. The comparison with item.path is by
        // content, since active is a string_view.
        out += std::string("<a href=\"") + item.path + "\"" + (active == item.path ? " class=\"active\"" : "") + ">" +
               item.title + "</a>";
    }
    out += "<form class=\"search\" action=\"/card\" method=\"get\"><input type=\"search\" name=\"q\" "
           "placeholder=\"Serial or record ID\" aria-label=\"Serial or record ID\" maxlength=\"200\">"
           "<button type=\"submit\">Find</button></form></nav></header>\n<main>\n<h1>" +
           HtmlText(title) + "</h1>\n";
    return out + body + "</main></body></html>\n";
}

// A GET form replaces the query of its address with its own fields, so whatever is to survive a
// press of Show has to be a field inside it. That is why the filter selects are passed in and
// placed before the button. They are inserted unescaped and must be finished HTML; path and dates
// are escaped here.
std::string PeriodForm(std::string_view path, const Period& period, const std::string& filterSelects = "") {
    std::string out = "<form class=\"period\" action=\"" + HtmlAttr(path) + "\" method=\"get\"><select name=\"period\" "
                      "aria-label=\"Period\">";
    for (const PeriodChoice& c : kPeriods) {
        out += std::string("<option value=\"") + c.kind + "\"" + (period.kind == c.kind ? " selected" : "") + ">" +
               c.title + "</option>";
    }
    out += "</select> <label>from <input type=\"date\" name=\"from\" value=\"" + HtmlAttr(period.fromDate) +
           "\"></label> <label>to <input type=\"date\" name=\"to\" value=\"" + HtmlAttr(period.toDate) +
           "\"></label>" + filterSelects + " <button type=\"submit\">Show</button></form>\n";
    return out;
}

// One row describes one filter for the selects, the table titles and the link queries. The member
// pointer lets the same loop read the matching string of any CardFilter.
struct FilterField {
    const char* name;   // of the query parameter
    const char* title;  // of the select
    const char* word;   // in a table's title
    std::string CardFilter::*value;
};
// The order here is the order of the selects, of the words in table titles and of the query
// parameters. A further entry also needs its own branch in FilterSelects, or its select offers
// only "all" and the value already chosen.
constexpr FilterField kFilterFields[] = {{"station", "Station", "station", &CardFilter::station},
                                         {"part", "Flash part", "flash part", &CardFilter::part},
                                         {"image", "Image", "image", &CardFilter::image}};

// The filter's choices as selects of the period form; a value chosen that
// the period does not have stays chosen.
std::string FilterSelects(const CardFilter& filter, const FilterChoices& choices) {
    std::string out;
    for (const FilterField& f : kFilterFields) {
        // Pairs of the value sent and the text shown. They are the same for stations and flash
        // parts; an image sends its full SHA and shows its name with the first 12 characters of
        // the SHA, which tells images with equal names apart.
        std::vector<std::pair<std::string, std::string>> options;
        if (f.value == &CardFilter::station)
            for (const std::string& s : choices.stations) options.emplace_back(s, s);
        if (f.value == &CardFilter::part)
            for (const std::string& p : choices.parts) options.emplace_back(p, p);
        if (f.value == &CardFilter::image)
            for (const auto& [sha, name] : choices.images)
                options.emplace_back(sha, (name.empty() ? std::string("(no name)") : name) + " " + std::string(Utf8Prefix(sha, 12)));
        const std::string& chosen = filter.*f.value;
        // Without this extra option the browser would fall back to "all", and the next press of
        // Show would silently drop the filter. With ST05 chosen and only ST01 and ST02 in the
        // period, the list becomes ST01, ST02, ST05, with ST05 selected.
        if (!chosen.empty() && std::none_of(options.begin(), options.end(), [&](const auto& o) { return o.first == chosen; }))
            options.emplace_back(chosen, chosen);
        out += std::string(" <label>") + f.title + " <select name=\"" + f.name + "\"><option value=\"\">all</option>";
        for (const auto& [value, text] : options) {
            // An empty value already means "all" in the option written above, so a second one with
            // the same value would be ambiguous.
            if (value.empty()) continue;
            out += "<option value=\"" + HtmlAttr(value) + "\"" + (value == chosen ? " selected" : "") + ">" +
                   HtmlText(text) + "</option>";
        }
        out += "</select></label>";
    }
    return out;
}

// Gives text such as "; station ST05; flash part X", meant to follow the period's label inside the
// brackets of a table title. An empty filter adds nothing. Long values are cut to 40, which
// shortens a 64-digit SHA-256. The result is plain text, not HTML.
std::string FilterLabel(const CardFilter& filter) {
    std::string out;
    for (const FilterField& f : kFilterFields)
        if (!(filter.*f.value).empty()) out += std::string("; ") + f.word + " " + std::string(Utf8Prefix(filter.*f.value, 40));
    return out;
}

// Takes the query without its question mark and adds that only when there is something to follow
// it. The table's name becomes the file name in the path, so renaming a table changes its export
// address.
std::string CsvHref(const Table& table, const std::string& query) {
    return "/export/" + UrlComponent(table.name) + ".csv" + (query.empty() ? "" : "?" + query);
}

// The one query goes into the export link of each table, so it has to describe the same period and
// filter the rows were made from.
std::string TablesHtml(const std::vector<Table>& tables, const std::string& query) {
    std::string out;
    for (const Table& t : tables) out += "<section class=\"table\">" + TableHtml(t, CsvHref(t, query)) + "</section>\n";
    return out;
}

// Leaves the division to Cell::Percent and shows an en dash when that gives no text, so that a
// figure is never followed by a bare percent sign. The result is plain text; callers escape it.
std::string Rate(int64_t passed, int64_t cards) {
    const Cell c = Cell::Percent(passed, cards);
    return c.text.empty() ? "\xE2\x80\x93" : c.text + " %";
}

// Each unit starts at two, so no singular form is needed: 119 gives "119 s", 120 gives "2 min",
// 7199 gives "119 min", 7200 gives "2 h" and 172800 gives "2 days". Divisions round down. A
// negative age, from a record stamped later than now, shows as "0 s".
std::string Ago(int64_t seconds) {
    if (seconds < 120) return std::to_string(std::max<int64_t>(seconds, 0)) + " s";
    if (seconds < 2 * kHour) return std::to_string(seconds / 60) + " min";
    if (seconds < 48 * kHour) return std::to_string(seconds / kHour) + " h";
    return std::to_string(seconds / (24 * kHour)) + " days";
}

// Indexes the rows for lookup by station. If a key occurs twice, the later row replaces the
// earlier one; counts are not added up.
std::map<std::string, CountRow> ByKey(const std::vector<CountRow>& rows) {
    std::map<std::string, CountRow> out;
    for (const CountRow& r : rows) out[r.key] = r;
    return out;
}

// Takes the leading key cells by value, appends the five count cells and returns the whole row.
// The order must match kCountColumns. Failed is not stored but derived as cards less passed.
std::vector<Cell> CountCells(std::vector<Cell> keys, const CountRow& r, double hours) {
    keys.push_back(Cell::Number(r.cards));
    keys.push_back(Cell::Number(r.passed));
    keys.push_back(Cell::Number(r.cards - r.passed));
    keys.push_back(Cell::Percent(r.passed, r.cards));
    char perHour[32];
    // A period of no length gives 0.0 instead of a division by zero. With 36 cards in 8 hours the
    // cell reads "4.5".
    std::snprintf(perHour, sizeof perHour, "%.1f", hours > 0 ? double(r.cards) / hours : 0.0);
    keys.push_back(Cell{perHour, true, {}});
    return keys;
}

// Titles for the cells that CountCells appends, in the same order; a change to one needs the same
// change in the other.
const std::vector<std::string> kCountColumns = {"Cards", "Passed", "Failed", "Yield %", "Cards per hour"};

// Puts the key titles before the count titles, as CountCells does with the cells, so the number of
// keys given to both must agree.
std::vector<std::string> Columns(std::vector<std::string> keys) {
    keys.insert(keys.end(), kCountColumns.begin(), kCountColumns.end());
    return keys;
}

// A station's cards, first-pass and final yield, after its test counts.
void AddPassCells(std::vector<Cell>& row, const std::map<std::string, PassRow>& passes, const std::string& station) {
    // A station without a pass row gets zero counts rather than no cells, since the row must keep
    // its three closing columns.
    const auto it = passes.find(station);
    const PassRow p = it == passes.end() ? PassRow{station, 0, 0, 0} : it->second;
    row.push_back(Cell::Number(p.cards));
    row.push_back(Cell::Percent(p.firstPassed, p.cards));
    row.push_back(Cell::Percent(p.finalPassed, p.cards));
}

// Stands in for an empty key where a person reads it, such as in chart labels and tiles. Table
// cells and links keep the empty value itself.
std::string Blank(const std::string& text) { return text.empty() ? "(none)" : text; }

// The trend's columns: hours for a period up to two days, local days beyond.
std::vector<TrendPoint> TrendPoints(const std::vector<HourRow>& hours, const Period& period) {
    // An ordered map, so that the rows of one column can be found as a range of keys, whatever
    // order they arrive in.
    std::map<int64_t, HourRow> byHour;
    for (const HourRow& h : hours) byHour[h.hour] = h;
    std::vector<TrendPoint> out;
    // Exactly 48 hours still gives hourly columns; one second more switches to days.
    const bool daily = period.to - period.from > 48 * kHour;
    // The first column starts at or before the period's start. Hourly, the integer division rounds
    // down: 7300 / 3600 * 3600 is 7200.
    int64_t t = daily ? LocalDayStart(period.from) : period.from / kHour * kHour;
    while (t < period.to) {
        // A local day can last 23, 24 or 25 hours when the clock changes. Adding 26 hours to its
        // start lands 3, 2 or 1 hours into the next day, and LocalDayStart brings that back to
        // midnight. Adding 24 would stay within a 25-hour day, and the loop would not advance.
        const int64_t next = daily ? LocalDayStart(t + 26 * kHour) : t + kHour;
        TrendPoint p{LocalTimeText(t, daily ? "%m-%d" : "%H:00"), 0, 0};
        // Sums the hours from t up to but not including next, so that an hour on a boundary is
        // counted in one column only. With no rows in the range the point stays at zero and is
        // still added, which keeps the time axis free of gaps.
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
        // Skips rows without cards, which have no yield and would divide by zero below.
        if (r.cards == 0) continue;
        bars.push_back({Blank(r.key), 100.0 * double(r.passed) / double(r.cards), Rate(r.passed, r.cards)});
    }
    return bars;
}

// Keeps the order of the rows. The text is added for codes, where the number alone says little,
// and left out for steps, whose key is already a word.
std::vector<Bar> ParetoBars(const std::vector<ParetoRow>& rows, bool withText) {
    std::vector<Bar> bars;
    for (const ParetoRow& r : rows) {
        std::string label = Blank(r.key);
        if (withText && !r.text.empty()) label += " " + r.text;
        bars.push_back({label, double(r.failures), std::to_string(r.failures)});
    }
    return bars;
}

// Joins the steps into one table cell, for example "erase 1200 ms; verify 300 ms → 7". A result of
// 0 counts as success and adds no arrow.
std::string StepsText(const std::vector<StepRow>& steps) {
    std::string out;
    for (const StepRow& s : steps) {
        if (!out.empty()) out += "; ";
        out += s.step + " " + std::to_string(s.durationMs) + " ms" + (s.result == 0 ? "" : " \xE2\x86\x92 " + std::to_string(s.result));
    }
    return out;
}

// The member pointer picks the field, so one loop serves both cards and passed.
int64_t Sum(const std::vector<CountRow>& rows, int64_t CountRow::*member) {
    int64_t sum = 0;
    for (const CountRow& r : rows) sum += r.*member;
    return sum;
}

// "1 card", "2,011,157 cards".
std::string Counted(int64_t n, const std::string& thing) { return Grouped(n) + " " + thing + (n == 1 ? "" : "s"); }

// A station's state on its tile, worst first: the order of the tiles.
enum class TileState { Silent, Bad, Low, Good, Idle };
struct TileLook {
    const char* cls;
    const char* mark;  // said in words as well as by colour
};
// Indexed by the numeric value of TileState, so there must be one entry per state in the enum's
// order. An empty mark leaves the words off the tile. The class names are matched by the style
// sheet below.
constexpr TileLook kTileLooks[] = {
    {"silent", "SILENT"}, {"bad", "YIELD ALARM"}, {"low", "LOW YIELD"}, {"good", ""}, {"idle", ""}};

// The order of the tests decides the state. Silence comes first and hides any yield; a gap of
// exactly silentAfter is not yet silent. The test for no cards must precede the division. Alarm is
// tried before warn, since a yield below alarm is normally below warn too. With limits of 90 and
// 80, 36 of 40 cards is 90 % and Good, 35 is 87.5 % and Low, 31 is 77.5 % and Bad.
TileState StateOf(const StationRow& s, const PassRow& passes, const LineData& data) {
    if (data.now - s.lastRecord > data.silentAfter) return TileState::Silent;
    if (passes.cards == 0) return TileState::Idle;
    const double firstPass = 100.0 * double(passes.firstPassed) / double(passes.cards);
    if (firstPass < data.thresholds.alarm) return TileState::Bad;
    if (firstPass < data.thresholds.warn) return TileState::Low;
    return TileState::Good;
}

// The counterpart of ByKey for pass rows. Stations absent here had no pass row, and the callers
// substitute zeros.
std::map<std::string, PassRow> PassesByStation(const PassYield& passes) {
    std::map<std::string, PassRow> out;
    for (const PassRow& r : passes.byStation) out[r.station] = r;
    return out;
}

// Explains why the tests and the cards on a page do not add up to the same number. It is finished
// HTML and goes in unescaped.
const char* const kYieldNote =
    "<p class=\"note\">Test yield (in the tables: Cards, Passed, Yield %) counts every test, so a card retested "
    "after a failure counts once as failed and once as passed. First-pass and final yield count the cards first "
    "tested in the period, each once, on the station of its first test: the share that passed that first test, and "
    "the share whose latest test passed.</p>\n";

// Mixes two bases: the first line adds up the stations' tests, while the second uses the line's
// own PassRow, which counts cards. The id "total-cards" therefore holds the number of tests, and
// "total-serials" the number of cards.
std::string Figures(const std::vector<CountRow>& byStation, const PassRow& line, const Period& period) {
    const int64_t cards = Sum(byStation, &CountRow::cards), passed = Sum(byStation, &CountRow::passed);
    const double hours = double(period.to - period.from) / double(kHour);
    char perHour[32];
    std::snprintf(perHour, sizeof perHour, "%.1f", hours > 0 ? double(cards) / hours : 0.0);
    return "<p class=\"figures\"><span id=\"total-cards\">" + Grouped(cards) + "</span> tests, <span id=\"total-passed\">" +
           Grouped(passed) + "</span> passed, test yield <span id=\"total-yield\">" + HtmlText(Rate(passed, cards)) +
           "</span>, " + perHour + " tests per hour (" + HtmlText(period.label) + ")<br><span id=\"total-serials\">" +
           Grouped(line.cards) + "</span> cards: first-pass yield <strong id=\"first-pass\">" +
           HtmlText(Rate(line.firstPassed, line.cards)) + "</strong>, final yield <strong id=\"final\">" +
           HtmlText(Rate(line.finalPassed, line.cards)) + "</strong></p>\n";
}

// Builds one station's tile as finished HTML. The yields come from passes and the number of tests
// from counts, so the two can differ when cards are retested. The caller supplies zero rows for a
// station that has none.
std::string Tile(const StationRow& s, const CountRow& counts, const PassRow& passes, const LineData& data) {
    // The cast turns the state into the index of its look.
    const TileLook& look = kTileLooks[int(StateOf(s, passes, data))];
    std::string out = std::string("<article class=\"tile ") + look.cls + "\" data-station=\"" + HtmlAttr(s.station) +
                      "\"><h2>" + HtmlText(s.station) +
                      (*look.mark ? std::string(" <strong class=\"mark\">") + look.mark + "</strong>" : "") + "</h2>";
    out += "<p class=\"last\">last record " + HtmlText(LocalTimeText(s.lastRecord, "%H:%M:%S")) + " (" +
           HtmlText(Ago(data.now - s.lastRecord)) + " ago)</p>";
    out += "<p class=\"counts\">first pass <span class=\"first-pass\">" + HtmlText(Rate(passes.firstPassed, passes.cards)) +
           "</span>, final <span class=\"final\">" + HtmlText(Rate(passes.finalPassed, passes.cards)) + "</span> of " +
           Counted(passes.cards, "card") + "; <span class=\"cards\">" + Grouped(counts.cards) + "</span> " +
           (counts.cards == 1 ? "test" : "tests") + "</p>";
    // A station may have no failure on record, so this has to be checked before the dereference.
    // An empty code text falls back to the number, so that the link always has something to click.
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

// Each pair begins with "&", so the result belongs after a period query and cannot open a query by
// itself. The names are those of the form's selects, so a link and a submitted form ask for a
// filter in the same way.
std::string FilterQuery(const CardFilter& filter) {
    std::string out;
    for (const FilterField& f : kFilterFields)
        if (!(filter.*f.value).empty()) out += std::string("&") + f.name + "=" + UrlComponent(filter.*f.value);
    return out;
}

// Encodes the value for a URL but does not escape the result for HTML; Tile does that when it
// places the link in an attribute.
std::string CardHref(const std::string& serial, const std::string& recordId) {
    return serial.empty() ? "/card?record=" + UrlComponent(recordId) : "/card?serial=" + UrlComponent(serial);
}

std::vector<Table> LineTables(const LineData& data) {
    // The sixteen titles are filled by three groups of cells: seven for the station and its
    // counts, six for the last failure and three from AddPassCells.
    Table t{"stations", "Stations (" + data.period.label + ")",
            {"Station", "Last record", "Silent", "Cards", "Passed", "Failed", "Yield %", "Last failure",
             "Failure slot", "Failure serial", "Failure step", "Failure code", "Failure text", "Distinct cards",
             "First-pass yield %", "Final yield %"},
            {}};
    const auto counts = ByKey(data.counts.byStation);
    const auto passes = PassesByStation(data.passes);
    // The stations list decides which rows appear. Counts for a station missing from it get no row
    // here, though Figures still includes them in the line's totals.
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
            row.push_back(Cell::Code(f.code));
            row.push_back(Cell::Text(f.codeText));
        } else {
            // Six blanks stand for the six failure cells. Without them the pass cells added next
            // would slide under the failure titles.
            for (int i = 0; i < 6; ++i) row.push_back(Cell::Text(""));
        }
        AddPassCells(row, passes, s.station);
        t.rows.push_back(std::move(row));
    }
    Table uploads{"uploads", "Uploads (every line read: a row, refused, or another station's and skipped)",
                  {"Station", "Lines read", "Rows", "Refused", "Conflicts", "Other stations' skipped", "Newer schema"},
                  {}};
    // Cells follow the seven titles above one for one.
    for (const UploadRow& u : data.uploads)
        uploads.rows.push_back({Cell::Text(u.station), Cell::Number(u.lines), Cell::Number(u.rows),
                                Cell::Number(u.refused), Cell::Number(u.conflicts), Cell::Number(u.skipped),
                                Cell::Number(u.newer)});
    return {t, uploads};
}

// Used twice: inside the full page, and as what the script puts into the "live" element on each
// refresh. It must therefore hold the contents of that element without the element itself.
std::string LiveFragment(const LineData& data) {
    const auto counts = ByKey(data.counts.byStation);
    const auto passes = PassesByStation(data.passes);
    // The tiles of the stations that need attention first, the worst first.
    std::vector<std::pair<TileState, std::string>> tiles;
    int silent = 0;
    for (const StationRow& s : data.stations) {
        const auto c = counts.find(s.station);
        const auto p = passes.find(s.station);
        const CountRow none{s.station, "", 0, 0};
        const PassRow noPasses{s.station, 0, 0, 0};
        const PassRow& pass = p == passes.end() ? noPasses : p->second;
        // The state is kept beside the finished tile as the sort key.
        tiles.emplace_back(StateOf(s, pass, data), Tile(s, c == counts.end() ? none : c->second, pass, data));
        // The same comparison as in StateOf, so the number in the text agrees with the number of
        // tiles marked SILENT. Change both together, along with the "Silent" column of LineTables.
        if (data.now - s.lastRecord > data.silentAfter) ++silent;
    }
    // Compares the state alone. The stable sort leaves stations of equal state in the order they
    // came in, so tiles do not swap places at a refresh unless a state or that order changes.
    std::stable_sort(tiles.begin(), tiles.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = Figures(data.counts.byStation, data.passes.line, data.period);
    out += "<p class=\"stations\">" + std::to_string(data.stations.size()) + " stations, <span id=\"silent-count\">" +
           std::to_string(silent) + "</span> silent (no record for " + Ago(data.silentAfter) + "); updated " +
           HtmlText(LocalTimeText(data.now, "%H:%M:%S")) + "</p>\n";
    out += "<div class=\"tiles\">\n";
    for (const auto& t : tiles) out += t.second;
    out += "</div>\n";
    return out + kYieldNote + TablesHtml(LineTables(data), PeriodQuery(data.period));
}

// The period's query goes into data-src as well, so a refresh shows the period chosen and not the
// default one. The seconds become milliseconds, 10 giving 10000; the script takes 10000 when the
// value is 0 or not a number. Of the pages here only this one asks Layout for the script.
std::string LinePage(const LineData& data) {
    const std::string query = PeriodQuery(data.period);
    const std::string body = PeriodForm("/", data.period) + "<div id=\"live\" data-src=\"" +
                             HtmlAttr("/live?" + query) + "\" data-refresh-ms=\"" +
                             std::to_string(data.refreshSeconds * 1000) + "\">\n" + LiveFragment(data) + "</div>\n";
    return Layout("Line", "/", body, true);
}

// The tables by station, image, flash part and slot share CountCells and Columns. Each divides by
// the hours of the whole period, so cards per hour is an average over the period, idle time
// included.
std::vector<Table> YieldTables(const YieldData& data) {
    const double hours = double(data.period.to - data.period.from) / double(kHour);
    const std::string suffix = " (" + data.period.label + FilterLabel(data.filter) + ")";
    std::vector<std::string> stationColumns = Columns({"Station"});
    // Titles for the three cells AddPassCells adds to the row just pushed. Only the station table
    // has them, because pass rows are looked up by station.
    stationColumns.insert(stationColumns.end(), {"Distinct cards", "First-pass yield %", "Final yield %"});
    Table station{"by-station", "By station" + suffix, stationColumns, {}};
    const auto passes = PassesByStation(data.passes);
    for (const CountRow& r : data.rows.byStation) {
        station.rows.push_back(CountCells({Cell::Text(r.key)}, r, hours));
        AddPassCells(station.rows.back(), passes, r.key);
    }
    Table image{"by-image", "By image" + suffix, Columns({"Image SHA-256", "Image file"}), {}};
    for (const CountRow& r : data.rows.byImage)
        image.rows.push_back(CountCells({Cell::Text(r.key), Cell::Text(r.name)}, r, hours));
    Table part{"by-part", "By flash part" + suffix, Columns({"Flash part"}), {}};
    for (const CountRow& r : data.rows.byPart) part.rows.push_back(CountCells({Cell::Text(r.key)}, r, hours));
    Table slot{"by-slot", "By slot" + suffix, Columns({"Slot"}), {}};
    for (const CountRow& r : data.rows.bySlot) slot.rows.push_back(CountCells({Cell::Text(r.key)}, r, hours));
    // Has no cards-per-hour column, since each row covers one hour already, so its cells are
    // written out here instead of coming from CountCells.
    Table hour{"by-hour", "By hour" + suffix, {"Hour", "Cards", "Passed", "Failed", "Yield %"}, {}};
    for (const HourRow& h : data.rows.byHour)
        hour.rows.push_back({Cell::Text(LocalTimeText(h.hour, "%Y-%m-%d %H:00")), Cell::Number(h.cards),
                             Cell::Number(h.passed), Cell::Number(h.cards - h.passed), Cell::Percent(h.passed, h.cards)});
    return {station, image, part, slot, hour};
}

std::string YieldPage(const YieldData& data) {
    std::string body = PeriodForm("/yield", data.period, FilterSelects(data.filter, data.choices)) +
                       Figures(data.rows.byStation, data.passes.line, data.period) + kYieldNote;
    const double warn = data.thresholds.warn;
    // Computed once and given to both the chart and the axis floor in its caption, so that the
    // caption describes the scale of the same points.
    const std::vector<TrendPoint> trend = TrendPoints(data.rows.byHour, data.period);
    // The threshold is passed to Rate in tenths of a percent, so that it is formatted like the
    // other yields: 92.5 becomes 925 of 1000. Digits beyond the first decimal are cut off.
    body += "<section class=\"charts\"><figure class=\"trend\">" + TrendSvg("Tests and test yield", trend, warn) +
            "<figcaption>Tests (columns) and test yield (line, " + Grouped(int64_t(RateAxisFloor(trend, warn))) +
            " to 100 %; dashed: " + HtmlText(Rate(int64_t(warn * 10), 1000)) + ")</figcaption></figure>";
    body += "<figure>" + BarChartSvg("Test yield by station", YieldBars(data.rows.byStation), 100, warn) +
            "<figcaption>Test yield by station</figcaption></figure>";
    body += "<figure>" + BarChartSvg("Test yield by flash part", YieldBars(data.rows.byPart), 100, warn) +
            "<figcaption>Test yield by flash part</figcaption></figure></section>\n";
    // The export links carry the filter as well as the period, so that they ask for the same
    // selection the page shows.
    return Layout("Yield", "/yield", body + TablesHtml(YieldTables(data), PeriodQuery(data.period) + FilterQuery(data.filter)),
                  false);
}

std::vector<Table> FailuresTables(const FailuresData& data) {
    const std::string suffix = " (" + data.period.label + FilterLabel(data.filter) + ")";
    // Takes a table with its titles and no rows, and returns it filled. The total needs a first
    // pass, because each share depends on it. Failures of 6, 3 and 1 give shares of 60, 30 and 10
    // % and cumulative values of 60, 90 and 100 %. Rows are not sorted here, so the cumulative
    // column follows the order they arrive in. Shares are of the rows given, not of all tests.
    auto pareto = [](Table t, const std::vector<ParetoRow>& rows, bool byCode) {
        int64_t total = 0, sum = 0;
        for (const ParetoRow& r : rows) total += r.failures;
        for (const ParetoRow& r : rows) {
            sum += r.failures;
            // The code table has a text column that the step table lacks; byCode must match the
            // titles passed in, or the numbers shift by one column.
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
        // The serial leads to the card's whole history, while the last cell leads to this one
        // record. For a failure without a serial both links point to the record.
        const std::string href = CardHref(f.serial, f.recordId);
        latest.rows.push_back({Cell::Text(LocalTimeText(f.ended)), Cell::Text(f.station), Cell::Text(f.slot),
                               Cell::Link(f.serial, href), Cell::Text(f.step), Cell::Code(f.code),
                               Cell::Text(f.codeText), Cell::Link(f.recordId, "/card?record=" + UrlComponent(f.recordId))});
    }
    return {step, code, latest};
}

std::string FailuresPage(const FailuresData& data) {
    std::string body = PeriodForm("/failures", data.period, FilterSelects(data.filter, data.choices));
    // The charts and the first two tables are drawn from the same counts, so they agree with each
    // other.
    body += "<section class=\"charts\"><figure>" + ParetoSvg("Failures by step", ParetoBars(data.counts.byStep, false)) +
            "<figcaption>Failures by step, with the cumulative share</figcaption></figure>";
    body += "<figure>" + ParetoSvg("Failures by code", ParetoBars(data.counts.byCode, true)) +
            "<figcaption>Failures by code, with the cumulative share</figcaption></figure></section>\n";
    return Layout("Failures", "/failures",
                  body + TablesHtml(FailuresTables(data), PeriodQuery(data.period) + FilterQuery(data.filter)), false);
}

// The title promises the oldest first, but nothing is sorted here: data.records must already be in
// that order. The eighteen cells follow the titles one for one, and Seconds is the difference of
// the end and start times.
std::vector<Table> CardTables(const CardData& data) {
    Table t{"records", "Records of " + (data.query.empty() ? std::string("the card") : data.query) + ", oldest first",
            {"Ended", "Station", "Slot", "Serial", "Verdict", "Code", "Text", "Image", "Image SHA-256", "Flash part",
             "Mode", "Attempts", "Seconds", "Steps", "Location", "Operator", "Version", "Record ID"},
            {}};
    for (const CardRow& c : data.records) {
        t.rows.push_back({Cell::Text(LocalTimeText(c.ended)), Cell::Text(c.station), Cell::Text(c.slot),
                          Cell::Text(c.serial), Cell::Text(c.pass ? "PASS" : "FAIL"), Cell::Code(c.code),
                          Cell::Text(c.codeText), Cell::Text(c.imageName), Cell::Text(c.imageSha256),
                          Cell::Text(c.flashPart), Cell::Text(c.mode), Cell::Number(c.attempts),
                          Cell::Number(c.ended - c.started), Cell::Text(StepsText(c.steps)), Cell::Text(c.location),
                          Cell::Text(c.operatorName), Cell::Text(c.version), Cell::Text(c.recordId)});
    }
    return {t};
}

// Has three outcomes: the form alone for an empty query, the form with a message when nothing was
// found, and otherwise the history followed by its table. The search text is put back into the
// form so that it can be corrected.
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
    // One article per record, in the order given. The class "fail" colours the record's border,
    // and on a step whose result is not 0 it colours that line; the record's own verdict comes
    // from c.pass and not from the steps.
    for (const CardRow& c : data.records) {
        body += std::string("<article class=\"record ") + (c.pass ? "pass" : "fail") + "\"><h2>" +
                (c.pass ? "PASS" : "FAIL") + " " + HtmlText(LocalTimeText(c.ended)) + " \xE2\x80\x93 " +
                HtmlText(c.station) + ", slot " + HtmlText(Blank(c.slot)) + "</h2><p>" + HtmlText(Blank(c.imageName)) +
                " (" + HtmlText(Utf8Prefix(c.imageSha256, 12)) + "), " + HtmlText(Blank(c.flashPart)) + ", code " +
                std::to_string(c.code) + (c.codeText.empty() ? "" : " " + HtmlText(c.codeText)) + "</p><ol class=\"steps\">";
        for (const StepRow& s : c.steps) {
            body += std::string("<li") + (s.result ? " class=\"fail\"" : "") + ">" + HtmlText(s.step) + " <span class=\"n\">" +
                    std::to_string(s.durationMs) + " ms</span>" + (s.result ? " \xE2\x86\x92 " + std::to_string(s.result) : "") +
                    "</li>";
        }
        body += "</ol></article>\n";
    }
    body += "</section>\n";
    // The search box sends one field, q, for both kinds of ID, while the export link names the
    // kind. Text in the form of a UUID is taken as a record ID and anything else as a serial,
    // whichever of the two the search matched.
    const std::string query = (platform::IsUuidText(data.query) ? "record=" : "serial=") + UrlComponent(data.query);
    return Layout("Card " + data.query, "/card", body + TablesHtml(CardTables(data), query), false);
}

// Both texts are plain and are escaped on the way. The empty active path leaves all navigation
// links unmarked, as the message belongs to none of them.
std::string MessagePage(std::string_view title, std::string_view message) {
    return Layout(title, "", "<p class=\"message\" id=\"message\">" + HtmlText(message) + "</p>\n", false);
}

// The class names here must match those written by the functions above, such as the tile looks and
// "record fail". A good tile has no rule of its own and keeps the green border of .tile. The raw
// string ends at the first closing bracket followed by a double quote, so the style text must not
// contain that pair. The extern declaration in the header gives this constant external linkage; a
// const at namespace scope would otherwise be visible in this source alone.
const char* const kStyleSheet = R"(body{font:15px/1.4 system-ui,sans-serif;margin:0;color:#1a1a1a;background:#f4f5f7}
header{background:#1f3a5f;color:#fff;padding:.4em .8em}nav{display:flex;flex-wrap:wrap;gap:.8em;align-items:center}
nav a{color:#fff;text-decoration:none;padding:.2em .4em}nav a.active{border-bottom:3px solid #9cc3ff}
form.search{margin-left:auto}main{padding:.6em .9em}h1{font-size:1.3em;margin:.2em 0 .4em}
.tiles{display:grid;grid-template-columns:repeat(auto-fill,minmax(210px,1fr));gap:.5em}
.tile{background:#fff;border:1px solid #ccd;border-left:8px solid #2e8b57;padding:.3em .6em;border-radius:4px}
.tile.silent{border-left-color:#6c3483;background:#efe4f5}.tile.bad{border-left-color:#c0392b;background:#fdecea}
.tile.low{border-left-color:#d68910;background:#fdf2d0}.tile.idle{border-left-color:#98a2ad}
.tile h2{font-size:1.05em;margin:.1em 0}.tile .mark{font-size:.8em;margin-left:.3em;color:#1a1a1a}
.tile p{margin:.15em 0;font-size:.9em}.failure a{color:#a0281b}.note{font-size:.85em;color:#444;max-width:60em}
.figures{font-size:1.05em}table{border-collapse:collapse;background:#fff;margin:.6em 0;font-size:.88em}
caption{text-align:left;font-weight:600;padding:.3em 0}th,td{border:1px solid #ccd;padding:.2em .45em;text-align:left;white-space:nowrap}
td.n{text-align:right;font-variant-numeric:tabular-nums}section.table{overflow-x:auto}
.charts{display:grid;grid-template-columns:repeat(auto-fit,minmax(560px,1fr));gap:.6em}
figure{margin:0;background:#fff;border:1px solid #ccd;padding:.4em}figure.trend{grid-column:1/-1}
figure.trend svg{max-height:260px}figcaption{font-size:.85em;color:#555}
svg.chart{width:100%;max-width:640px;height:auto;font-size:13px}figure.trend svg.chart{max-width:none}
svg .threshold{stroke:#6c3483;stroke-width:1.5;stroke-dasharray:5 4}svg .bar{fill:#4a78b5}svg .bar.fail{fill:#c0392b}
svg .cumulative,svg .rate{fill:none;stroke:#e67e22;stroke-width:2}svg .share{fill:#a65c00}
.record{background:#fff;border:1px solid #ccd;border-left:6px solid #2e8b57;margin:.4em 0;padding:.2em .6em}
.record.fail{border-left-color:#c0392b}.record h2{font-size:1em;margin:.2em 0}.steps li.fail{color:#a0281b;font-weight:600}
.message{background:#fff3cd;border:1px solid #e0c36c;padding:.6em}
@media (max-width:600px){form.search{margin-left:0}.tiles{grid-template-columns:1fr 1fr}body{font-size:14px}
.charts{grid-template-columns:1fr}svg.chart text{font-size:22px}}
)";

// A bar chart's three bars, green over the line's blue.
const char* const kIcon = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16">)"
                          R"(<rect width="16" height="16" rx="3" fill="#1f3a5f"/>)"
                          R"(<rect x="3" y="8" width="2.5" height="5" fill="#9cc3ff"/>)"
                          R"(<rect x="6.75" y="5" width="2.5" height="8" fill="#9cc3ff"/>)"
                          R"(<rect x="10.5" y="3" width="2.5" height="10" fill="#2ecc71"/></svg>)";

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
