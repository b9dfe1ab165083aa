// Rows in the text form of PostgreSQL's COPY, as the uploader sends them: one
// line per row, fields apart by a tab, \N for null, and a backslash before a
// backslash, tab, line feed or carriage return in a value. The server then
// reads typed columns straight from the text: no JSON document per row to
// parse and take apart again.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace j45x::line {

// One value as a field: null as \N, true and false as t and f, a number as
// its digits, a string's text, an array or object as its JSON text (what a
// jsonb column reads).
void AppendCopyField(std::string& out, const nlohmann::json& value);

// Text as a field, escaped.
void AppendCopyText(std::string& out, std::string_view text);

}  // namespace j45x::line
