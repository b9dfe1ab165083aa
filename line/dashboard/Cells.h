// The one place where values from the database become page text: escaping
// for HTML text, HTML attributes, URL query values and CSV cells, and the
// tables that the pages show and the exports write. A table is rendered as
// HTML and as CSV from the same rows, so an export is always the table seen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace j45x::line {

// Text between tags (also SVG text): & < > " ' become references.
std::string HtmlText(std::string_view text);
// A value inside a double-quoted attribute: everything but letters and
// digits becomes a numeric reference.
std::string HtmlAttr(std::string_view text);
// One query value of a URL: everything but the unreserved characters is
// percent-encoded (UTF-8 bytes one by one).
std::string UrlComponent(std::string_view text);
// One CSV field (RFC 4180). A text that a spreadsheet would take for a
// formula (first character = + - @, tab or carriage return) is written with a
// leading apostrophe, and so is each part of it after a semicolon or a tab
// that would start one (a spreadsheet that splits lines at semicolons
// starts a cell there); numbers are written as they are.
std::string CsvField(std::string_view text, bool number);

// A whole number with its thousands grouped: 2,011,157.
std::string Grouped(int64_t value);

// The longest beginning of text of at most maxBytes that ends at a UTF-8
// character's boundary (a cut never splits a character).
std::string_view Utf8Prefix(std::string_view text, size_t maxBytes);

// A cell of a table: text, or a number (right-aligned, never formula-guarded),
// optionally a link inside the dashboard.
struct Cell {
    std::string text;
    bool number = false;
    std::string href;  // a path of this server with its query, built by the pages
    bool grouped = false;  // shown with its thousands grouped (not in CSV)

    static Cell Text(std::string text);
    static Cell Number(int64_t value);  // a count: grouped
    static Cell Code(int64_t value);    // a number that names something: never grouped
    static Cell Percent(int64_t part, int64_t whole);  // "97.5" (one decimal), empty when whole is 0
    static Cell Link(std::string text, std::string href);
};

struct Table {
    std::string name;   // the export's file name without ".csv"
    std::string title;
    std::vector<std::string> columns;
    std::vector<std::vector<Cell>> rows;
};

// The table as an HTML <table> with its caption and a link to its export.
std::string TableHtml(const Table& table, std::string_view csvHref);
// The table as CSV: a header line of the column names, then one line per
// row, CRLF line ends, UTF-8.
std::string TableCsv(const Table& table);

}  // namespace j45x::line
