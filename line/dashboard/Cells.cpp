#include "line/dashboard/Cells.h"

#include <cstdio>

namespace j45x::line {

namespace {

// Plain ASCII comparisons, so the result does not depend on the locale as isalnum's does.
bool IsAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string Hex2(unsigned char c) {
    // Two hexadecimal digits and the closing zero; byte 10 gives "0A".
    char out[3];
    std::snprintf(out, sizeof out, "%02X", c);
    return out;
}

bool StartsFormula(char c) {
    switch (c) {
    case '=': case '+': case '-': case '@': case '\t': case '\r': return true;
    default: return false;
    }
}

// The text with an apostrophe before each place where a spreadsheet would
// start a formula: its beginning, and after each cell separator in it.
std::string FormulaGuarded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool cellStart = i == 0 || text[i - 1] == ';' || text[i - 1] == '\t';
        if (cellStart && StartsFormula(text[i])) out += '\'';
        out += text[i];
    }
    return out;
}

}  // namespace

// Works in a single pass over the input, so the ampersands of the references it writes are not
// escaped again.
std::string HtmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string HtmlAttr(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fail the
        // comparison with 0x80; the cast makes it 195.
        const auto c = static_cast<unsigned char>(ch);
        // Bytes of multi-byte UTF-8 characters pass: they cannot end the value.
        if (IsAlnum(c) || c >= 0x80) out += ch;
        else out += "&#x" + Hex2(c) + ";";
    }
    return out;
}

// "a b/é" becomes "a%20b%2F%C3%A9": a space is %20, not a plus, and the slash is encoded too, so
// this is for single values and not for whole paths.
std::string UrlComponent(std::string_view text) {
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += ch;
        else out += "%" + Hex2(c);
    }
    return out;
}

std::string CsvField(std::string_view text, bool number) {
    const std::string value = number ? std::string(text) : FormulaGuarded(text);
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string out = "\"";
    for (char c : value) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

namespace {

// The digits of a whole number's text grouped by thousands; any other text
// (a rate with its decimals) as it is.
std::string GroupedText(const std::string& text) {
    const size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() <= first || text.find_first_not_of("0123456789", first) != std::string::npos) return text;
    std::string out = text.substr(0, first);
    for (size_t i = first; i < text.size(); ++i) {
        if (i > first && (text.size() - i) % 3 == 0) out += ',';
        out += text[i];
    }
    return out;
}

}  // namespace

std::string Grouped(int64_t value) { return GroupedText(std::to_string(value)); }

std::string_view Utf8Prefix(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // inside a character
    return text.substr(0, cut);
}

Cell Cell::Text(std::string text) { return Cell{std::move(text), false, {}}; }

Cell Cell::Number(int64_t value) { return Cell{std::to_string(value), true, {}, true}; }

Cell Cell::Code(int64_t value) { return Cell{std::to_string(value), true, {}, false}; }

Cell Cell::Percent(int64_t part, int64_t whole) {
    // Without a whole there is no share to show; the cell stays empty but keeps its number style.
    if (whole <= 0) return Cell{{}, true, {}};
    char out[16];
    // 39 of 40 gives 97.5 and 1 of 3 gives 33.3. Starting with 100.0 keeps the calculation in
    // floating point.
    std::snprintf(out, sizeof out, "%.1f", 100.0 * double(part) / double(whole));
    return Cell{out, true, {}};
}

Cell Cell::Link(std::string text, std::string href) { return Cell{std::move(text), false, std::move(href)}; }

std::string TableHtml(const Table& table, std::string_view csvHref) {
    std::string out = "<table id=\"" + HtmlAttr(table.name) + "\"><caption>" + HtmlText(table.title) +
                      " <a class=\"csv\" href=\"" + HtmlAttr(csvHref) + "\">CSV</a></caption>\n<thead><tr>";
    for (const std::string& column : table.columns) out += "<th>" + HtmlText(column) + "</th>";
    out += "</tr></thead>\n<tbody>\n";
    for (const auto& row : table.rows) {
        out += "<tr>";
        for (const Cell& cell : row) {
            out += cell.number ? "<td class=\"n\">" : "<td>";
            const std::string shown = cell.grouped ? GroupedText(cell.text) : cell.text;
            if (cell.href.empty()) out += HtmlText(shown);
            else out += "<a href=\"" + HtmlAttr(cell.href) + "\">" + HtmlText(shown) + "</a>";
            out += "</td>";
        }
        out += "</tr>\n";
    }
    if (table.rows.empty())
        out += "<tr><td class=\"none\" colspan=\"" + std::to_string(table.columns.size()) + "\">none</td></tr>\n";
    return out + "</tbody></table>\n";
}

std::string TableCsv(const Table& table) {
    std::string out;
    // Both lists are read with the same index, so numbers must be at least as long as fields.
    auto line = [&out](const std::vector<std::string>& fields, const std::vector<bool>& numbers) {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i) out += ",";
            out += CsvField(fields[i], numbers[i]);
        }
        out += "\r\n";
    };
    // Column names count as text, so they get the formula guard too.
    line(table.columns, std::vector<bool>(table.columns.size(), false));
    for (const auto& row : table.rows) {
        std::vector<std::string> fields;
        std::vector<bool> numbers;
        for (const Cell& cell : row) {
            // The text alone is exported; a link's address is left out.
            fields.push_back(cell.text);
            numbers.push_back(cell.number);
        }
        line(fields, numbers);
    }
    return out;
}

}  // namespace j45x::line
