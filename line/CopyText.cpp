/*
 * Escapes values for PostgreSQL's COPY text form, appending to the caller's buffer; tabs between
 * fields and line feeds between rows are left to the caller.
 */
#include "CopyText.h"

namespace j45x::line {

void AppendCopyText(std::string& out, std::string_view text) {
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char* escaped = c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
        if (escaped == nullptr) continue;
        // Unescaped runs are copied in one piece: for a, tab, b this appends "a", then the escape,
        // and the final append adds "b".
        out.append(text.data() + plain, i - plain);
        out += escaped;
        plain = i + 1;
    }
    out.append(text.data() + plain, text.size() - plain);
}

void AppendCopyField(std::string& out, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: out += "\\N"; break;
        case nlohmann::json::value_t::boolean: out += value.get<bool>() ? 't' : 'f'; break;
        case nlohmann::json::value_t::string: AppendCopyText(out, value.get_ref<const std::string&>()); break;
        default: AppendCopyText(out, value.dump()); break;  // numbers, arrays, objects
    }
}

}  // namespace j45x::line
