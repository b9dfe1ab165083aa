// The dashboard's pure parts: escaping, tables as HTML and CSV, charts,
// periods.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <regex>

#include "line/dashboard/Cells.h"
#include "line/dashboard/Charts.h"
#include "line/dashboard/Pages.h"
#include "line/dashboard/Period.h"

namespace j45x::line {
namespace {

// Closes an attribute and its tag, then opens an img element with a handler, so one string probes
// text, attributes, URLs and CSV alike. The quote and the angle brackets are the characters that
// must not survive in HTML.
const std::string kHostile = "\"><img src=x onerror=alert(1)>";

// Nothing of the input may open a tag, an attribute or an entity of its own.
void ExpectInert(const std::string& escaped) {
    // The ampersand is not checked here, because the escapes themselves begin with one. That a raw
    // & becomes an entity is settled by the exact comparisons in the table of cases below.
    EXPECT_EQ(escaped.find('<'), std::string::npos) << escaped;
    EXPECT_EQ(escaped.find('>'), std::string::npos) << escaped;
    EXPECT_EQ(escaped.find('"'), std::string::npos) << escaped;
    EXPECT_EQ(escaped.find('\''), std::string::npos) << escaped;
}

TEST(DashboardEscape, HtmlTextAndAttributes) {
    struct Case {
        std::string in, text, attr;
    };
    // Text escaping touches the markup characters and both quotes. Attribute escaping goes further
    // and also turns spaces, hyphens, equals signs and parentheses into hex entities, so a value
    // could not end even an unquoted attribute. Bytes of multi-byte characters are left alone by
    // both, as the name with the umlaut shows.
    const Case cases[] = {
        {"SN-0001", "SN-0001", "SN&#x2D;0001"},
        {kHostile, "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;",
         "&#x22;&#x3E;&#x3C;img&#x20;src&#x3D;x&#x20;onerror&#x3D;alert&#x28;1&#x29;&#x3E;"},
        {"a&b 'c'", "a&amp;b &#39;c&#39;", "a&#x26;b&#x20;&#x27;c&#x27;"},
        {"J\xC3\xBCrgen", "J\xC3\xBCrgen", "J\xC3\xBCrgen"},  // UTF-8 passes as it is
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HtmlText(c.in), c.text);
        EXPECT_EQ(HtmlAttr(c.in), c.attr);
        ExpectInert(HtmlText(c.in));
        ExpectInert(HtmlAttr(c.in));
    }
}

TEST(DashboardEscape, UrlComponent) {
    // A space becomes %20 and not +, and the characters that divide a URL (/ ? = & #) are all
    // encoded, so a value stays inside its own parameter. The last case below holds the four marks
    // that pass unchanged.
    EXPECT_EQ(UrlComponent("SN 1/2?a=b&c#d"), "SN%201%2F2%3Fa%3Db%26c%23d");
    EXPECT_EQ(UrlComponent(kHostile), "%22%3E%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E");
    EXPECT_EQ(UrlComponent("a-b_c.d~e"), "a-b_c.d~e");
}

TEST(DashboardEscape, CsvFieldsQuoteAndGuardFormulas) {
    struct Case {
        std::string in;
        bool number;
        std::string out;
    };
    // The guard is an apostrophe put before a leading =, +, -, @, tab or carriage return. It goes
    // in first and the quoting wraps it, so "\rx" comes out with the apostrophe inside the quotes.
    // Quotes are added for a comma, a double quote or a line break, with inner double quotes
    // doubled; a tab or a semicolon alone brings none. The number flag switches the guard off, and
    // so "x;=1" passes unchanged in the last case.
    const Case cases[] = {
        {"SN0001", false, "SN0001"},
        {"=HYPERLINK(\"http://x\")", false, "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1+2", false, "'+1+2"},
        {"-2+3", false, "'-2+3"},
        {"@SUM(A1)", false, "'@SUM(A1)"},
        {"\tx", false, "'\tx"},
        {"\rx", false, "\"'\rx\""},
        {"-1", true, "-1"},  // a number is never a formula
        {"a,b", false, "\"a,b\""},
        {"line\nbreak", false, "\"line\nbreak\""},
        {kHostile, false, "\"\"\"><img src=x onerror=alert(1)>\""},
        {"", false, ""},
        // A spreadsheet that splits at semicolons or tabs starts a cell after each.
        {"x;=cmd|' /C calc'!A0", false, "x;'=cmd|' /C calc'!A0"},
        {"1;-2;+3", false, "1;'-2;'+3"},
        {"a\t@x", false, "a\t'@x"},
        {";;=x", false, ";;'=x"},
        {"a;b", false, "a;b"},
        {"x;=1", true, "x;=1"},
    };
    for (const Case& c : cases) EXPECT_EQ(CsvField(c.in, c.number), c.out) << c.in;
}

TEST(DashboardText, CutsEndAtCharacterBoundaries) {
    struct Case {
        std::string in;
        size_t bytes;
        std::string out;
    };
    // The byte count is an upper limit, and a character that does not fit whole is dropped: two
    // euro signs cut at 5 bytes leave 3. The literals are split before "b" because a hex escape
    // takes in every hex digit that follows, and b is one.
    const Case cases[] = {
        {"abcdef", 3, "abc"},
        {"ab", 5, "ab"},
        {"a\xC3\xA9" "b", 2, "a"},                        // a, e-acute (2 bytes)
        {"a\xC3\xA9" "b", 3, "a\xC3\xA9"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},    // two euro signs (3 bytes each)
        {"\xF0\x9F\x98\x80x", 3, ""},                  // an emoji (4 bytes)
        {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
        {"", 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(std::string(Utf8Prefix(c.in, c.bytes)), c.out) << c.in << " " << c.bytes;
}

TEST(DashboardTable, HtmlAndCsvFromTheSameRows) {
    Table t{"stations", "Stations <today>", {"Station", "Cards", "Serial"}, {}};
    // The link's text and its address need different treatment: the serial is percent-encoded for
    // the address here, while the text goes in raw and is left for the table functions to escape.
    t.rows.push_back({Cell::Text("ST01"), Cell::Number(-4), Cell::Link(kHostile, "/card?serial=" + UrlComponent(kHostile))});
    t.rows.push_back({Cell::Text("=cmd|' /C calc'!A0"), Cell::Percent(1, 3), Cell::Text("")});
    const std::string html = TableHtml(t, "/export/stations.csv?period=today");
    EXPECT_NE(html.find("<caption>Stations &lt;today&gt; <a class=\"csv\""), std::string::npos) << html;
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_NE(html.find("<td class=\"n\">-4</td>"), std::string::npos);
    EXPECT_NE(html.find("<td class=\"n\">33.3</td>"), std::string::npos);
    // The CSV holds a link's text without its address. The -4 comes from a number cell and gets no
    // apostrophe, while the text cell starting with = does. The empty last cell still leaves its
    // comma, so each row keeps three fields, and rows end in CRLF.
    EXPECT_EQ(TableCsv(t),
              "Station,Cards,Serial\r\n"
              "ST01,-4,\"\"\"><img src=x onerror=alert(1)>\"\r\n"
              "'=cmd|' /C calc'!A0,33.3,\r\n");
    // Without rows the HTML shows one cell spanning as many columns as there are headers, here 2,
    // and the CSV is the header line alone.
    const Table empty{"none", "Nothing", {"A", "B"}, {}};
    EXPECT_NE(TableHtml(empty, "/x.csv").find("colspan=\"2\">none</td>"), std::string::npos);
    EXPECT_EQ(TableCsv(empty), "A,B\r\n");
}

TEST(DashboardTable, PercentHasOneDecimalAndNothingForNoCards) {
    // No cards gives an empty text rather than 0.0, which would read as a total failure. Otherwise
    // one decimal is kept even for whole values, and 2 of 3, 66.67, rounds up to 66.7.
    EXPECT_EQ(Cell::Percent(0, 0).text, "");
    EXPECT_EQ(Cell::Percent(39, 40).text, "97.5");
    EXPECT_EQ(Cell::Percent(2, 3).text, "66.7");
    EXPECT_EQ(Cell::Percent(5, 5).text, "100.0");
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(DashboardCharts, BarsScaleToTheLargestOrTheGivenMaximum) {
    const std::string svg = BarChartSvg("Yield", {{"ST01", 50, "50 %"}, {"ST02", 100, "100 %"}}, 100);
    EXPECT_EQ(Count(svg, "<rect"), 2u);
    // The pattern picks up each numeric width attribute in the whole SVG, even the end of a name
    // such as stroke-width. The check for exactly two matches therefore also asserts that nothing
    // but the two bars carries one, and it guards the indexing below.
    const std::regex widths("width=\"([0-9.]+)\"");
    std::vector<double> w;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), widths); it != std::sregex_iterator(); ++it)
        w.push_back(std::stod((*it)[1]));
    ASSERT_EQ(w.size(), 2u);
    // With the maximum at 100, the value 50 gets half the 350 units of the bar area, about 175.
    // The tolerance leaves room for rounded coordinates.
    EXPECT_NEAR(w[1], 2 * w[0], 0.2);
    EXPECT_NEAR(w[1], 640 - 200 - 90, 0.2);  // the longest bar fills the bar area
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with the svg element.
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

TEST(DashboardCharts, LabelsAreEscapedAndLongOnesShortened) {
    for (const std::string& svg : {BarChartSvg("t<", {{kHostile, 1, "1"}}), ParetoSvg("t", {{kHostile, 3, "3"}}),
                                   TrendSvg("t", {{kHostile, 3, 1}})}) {
        // Just the start of the escaped label is looked for, since a long label may lose its end
        // to shortening. That start must be whole entities, so a cut has to come before escaping
        // or respect it.
        EXPECT_EQ(svg.find("<img"), std::string::npos) << svg;
        EXPECT_NE(svg.find("&quot;&gt;&lt;img src=x"), std::string::npos) << svg;
    }
    const std::string svg = BarChartSvg("t", {{std::string(40, 'x'), 1, "1"}});
    // The three bytes are a single ellipsis character. The < after it shows that the label's text
    // ends there, so of the 40 letters nothing follows the cut.
    EXPECT_NE(svg.find(std::string(27, 'x') + "\xE2\x80\xA6<"), std::string::npos) << svg;
}

TEST(DashboardCharts, ParetoLineEndsAtTheWholeAndTrendSkipsEmptyIntervals) {
    // The shares are cumulative: 6, 9 and 10 of 10 give 60, 90 and 100 %. The line's x positions
    // follow from them on the same 350 units starting at 200: 200 + 0.6 * 350 = 410, then 515,
    // then 550. The y values step down by 22, one row per bar.
    const std::string pareto = ParetoSvg("Failures", {{"write", 6, "6"}, {"verify", 3, "3"}, {"loopback", 1, "1"}});
    EXPECT_EQ(Count(pareto, "<rect"), 3u);
    EXPECT_NE(pareto.find(">60.0 %<"), std::string::npos);
    EXPECT_NE(pareto.find(">90.0 %<"), std::string::npos);
    EXPECT_NE(pareto.find(">100.0 %<"), std::string::npos);
    EXPECT_NE(pareto.find("points=\"410.0,13.0 515.0,35.0 550.0,57.0\""), std::string::npos) << pareto;

    // The empty hour keeps its bar slot, so there are three rectangles, but its rate would be 0 of
    // 0 and it adds no point to the line.
    const std::string trend = TrendSvg("Cards", {{"10:00", 4, 2}, {"11:00", 0, 0}, {"12:00", 2, 2}});
    EXPECT_EQ(Count(trend, "<rect"), 3u);
    // The match holds iterators into trend, which therefore has to be a named string that outlives
    // it. Without a match its size is 0, and the assertion below stops the test before m[1] is
    // read.
    const std::smatch m = [&] {
        std::smatch out;
        std::regex_search(trend, out, std::regex("class=\"rate\" points=\"([^\"]*)\""));
        return out;
    }();
    ASSERT_EQ(m.size(), 2u);
    // Each point is written as x,y, so commas count points.
    EXPECT_EQ(Count(m[1].str(), ","), 2u);  // two points: the empty hour has no rate
    EXPECT_NE(BarChartSvg("t", {}).find("no cards"), std::string::npos);
}

// Runs a case with the process's time zone set to zone.
class InZone {
public:
    // The old value is copied before setenv, which may invalidate the pointer from getenv. The
    // zone belongs to the whole process, so no other thread may work with local time meanwhile.
    // Declare the object before the first call that resolves a period.
    explicit InZone(const char* zone) {
        const char* old = getenv("TZ");
        m_had = old != nullptr;
        if (old) m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~InZone() {
        // A variable that was unset is removed again instead of being set to an empty string,
        // which is a different state. The second tzset makes the C library take up the restored
        // zone.
        if (m_had) setenv("TZ", m_old.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

TEST(DashboardPeriod, ResolvesEachKind) {
    InZone zone("Europe/Berlin");
    const int64_t now = 1766673000;  // 2025-12-25 14:30:00 UTC, 15:30 in Berlin
    struct Case {
        PeriodRequest request;
        int64_t from, to;
        std::string label;
    };
    // A period includes its start and excludes its end. Periods that run up to the present
    // therefore end at now + 1, to take in a card of this very second. A range ends at the
    // midnight after its last date: 1 to 7 December spans 604800 seconds, seven full days. "7d"
    // counts back from the present moment, while "today" starts at local midnight, 15.5 hours
    // before now.
    const Case cases[] = {
        {{"8h", "", ""}, now - 8 * 3600, now + 1, "last 8 hours"},
        {{"today", "", ""}, 1766617200, now + 1, "today"},  // 2025-12-24 23:00 UTC
        {{"7d", "", ""}, now - 7 * 86400, now + 1, "last 7 days"},
        {{"range", "2025-12-01", "2025-12-07"}, 1764543600, 1765148400, "2025-12-01 to 2025-12-07"},
        // Across the change to summer time: the day of 2026-03-29 has 23 hours.
        {{"range", "2026-03-29", "2026-03-29"}, 1774738800, 1774821600, "2026-03-29 to 2026-03-29"},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto p = ResolvePeriod(c.request, now, error);
        ASSERT_TRUE(p) << c.request.kind << ": " << error;
        EXPECT_EQ(p->from, c.from) << c.label;
        EXPECT_EQ(p->to, c.to) << c.label;
        EXPECT_EQ(p->label, c.label);
    }
}

TEST(DashboardPeriod, RefusesWhatIsNotAPeriod) {
    // In order: no kind, an unknown kind, a missing end, an end before the start, a day that
    // February lacks, a month without its leading zero, real dates in order but five years apart,
    // and text trailing a date.
    const PeriodRequest refused[] = {
        {"", "", ""}, {"week", "", ""}, {"range", "2025-12-01", ""}, {"range", "2025-12-07", "2025-12-01"},
        {"range", "2025-02-30", "2025-03-01"}, {"range", "2025-1-01", "2025-01-02"}, {"range", "2020-01-01", "2025-01-01"},
        {"range", "2025-01-01\"><x", "2025-01-02"},
    };
    for (const PeriodRequest& r : refused) {
        std::string error;
        EXPECT_FALSE(ResolvePeriod(r, 1766673000, error)) << r.kind << " " << r.from << " " << r.to;
        // A refusal has to come with a message, so the caller has something to show.
        EXPECT_FALSE(error.empty());
    }
}

TEST(DashboardPeriod, SplitsAtWholeDaysAndHours) {
    constexpr int64_t h = 3600, d = 86400;
    struct Case {
        int64_t from, to;
        PeriodSplit split;  // head, hours, tail, days, cut from the head hour, cut from the tail hour
    };
    // The head and tail are the partial hours at the edges, and the whole days lie inside the
    // hours span. An edge hour covered by more than half is taken whole into the hours, and the
    // part outside the period goes into a cut. From 10 h + 5 s to 13 h + 3000 s that gives hours
    // 10 to 14, less cuts of 5 and 600 s: 14400 - 605 = 13795 s, the length of the period. Exactly
    // half, 1800 s, still counts as an edge. Fields left out of a case are expected to be 0.
    const Case cases[] = {
        {10 * h + 5, 13 * h + 3000, {10 * h + 5, 10 * h + 5, 10 * h, 14 * h, 13 * h + 3000, 13 * h + 3000, 14 * h,
                                     14 * h, 10 * h, 10 * h + 5, 13 * h + 3000, 14 * h}},  // most of both edge hours
        {10 * h + 2000, 13 * h + 1000, {10 * h + 2000, 11 * h, 11 * h, 13 * h, 13 * h, 13 * h + 1000, 13 * h, 13 * h}},
        {10 * h, 12 * h, {10 * h, 10 * h, 10 * h, 12 * h, 12 * h, 12 * h, 12 * h, 12 * h}},
        {10 * h + 5, 10 * h + 3500, {10 * h + 5, 10 * h + 3500, 0, 0, 0, 0, 0, 0}},  // within one hour: cards
        {10 * h + 5, 11 * h + 50, {10 * h + 5, 10 * h + 5, 10 * h, 11 * h, 11 * h, 11 * h + 50, 11 * h, 11 * h,
                                   10 * h, 10 * h + 5}},  // no whole hour
        {10 * h + 1800, 11 * h + 1800, {10 * h + 1800, 11 * h, 11 * h, 11 * h, 11 * h, 11 * h + 1800, 11 * h, 11 * h}},
        // Days in the middle, hours on either side, cards at the edges.
        {d + 2000, 4 * d + 2 * h + 9, {d + 2000, d + h, d + h, 4 * d + 2 * h, 4 * d + 2 * h, 4 * d + 2 * h + 9, 2 * d, 4 * d}},
        {2 * d, 5 * d, {2 * d, 2 * d, 2 * d, 5 * d, 5 * d, 5 * d, 2 * d, 5 * d}},   // whole days alone
        {d - 3500, 2 * d + h, {d - 3500, d - 3500, d - h, 2 * d + h, 2 * d + h, 2 * d + h, d, 2 * d, d - h, d - 3500}},
        {d + h, 2 * d - h, {d + h, d + h, d + h, 2 * d - h, 2 * d - h, 2 * d - h, 2 * d - h, 2 * d - h}},  // no whole day
        {-d - 7, h, {-d - 7, -d, -d, h, h, h, -d, 0}},  // before 1970
    };
    for (const Case& c : cases) {
        // The case before 1970 needs rounding towards minus infinity: plain integer division would
        // round -d - 7 up to -d and lose the seven seconds of the head. Empty spans are compared
        // as well, so their position matters: with no whole day, both day fields stand at the end
        // of the hours.
        const PeriodSplit s = SplitPeriod(c.from, c.to);
        // Flattening to a vector lets the test framework compare the splits and print their
        // values. A field added to the struct goes unchecked until it is listed here.
        const auto fields = [](const PeriodSplit& p) {
            return std::vector<int64_t>{p.headFrom, p.headTo,    p.hoursFrom,   p.hoursTo,   p.tailFrom,    p.tailTo,
                                        p.daysFrom, p.daysTo,    p.cutHeadFrom, p.cutHeadTo, p.cutTailFrom, p.cutTailTo};
        };
        EXPECT_EQ(fields(s), fields(c.split)) << c.from << " to " << c.to;
    }
}

TEST(DashboardPages, HostileValuesStayText) {
    InZone zone("UTC");
    LineData line;
    line.now = 1766673000;
    // The lambda exists to supply the error string that the call requires. line.now and the zone
    // must be set before this, as the period is computed from both.
    line.period = *[&] { std::string e; return ResolvePeriod({"today", "", ""}, line.now, e); }();
    FailureRow f{line.now - 10, kHostile, kHostile, kHostile, kHostile, kHostile, "0b7c5c52-4a60-4d4c-9f57-6cbd8e2a1f00", -1};
    line.stations.push_back({kHostile, line.now - 10, f});
    line.counts.byStation.push_back({kHostile, "", 3, 2});
    CardData card{kHostile, {}};
    CardRow r;
    r.serial = r.station = r.slot = r.imageName = r.codeText = kHostile;
    r.steps.push_back({kHostile, 5, -1});
    card.records.push_back(r);
    FailuresData failures{{{{kHostile, "", 1}}, {{"-1", kHostile, 1}}}, {f}, line.period};
    // The last page is a card without records, where the serial must be escaped in the empty
    // result too.
    for (const std::string& page : {LinePage(line), CardPage(card), FailuresPage(failures), CardPage({kHostile, {}})}) {
        EXPECT_EQ(page.find("<img"), std::string::npos) << page;
        EXPECT_EQ(page.find("onerror=alert(1)>"), std::string::npos);
        // The value must also appear whole as escaped text, so a page that simply dropped it would
        // fail.
        EXPECT_NE(page.find("&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
        EXPECT_EQ(page.find("<script>"), std::string::npos);  // no inline script at all
    }
    // Two layers apply in a fixed order: the serial is percent-encoded when the link is built, and
    // the finished link is then escaped as an attribute on the page.
    EXPECT_EQ(CardHref(kHostile, f.recordId), "/card?serial=%22%3E%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E");
    EXPECT_NE(LinePage(line).find("href=\"" + HtmlAttr(CardHref(kHostile, f.recordId)) + "\""), std::string::npos);
}

// Whether text is whole UTF-8: every lead byte with its continuation bytes.
bool ValidUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the length: 0xC3 starts with 110 and means 2 bytes, 0xE2
        // with 1110 means 3. A continuation byte in the lead position matches none of them and
        // yields 0, which fails the text. The length check that follows keeps the inner loop
        // within the string.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

TEST(DashboardPages, TheCardPageCutsTextAtCharacters) {
    CardData card{"SN1", {}};
    CardRow r;
    r.serial = "SN1";
    // In both strings a cut after 12 bytes falls inside a character: the first has a two-byte
    // letter at offsets 11 and 12, the second a euro sign starting at offset 11. The single "a"
    // shifts the letters after it to odd offsets.
    for (const char* shaLike : {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "a\xC3\xA9\xC3\xA9", "abcdefghijk\xE2\x82\xAC"}) {
        r.imageSha256 = shaLike;
        card.records = {r};
        EXPECT_TRUE(ValidUtf8(CardPage(card))) << shaLike;
    }
}

TEST(DashboardPages, SilentStationsAreMarked) {
    InZone zone("UTC");
    LineData line;
    line.now = 1766673000;
    line.silentAfter = 600;
    std::string e;
    line.period = *ResolvePeriod({"today", "", ""}, line.now, e);
    // The limit itself is not yet silence: 600 seconds of quiet leaves a station idle, 601 marks
    // it silent. ST01 is idle because no passes are given for it.
    line.stations = {{"ST01", line.now - 600, std::nullopt}, {"ST02", line.now - 601, std::nullopt}};
    const std::string html = LiveFragment(line);
    EXPECT_NE(html.find("<article class=\"tile idle\" data-station=\"ST01\">"), std::string::npos) << html;
    EXPECT_NE(html.find("<article class=\"tile silent\" data-station=\"ST02\">"), std::string::npos);
    EXPECT_NE(html.find("<span id=\"silent-count\">1</span>"), std::string::npos);
    const Table t = LineTables(line).front();
    // The table keeps ST01 in its first row although ST02 is the silent one, so the ordering of
    // the tiles does not apply to it.
    EXPECT_EQ(t.rows[0][2].text, "no");
    EXPECT_EQ(t.rows[1][2].text, "yes");
}

// Tiles by first-pass yield against the thresholds, and silence above all;
// the stations that need attention first, the worst first.
TEST(DashboardPages, TilesAreColouredByYieldAndTheWorstComeFirst) {
    InZone zone("UTC");
    LineData line;
    line.now = 1766673000;
    line.silentAfter = 600;
    // The first figure is the lowest yield that is still good, the second the lowest that is
    // merely low. Both limits belong to the better side: 90 is good and 89 low, 80 is low and 79
    // bad.
    line.thresholds = {90, 80};
    std::string e;
    line.period = *ResolvePeriod({"today", "", ""}, line.now, e);
    struct Case {
        std::string station;
        int64_t ago, cards, firstPassed, finalPassed;
        std::string cls;
    };
    const Case cases[] = {
        {"ST01", 10, 100, 95, 100, "good"},  {"ST02", 10, 1000, 737, 990, "bad"},
        {"ST03", 10, 100, 90, 99, "good"},   {"ST04", 10, 100, 89, 99, "low"},
        {"ST05", 10, 100, 80, 99, "low"},    {"ST06", 10, 100, 79, 99, "bad"},
        {"ST07", 10, 0, 0, 0, "idle"},       {"ST08", 700, 100, 100, 100, "silent"},
        {"ST09", 700, 100, 10, 10, "silent"},
    };
    for (const Case& c : cases) {
        line.stations.push_back({c.station, line.now - c.ago, std::nullopt});
        // First-pass yield decides the class, so ST02 is bad at 73.7 % despite a final 99.0 %.
        // Silence overrides any yield, as ST08 shows with 100 of 100.
        line.passes.byStation.push_back({c.station, c.cards, c.firstPassed, c.finalPassed});
    }
    const std::string html = LiveFragment(line);
    const std::regex tile("<article class=\"tile ([a-z]+)\" data-station=\"(ST[0-9]+)\">");
    std::vector<std::string> order;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), tile); it != std::sregex_iterator(); ++it) {
        order.push_back((*it)[2]);
        for (const Case& c : cases)
            if (c.station == (*it)[2]) EXPECT_EQ((*it)[1], c.cls) << c.station;
    }
    // The order goes by class: silent, bad, low, good, idle. Within a class the stations keep
    // their order and the yield plays no part: ST04 at 89 % stands before ST05 at 80 %.
    EXPECT_EQ(order, (std::vector<std::string>{"ST08", "ST09", "ST02", "ST06", "ST04", "ST05", "ST01", "ST03", "ST07"}));
    // Said in words too, and first-pass beside final yield.
    EXPECT_NE(html.find("ST02 <strong class=\"mark\">YIELD ALARM</strong>"), std::string::npos);
    EXPECT_NE(html.find("first pass <span class=\"first-pass\">73.7 %</span>, final <span class=\"final\">99.0 %</span> "
                        "of 1,000 cards"),
              std::string::npos);
}

TEST(DashboardText, CountsAreGroupedOnPagesButNotInCsv) {
    EXPECT_EQ(Grouped(2011157), "2,011,157");
    EXPECT_EQ(Grouped(-1234), "-1,234");
    EXPECT_EQ(Grouped(999), "999");
    EXPECT_EQ(Grouped(0), "0");
    // Counts and codes are separate kinds of cell: both get the numeric class, but a code such as
    // -1001 is an identifier and is not grouped. The CSV leaves counts ungrouped too, since a
    // comma would divide the field.
    Table t{"t", "T", {"Tests", "Code", "Rate"}, {{Cell::Number(2011157), Cell::Code(-1001), Cell::Percent(1, 3)}}};
    EXPECT_NE(TableHtml(t, "/x.csv").find("<td class=\"n\">2,011,157</td><td class=\"n\">-1001</td><td class=\"n\">33.3</td>"),
              std::string::npos);
    EXPECT_EQ(TableCsv(t), "Tests,Code,Rate\r\n2011157,-1001,33.3\r\n");
}

TEST(DashboardCharts, TheRateAxisFitsTheDataAndTheThreshold) {
    struct Case {
        std::vector<TrendPoint> points;
        double threshold, floor;
    };
    // The floor is the lower of the smallest rate and the threshold, less 2, rounded down to a
    // multiple of 5: 90 gives 88 and then 85. A threshold of -1 means none. Intervals without
    // cards are ignored, and if no rate is left the floor is 0 whatever the threshold.
    const Case cases[] = {
        {{{"a", 100, 97}, {"b", 100, 94}}, 90, 85},    // the threshold is lowest
        {{{"a", 100, 97}, {"b", 100, 94}}, -1, 90},    // no threshold: 2 under 94, to a multiple of 5
        {{{"a", 100, 40}, {"b", 0, 0}}, 90, 35},
        {{{"a", 100, 1}}, 90, 0},                      // never under 0
        {{{"a", 10, 1}}, 90, 5},
        {{{"a", 0, 0}}, 90, 0},                        // no rate at all
    };
    for (const Case& c : cases) EXPECT_EQ(RateAxisFloor(c.points, c.threshold), c.floor) << c.threshold;
    // SVG's y grows downwards, so a third of the way up the plot is two thirds down from its top:
    // 10 + 140 * 2 / 3 = 103.3.
    const std::string svg = TrendSvg("t", {{"a", 100, 97}, {"b", 100, 94}}, 90);
    EXPECT_NE(svg.find(">85 %<"), std::string::npos) << svg;
    // The threshold's line at 90 % of the 85..100 axis: a third of the plot (140 high from 10) up.
    EXPECT_NE(svg.find("class=\"threshold\" x1=\"60\" y1=\"103.3\""), std::string::npos) << svg;
}

}  // namespace
}  // namespace j45x::line
