// The dashboard's pages in a real headless Chromium (through chromedriver)
// over a real PostgreSQL server holding a generated line, and its limits
// over plain HTTP. Every figure is checked against the test's own query.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "DashboardFixture.h"
#include "WebDriver.h"

namespace j45x::test {
namespace {

using Json = nlohmann::json;

// The condition is pasted into the query as it stands, so further conditions are joined with " AND
// ...". Each call counts the records anew at its own now(), which is why a count with a sliding
// window can differ slightly from what a page counted a moment before.
std::string CountSql(const std::string& where) {
    return "SELECT count(*) FROM cards WHERE " + where;
}
// The day starts at midnight UTC whatever the database session's time zone, because the dashboard
// is started with TZ=UTC. There is no upper bound: the records the tests put in end at or before
// the moment of their insertion.
const std::string kToday = "ended >= date_trunc('day', now(), 'UTC')";

// Where the screenshots go: the build's folder, or (those the README shows)
// the folder J45X_DASHBOARD_SCREENSHOTS names.
void SaveScreenshot(Browser& b, const std::string& name, bool shownInReadme = true) {
    const char* dir = getenv("J45X_DASHBOARD_SCREENSHOTS");
    // An empty variable counts as unset, and a picture not meant for the README goes to the
    // build's folder even when the variable is set.
    const std::filesystem::path folder = dir && *dir && shownInReadme ? dir : J45X_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << b.Screenshot();
}

// RFC 4180: fields, quoted fields with doubled quotes, CRLF line ends.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
    // One empty row stands ready from the start, so rows.back() is valid for the first field. A
    // field is stored only when its comma or CRLF arrives, so the text must end its last record
    // with CRLF.
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false, any = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // The doubled quote has to be tested before the closing one: in "a""b" the pair adds
            // one quote and ++i skips its second half, which gives a"b. Commas and line ends
            // inside quotes fall through to the last branch and stay part of the field.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += text[++i];
            else if (c == '"') quoted = false;
            else field += c;
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ',') {
            rows.back().push_back(field);
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            rows.back().push_back(field);
            field.clear();
            // The next row is opened at once, and ++i steps over the line feed. A carriage return
            // without a line feed after it is kept as data.
            rows.emplace_back();
            ++i;
        } else {
            field += c;
        }
    }
    (void)any;
    // The CRLF of the last record has opened a row that nothing filled. Without this, every count
    // of rows would be one too high; an empty text gives no rows at all.
    if (rows.back().empty()) rows.pop_back();
    return rows;
}

// A count as the pages show it, without its grouping commas.
std::string Plain(std::string text) {
    // "1,234" becomes "1234", the form std::to_string gives the expected count. A text without
    // commas comes back unchanged.
    text.erase(std::remove(text.begin(), text.end(), ','), text.end());
    return text;
}

// Gets path over a fresh connection, beside the browser. An error status is an answer like any
// other: its page is returned and the caller reads *status. Only a request without an answer
// throws, and then *status keeps its old value.
std::string Fetch(const DashboardServer& server, const std::string& path, int* status = nullptr) {
    auto client = server.Client();
    const auto r = client.Get(path.c_str());
    if (!r) throw std::runtime_error("no answer to " + path);
    if (status) *status = r->status;
    return r->body;
}

// Polls a page's state for up to a few seconds (the browser renders and
// refreshes on its own time).
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(8)) {
    // The steady clock keeps the limit right when the system time is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One more try after the deadline catches a state that came during the last sleep, and means f
    // runs at least once even with a limit of zero. An exception from f ends the wait at once.
    return f();
}

TEST(DashboardBrowser, LinePageShowsTheLineAsTheDatabaseHoldsIt) {
    // The order of these three matters in each browser test: the server needs the reader's
    // connection string, and destruction runs backwards, so the browser goes first, then the
    // server, and the database last.
    GeneratedLine line;
    DashboardServer server(line.reader);
    Browser b;
    b.Go(server.Url("/"));
    EXPECT_EQ(b.Text("h1"), "Line");
    EXPECT_EQ(Plain(b.Text("#total-cards")), std::to_string(line.Value<int64_t>(CountSql(kToday))));
    EXPECT_EQ(Plain(b.Text("#total-passed")), std::to_string(line.Value<int64_t>(CountSql(kToday + " AND pass"))));
    // One script collects all the tiles, so a refresh of the page cannot slip in between two of
    // them and mix old figures with new.
    const Json tiles = b.Run("return Array.from(document.querySelectorAll('.tile')).map(function (t) {"
                             "  return [t.getAttribute('data-station'), t.classList.contains('silent'),"
                             "          t.querySelector('.cards').textContent]; });");
    ASSERT_EQ(tiles.size(), 20u);
    for (const Json& t : tiles) {
        const std::string station = t[0];
        // The limit is kSilentAfter, 3600 seconds. ST20's newest record is more than 14400 seconds
        // old, while the others have a fresh one of s * 5 seconds, at most 95 for ST19 when the
        // line is generated.
        EXPECT_EQ(t[1].get<bool>(), station == "ST20") << station;  // silent: no record for an hour
        EXPECT_EQ(Plain(t[2].get<std::string>()),
                  std::to_string(line.Value<int64_t>(CountSql(kToday + " AND station_id = '" + station + "'"))))
            << station;
    }
    EXPECT_EQ(b.Text("#silent-count"), "1");
    // The hostile serial is the line's latest failure: text, never markup.
    const Json stations = b.TableCells("stations");
    // The header and 20 stations. With the header as row 0 and the stations in order of name, row
    // 3 below is ST03, which holds the hostile record; its last column shows the serial of the
    // latest failure.
    ASSERT_EQ(stations.size(), 21u);
    EXPECT_EQ(stations[3][9].get<std::string>(), kHostileSerial);
    // Had the serial been taken as markup, it would have made an img element, and the failed load
    // of its picture would have run alert(1). The two checks look for each of these traces; "no
    // such alert" is WebDriver's own error code for a page without a dialog.
    EXPECT_EQ(b.Run("return document.querySelectorAll('img').length;").get<int>(), 0);
    EXPECT_EQ(b.AlertError(), "no such alert");
}

// Writes a share the way the pages do, with one decimal: 12 of 34 gives "35.3 %". whole must not
// be zero, so callers leave out stations without cards.
std::string RateText(int64_t part, int64_t whole) {
    char out[32];
    std::snprintf(out, sizeof out, "%.1f %%", 100.0 * double(part) / double(whole));
    return out;
}

// A station failing hard today and one retested into passing: the tiles
// say so by colour and in words, the problem stations come first (on a
// phone too, at the top), and first-pass and final yield are the cards'.
TEST(DashboardBrowser, TilesShowTheStationsThatNeedTheSupervisorFirst) {
    GeneratedLine line;
    {
        // The records are committed before the server starts and before the expected figures are
        // read, so both see the same cards.
        pqxx::connection c(line.db.admin);
        pqxx::work tx(c);
        // ST05: 30 failed cards; ST07: 12 cards that failed, then passed.
        tx.exec("INSERT INTO cards (record_id, schema_version, station_id, slot, serial, pass, code, ended, steps) "
                "SELECT gen_random_uuid(), 2, 'ST05', 'A', 'HARD' || i, false, -1, now() - make_interval(secs => i), '[]' "
                "FROM generate_series(1, 30) i");
        // The cross join makes two records for each serial: k = 1 fails 90 + i seconds ago and k =
        // 2 passes 80 + i seconds ago. RETEST1 so fails at 91 seconds and passes at 81, which
        // counts against first-pass yield but for final yield.
        tx.exec("INSERT INTO cards (record_id, schema_version, station_id, slot, serial, pass, code, ended, steps) "
                "SELECT gen_random_uuid(), 2, 'ST07', 'A', 'RETEST' || i, k = 2, CASE WHEN k = 2 THEN 0 ELSE -5 END, "
                "now() - make_interval(secs => 100 - k * 10 + i), '[]' FROM generate_series(1, 12) i, generate_series(1, 2) k");
        tx.commit();
    }
    // The same two limits stand as 75 and 50 in expectedClass below; change them together.
    DashboardServer server(line.reader, {"--yield-warn", "75", "--yield-alarm", "50"});
    std::map<std::string, std::array<int64_t, 3>> passes;
    {
        pqxx::connection c(line.db.admin);
        pqxx::work tx(c);
        // ROLLUP adds a row for the whole line whose station comes back as '', so passes[""] holds
        // the line's totals. The counts are of cards, not records, and a retested card belongs to
        // the station of its first test.
        for (const auto& r : tx.exec(PassYieldSql(kToday)))
            passes[r[0].c_str()] = {r[1].as<int64_t>(), r[2].as<int64_t>(), r[3].as<int64_t>()};
    }
    // The classes the tiles must have, worst first, by the test's own figures.
    auto expectedClass = [&](const std::string& station) -> std::string {
        // Silence is decided before any yield, so ST20 is "silent" whatever its cards say.
        if (station == "ST20") return "silent";
        // A station with no card first tested today has no row; operator[] then gives three zeros.
        // The next line turns these into "idle" and keeps the division from having a zero below
        // it.
        const auto p = passes[station];
        if (p[0] == 0) return "idle";
        const double first = 100.0 * double(p[1]) / double(p[0]);
        // Both limits belong to the better class: a yield of exactly 50 is "low" and exactly 75 is
        // "good".
        return first < 50 ? "bad" : first < 75 ? "low" : "good";
    };
    const std::vector<std::string> severity = {"silent", "bad", "low", "good", "idle"};
    Browser b;
    for (const auto& [width, height] : {std::pair{1280, 900}, std::pair{390, 844}}) {
        b.Resize(width, height);
        b.Go(server.Url("/"));
        const Json tiles = b.Run("return Array.from(document.querySelectorAll('.tile')).map(function (t) {"
                                 "  return [t.getAttribute('data-station'), t.className.replace('tile ', ''),"
                                 "          getComputedStyle(t).borderLeftColor, t.querySelector('.first-pass').textContent,"
                                 "          t.querySelector('.final').textContent]; });");
        ASSERT_EQ(tiles.size(), 20u);
        std::vector<std::pair<size_t, std::string>> order;
        std::map<std::string, std::set<std::string>> colours;
        for (const Json& t : tiles) {
            const std::string station = t[0], cls = t[1];
            EXPECT_EQ(cls, expectedClass(station)) << station;
            // The pair sorts by severity first and by station name within one class, so is_sorted
            // below checks both at once. A class missing from the list would get index 5 and count
            // as the mildest.
            order.emplace_back(std::find(severity.begin(), severity.end(), cls) - severity.begin(), station);
            colours[cls].insert(t[2].get<std::string>());
            const auto p = passes[station];
            // Without cards there is no rate to compare, so an idle tile is checked for its class
            // only.
            if (p[0] > 0) {
                EXPECT_EQ(t[3].get<std::string>(), RateText(p[1], p[0])) << station;
                EXPECT_EQ(t[4].get<std::string>(), RateText(p[2], p[0])) << station;
            }
        }
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << tiles.dump();
        EXPECT_EQ(order.front().second, "ST20");
        EXPECT_EQ(tiles[1][0].get<std::string>(), "ST05");  // the hard failer, first after the silent one
        // One colour for each state, and another for every other state.
        std::set<std::string> all;
        for (const auto& [cls, set] : colours) {
            EXPECT_EQ(set.size(), 1u) << cls;
            all.insert(set.begin(), set.end());
        }
        // Each class has one colour by the check above, so the union is as large as the number of
        // classes only if no two share one: four classes with three colours would give 3 against
        // 4.
        EXPECT_EQ(all.size(), colours.size());
        EXPECT_EQ(b.Text(".tile.bad .mark"), "YIELD ALARM");
        // ST07's retested cards: failed at first, passed finally.
        EXPECT_LT(passes["ST07"][1], passes["ST07"][2]);
        // The key '' is the line's total row. The serials counted below are cards by their first
        // test today, a different figure from the number of records in #total-cards.
        EXPECT_EQ(b.Text("#first-pass"), RateText(passes[""][1], passes[""][0]));
        EXPECT_EQ(b.Text("#final"), RateText(passes[""][2], passes[""][0]));
        EXPECT_EQ(Plain(b.Text("#total-serials")), std::to_string(passes[""][0]));
        // 844 is the height of the phone's window, so a bottom edge below that value means the
        // whole ST05 tile shows without scrolling. The width check allows one pixel for rounding
        // and fails when the page scrolls sideways.
        if (width < 600) {
            // On a phone the silent and the failing stations are on the first screen.
            EXPECT_LT(b.Run("return document.querySelector('[data-station=ST05]').getBoundingClientRect().bottom;").get<double>(),
                      844);
            EXPECT_EQ(b.Run("return document.documentElement.scrollWidth <= window.innerWidth + 1;").get<bool>(), true);
            SaveScreenshot(b, "dashboard-line-phone.png");
        } else {
            SaveScreenshot(b, "dashboard-line.png");
        }
    }
}

// Chart labels at least 11 px on the screen, on a PC and on a phone.
TEST(DashboardBrowser, ChartLabelsAreReadable) {
    GeneratedLine line;
    DashboardServer server(line.reader);
    Browser b;
    for (const auto& [width, height] : {std::pair{1280, 900}, std::pair{390, 844}}) {
        b.Resize(width, height);
        for (const char* page : {"/yield?period=7d", "/failures?period=7d"}) {
            b.Go(server.Url(page));
            // The font size of a chart's text is in the drawing's own units; the screen matrix's a
            // is its horizontal scale. A label of 12 px in a chart shrunk to half its width counts
            // as 6 px and fails.
            const double smallest = b.Run(
                "var least = 1000; document.querySelectorAll('svg.chart text').forEach(function (t) {"
                "  var px = parseFloat(getComputedStyle(t).fontSize) * t.getScreenCTM().a;"
                "  if (px < least) least = px; }); return least;").get<double>();
            EXPECT_GE(smallest, 11.0) << page << " at " << width;
            EXPECT_EQ(b.Run("return document.documentElement.scrollWidth <= window.innerWidth + 1;").get<bool>(), true)
                << page << " at " << width;
        }
        // The browser still shows the last page of the inner loop, the failures, so the picture is
        // taken before going on to the yield.
        SaveScreenshot(b, width < 600 ? "dashboard-failures-phone.png" : "dashboard-failures.png", false);
        b.Go(server.Url("/yield?period=today"));
        SaveScreenshot(b, width < 600 ? "dashboard-yield-phone.png" : "dashboard-yield.png", width > 600);
    }
}

TEST(DashboardBrowser, PeriodFiltersChangeTheYield) {
    GeneratedLine line;
    DashboardServer server(line.reader);
    Browser b;
    b.Go(server.Url("/yield"));
    struct Case {
        const char* period;
        std::string where;
    };
    // The page's window and the test's both slide with now(), and the test asks later. The extra
    // second keeps a record at the edge that the page still counted; neighbouring generated
    // records are mostly 331 seconds apart, so it seldom lets another one in.
    const Case cases[] = {
        {"8h", "ended > now() - interval '8 hours' - interval '1 second'"},
        {"today", kToday},
        {"7d", "ended > now() - interval '7 days' - interval '1 second'"},
    };
    std::set<std::string> totals;
    for (const Case& c : cases) {
        b.Run("document.querySelector('form.period select').value = arguments[0];", {c.period});
        b.Click("form.period button");
        // Sending the form loads a new page. Without waiting for its address the figures could be
        // read from the page before; the address also proves that the empty fields are sent along.
        ASSERT_TRUE(Eventually([&] { return b.Run("return location.search;").get<std::string>() ==
                                            std::string("?period=") + c.period + "&from=&to=&station=&part=&image="; }));
        const std::string total = std::to_string(line.Value<int64_t>(CountSql(c.where)));
        EXPECT_EQ(Plain(b.Text("#total-cards")), total) << c.period;
        totals.insert(total);
        const Json rows = b.TableCells("by-station");
        // Row 0 is the header.
        for (size_t i = 1; i < rows.size(); ++i) {
            const std::string station = rows[i][0];
            EXPECT_EQ(rows[i][1].get<std::string>(),
                      std::to_string(line.Value<int64_t>(CountSql(c.where + " AND station_id = '" + station + "'"))))
                << c.period << " " << station;
        }
    }
    EXPECT_EQ(totals.size(), 3u);  // each period shows other numbers
    // A range of whole days, typed in.
    const std::string from = line.Value<std::string>("SELECT to_char(now() - interval '5 days', 'YYYY-MM-DD')");
    const std::string to = line.Value<std::string>("SELECT to_char(now() - interval '2 days', 'YYYY-MM-DD')");
    b.Go(server.Url("/yield?period=range&from=" + from + "&to=" + to));
    EXPECT_EQ(Plain(b.Text("#total-cards")),
              std::to_string(line.Value<int64_t>(CountSql("ended >= '" + from + "T00:00:00Z' AND ended < '" + to +
                                                          "T00:00:00Z'::timestamptz + interval '1 day'"))));
    EXPECT_EQ(b.Run("return document.querySelectorAll('svg.chart').length;").get<int>(), 3);
    // The same two days swapped give a message instead of figures.
    b.Go(server.Url("/yield?period=range&from=" + to + "&to=" + from));
    EXPECT_EQ(b.Text("#message"), "The range's last day is before its first day.");
}

// A station and a flash part chosen on the Yield page, an image on the
// Failures page: the figures, the tables and their CSV follow the filter.
TEST(DashboardBrowser, FiltersNarrowThePagesAndTheirExports) {
    GeneratedLine line;
    DashboardServer server(line.reader);
    Browser b;
    // It starts with AND, so it can only follow another condition.
    const std::string week = " AND ended > now() - interval '7 days' - interval '1 second'";
    b.Go(server.Url("/yield?period=7d"));
    b.Run("document.querySelector('select[name=station]').value = 'ST05';"
          "document.querySelector('select[name=part]').value = 'MX25L4006E';");
    b.Click("form.period button");
    ASSERT_TRUE(Eventually([&] { return b.Run("return location.search;").get<std::string>().find("station=ST05") != std::string::npos; }));
    const std::string where = "station_id = 'ST05' AND flash_part = 'MX25L4006E'" + week;
    EXPECT_EQ(Plain(b.Text("#total-cards")), std::to_string(line.Value<int64_t>(CountSql(where))));
    const Json rows = b.TableCells("by-station");
    ASSERT_EQ(rows.size(), 2u);  // the header and ST05
    EXPECT_EQ(rows[1][0].get<std::string>(), "ST05");
    EXPECT_NE(b.Text("#by-station caption").find("station ST05; flash part MX25L4006E"), std::string::npos);
    // getAttribute gives the link as the page wrote it, a path that Fetch can put after the
    // server's address; the href property would give the full address.
    const std::string href = b.Run("return document.querySelector('#by-part caption a.csv').getAttribute('href');");
    EXPECT_NE(href.find("&station=ST05&part=MX25L4006E"), std::string::npos) << href;
    const auto csv = ParseCsv(Fetch(server, href));
    // The header and the one flash part that the filter leaves.
    ASSERT_EQ(csv.size(), 2u);
    EXPECT_EQ(csv[1][0], "MX25L4006E");
    EXPECT_EQ(csv[1][1], std::to_string(line.Value<int64_t>(CountSql(where))));
    SaveScreenshot(b, "dashboard-yield-filtered.png", false);

    // In the generated line this hash belongs to fw-1.1.rom, the image of the hostile record too.
    const std::string image = std::string(64, 'b');
    b.Go(server.Url("/failures?period=7d"));
    b.Run("document.querySelector('select[name=image]').value = arguments[0];", {image});
    b.Click("form.period button");
    ASSERT_TRUE(Eventually([&] { return b.Run("return location.search;").get<std::string>().find("image=" + image) != std::string::npos; }));
    const Json codes = b.TableCells("pareto-code");
    int64_t failures = 0;
    // Each failure has one code, so the counts in column 2 must add up to all failures of that
    // image in the period.
    for (size_t i = 1; i < codes.size(); ++i) failures += std::stoll(Plain(codes[i][2].get<std::string>()));
    EXPECT_EQ(failures, line.Value<int64_t>(CountSql("NOT pass AND image_sha256 = '" + image + "'" + week)));
    const std::string latest = b.Run("return document.querySelector('#latest-failures caption a.csv').getAttribute('href');");
    EXPECT_NE(latest.find("&image=" + image), std::string::npos);
    // The export holds at most the 100 latest failures and a header: 30 failures give 31 rows, 250
    // give 101.
    EXPECT_EQ(int64_t(ParseCsv(Fetch(server, latest)).size()), std::min<int64_t>(failures, 100) + 1);
}

TEST(DashboardBrowser, SerialSearchFindsTheCardAndHostileSerialsStayText) {
    GeneratedLine line;
    DashboardServer server(line.reader);
    Browser b;
    b.Go(server.Url("/"));
    b.Type("form.search input", "SN000123");
    b.Click("form.search button");
    ASSERT_TRUE(Eventually([&] { return b.Text("h1") == "Card SN000123"; }));
    const Json records = b.TableCells("records");
    // The header and two records. The generator numbers serials by i / 2, so 123 comes from i =
    // 246 and 247. The larger i lies 331 seconds further back and is the first test: station 1 +
    // 247 % 20 = 8, then 1 + 246 % 20 = 7.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_LT(records[1][0].get<std::string>(), records[2][0].get<std::string>());  // oldest first
    EXPECT_EQ(records[1][1].get<std::string>(), "ST08");
    EXPECT_EQ(records[2][1].get<std::string>(), "ST07");
    // Two records with four steps each: identify, write, verify and loopback.
    EXPECT_EQ(b.Run("return document.querySelectorAll('.record .steps li').length;").get<int>(), 8);
    SaveScreenshot(b, "dashboard-card.png");

    // From the latest failures to the hostile serial's card, by its link.
    b.Go(server.Url("/failures?period=7d"));
    EXPECT_EQ(b.TableCells("latest-failures")[1][3].get<std::string>(), kHostileSerial);
    b.Click("#latest-failures tbody tr a");
    // The heading equals the raw serial only if the link encoded its quote, spaces and angle
    // brackets and the server decoded them without loss.
    ASSERT_TRUE(Eventually([&] { return b.Text("h1") == "Card " + kHostileSerial; }));
    EXPECT_EQ(b.TableCells("records")[1][3].get<std::string>(), kHostileSerial);
    // The serial begins with a quote and a closing bracket, which would end the input's value
    // attribute early if written unescaped; the field would then hold less than the whole serial.
    EXPECT_EQ(b.Run("return document.querySelector('.card-search input').value;").get<std::string>(), kHostileSerial);
    EXPECT_EQ(b.Run("return document.querySelectorAll('img').length;").get<int>(), 0);
    EXPECT_EQ(b.AlertError(), "no such alert");

    // By record ID, and a serial nobody tested.
    const std::string id = line.Value<std::string>("SELECT record_id::text FROM cards WHERE serial = 'SN000123' ORDER BY ended DESC LIMIT 1");
    b.Go(server.Url("/card?q=" + id));
    // One record's ID leads to the whole card, so both of its records are listed again below the
    // header.
    EXPECT_EQ(b.TableCells("records").size(), 3u);
    b.Go(server.Url("/card?q=NO-SUCH"));
    EXPECT_EQ(b.Text("#not-found"), "No record of NO-SUCH.");
}

TEST(DashboardBrowser, CsvExportsAreTheTablesShown) {
    GeneratedLine line;
    DashboardServer server(line.reader);
    Browser b;
    struct Case {
        std::string page, table;
    };
    // The stations and the latest failures both contain the hostile serial, so its quote also has
    // to survive the CSV quoting and ParseCsv.
    const Case cases[] = {{"/", "stations"},
                          {"/yield?period=7d", "by-station"},
                          {"/yield?period=7d", "by-image"},
                          {"/failures?period=7d", "pareto-code"},
                          {"/failures?period=7d", "latest-failures"},
                          {"/card?serial=SN000123", "records"}};
    for (const Case& c : cases) {
        b.Go(server.Url(c.page));
        const Json shown = b.TableCells(c.table);
        const std::string href =
            b.Run("return document.querySelector('#' + arguments[0] + ' caption a.csv').getAttribute('href');", {c.table});
        int status = 0;
        const auto csv = ParseCsv(Fetch(server, href, &status));
        EXPECT_EQ(status, 200) << href;
        // An assertion, not an expectation, because the loop below indexes shown by the rows of
        // the CSV. The header row is compared like the others.
        ASSERT_EQ(csv.size(), shown.size()) << href;
        for (size_t i = 0; i < csv.size(); ++i) EXPECT_EQ(Json(csv[i]), shown[i]) << href << " row " << i;
    }
}

TEST(DashboardBrowser, TheLinePageRefreshesItselfAndASilentStationComesBack) {
    GeneratedLine line;
    DashboardServer server(line.reader, {"--refresh", "1"});
    Browser b;
    b.Go(server.Url("/"));
    // A mark on the window object lives as long as the loaded page does. A reload would make a new
    // window without it, which the last check would notice.
    b.Run("window.loadedOnce = true;");
    EXPECT_EQ(b.Run("return document.querySelector('[data-station=ST20]').classList.contains('silent');").get<bool>(), true);
    // Read before the insert, so that the new record is the whole difference of one expected
    // below.
    const std::string before = b.Text("#total-cards");
    {
        pqxx::connection c(line.db.admin);
        pqxx::work tx(c);
        tx.exec("INSERT INTO cards (record_id, schema_version, station_id, slot, serial, pass, code, ended, steps) "
                "VALUES (gen_random_uuid(), 2, 'ST20', 'A', 'SN-BACK', true, 0, now(), '[]')");
        tx.commit();
    }
    EXPECT_TRUE(Eventually([&] {
        return !b.Run("return document.querySelector('[data-station=ST20]').classList.contains('silent');").get<bool>();
    }));
    // The tile has already changed, so these figures come from a refresh after the insert. The new
    // record ends at now() and so counts for today.
    EXPECT_EQ(b.Text("#silent-count"), "0");
    EXPECT_EQ(Plain(b.Text("#total-cards")), std::to_string(std::stoll(Plain(before)) + 1));
    EXPECT_EQ(b.Run("return window.loadedOnce === true;").get<bool>(), true);  // the same page, not a reload
}

TEST(DashboardHttp, LimitsTimeOutsAndHeaders) {
    GeneratedLine line;
    DashboardServer server(line.reader, {"--query-timeout-ms", "300"});
    auto client = server.Client();
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");

    // The target is over 3000 characters long and must be refused for its length with 414; the
    // 5000-byte body below likewise gets 413.
    const auto longTarget = client.Get(("/card?serial=" + std::string(3000, 'x')).c_str());
    ASSERT_TRUE(longTarget);
    EXPECT_EQ(longTarget->status, 414);
    httplib::Headers none;
    const auto body = client.Get("/", none);
    ASSERT_TRUE(body);
    const auto big = httplib::Client("127.0.0.1", server.port).Post("/", std::string(5000, 'x'), "text/plain");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);

    int status = 0;
    EXPECT_NE(Fetch(server, "/export/no-such.csv", &status).find("no table of that name"), std::string::npos);
    EXPECT_EQ(status, 404);
    EXPECT_NE(Fetch(server, "/yield?period=week", &status).find("The period is one of"), std::string::npos);
    EXPECT_EQ(status, 400);
    // The value decodes to a quote, a semicolon and DROP. It is no UUID, so the answer is a 400
    // with an explanation.
    EXPECT_NE(Fetch(server, "/card?record=1%27%3B%20DROP", &status).find("A record ID is a UUID"), std::string::npos);
    EXPECT_EQ(status, 400);
    // The bytes FF and FE occur in no UTF-8 text, so this serial cannot be a text value for the
    // database.
    EXPECT_NE(Fetch(server, "/card?serial=%FF%FE", &status).find("cannot take the text"), std::string::npos);
    EXPECT_EQ(status, 400);

    // A query held up longer than the time-out is cancelled with a page that says so.
    pqxx::connection owner(line.db.admin);
    {
        pqxx::work hold(owner);
        // This lock conflicts even with a plain SELECT, so the yield query has to wait. It is held
        // until hold goes out of scope at the end of the block, where the uncommitted transaction
        // is rolled back.
        hold.exec("LOCK TABLE card_hours IN ACCESS EXCLUSIVE MODE");
        const auto t0 = std::chrono::steady_clock::now();
        const std::string slow = Fetch(server, "/yield?period=7d", &status);
        // The bound is far above the 300 ms limit to leave room for a slow machine, yet shows that
        // the answer did not wait for the lock, which is still held here.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_EQ(status, 503);
        EXPECT_NE(slow.find("did not answer within 300 ms, so the query was cancelled"), std::string::npos) << slow;
    }
    // With the lock gone the same page must work again, so one cancelled query does not leave the
    // server unable to answer.
    Fetch(server, "/yield?period=7d", &status);
    EXPECT_EQ(status, 200);
}

TEST(DashboardHttp, ServesOnlyWithAReadOnlyRoleAndOnLocalhostByDefault) {
    GeneratedLine line;
    // RunLine hands back an exit status, so serve has to end by itself here. A role that can write
    // gives status 1, while unusable arguments give 2 in the cases below.
    const CtlResult owner = RunLine("serve --db " + Quoted(line.db.admin) + " --listen 127.0.0.1:0");
    EXPECT_EQ(owner.status, 1);
    EXPECT_NE(owner.err.find("may change the records"), std::string::npos) << owner.err;
    const CtlResult help = RunLine("serve --help");
    EXPECT_NE(help.out.find("127.0.0.1:8080"), std::string::npos) << help.out;
    // A port alone, without an address before it, is not accepted for --listen.
    const CtlResult bad = RunLine("serve --db " + Quoted(line.reader) + " --listen 8080");
    EXPECT_EQ(bad.status, 2);
    // A connection string libpq cannot read is refused at once, not tried again and again.
    const CtlResult garbled = RunLine("serve --db dbname --listen 127.0.0.1:0");
    EXPECT_EQ(garbled.status, 2);
    EXPECT_NE(garbled.err.find("not a libpq connection string"), std::string::npos) << garbled.err;
}

}  // namespace
}  // namespace j45x::test
