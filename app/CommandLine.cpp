/*
 * Program arguments become a backend choice and a set of dialog options in three steps.
 * SplitProgramArguments takes out the project's own options and joins the rest, BuildOptionText
 * drops the separators, and ReadOptionFlags searches the result.
 */
#include "app/CommandLine.h"

#include <cctype>

namespace j45x::app {

namespace {

// The search resumes where the piece was cut, so a match formed with the character before the cut
// is not seen: "//AA" without "/A" leaves "/A".
bool RemoveAll(std::string& text, const std::string& piece) {
    bool found = false;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) {
        text.erase(at, piece.size());
        found = true;
    }
    return found;
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && b[i] == '\0';
}

}  // namespace

ProgramArguments SplitProgramArguments(const std::vector<std::string>& args) {
    ProgramArguments out;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--simulate") {
            if (i + 1 >= args.size()) {
                out.strError = "--simulate needs a station file";
                continue;
            }
            // The next argument is consumed whatever it looks like, so "--simulate --read-only"
            // names a file "--read-only".
            out.backend.strSimulate = args[++i];
            // An empty name would otherwise mean the machine's own bus.
            if (out.backend.strSimulate.empty()) out.strError = "--simulate needs a station file";
        } else if (a.rfind("--simulate=", 0) == 0) {
            // 11 is the length of "--simulate=".
            out.backend.strSimulate = a.substr(11);
            if (out.backend.strSimulate.empty()) out.strError = "--simulate needs a station file";
        } else if (a == "--read-only") {
            out.backend.bReadOnly = true;
        } else {
            rest.push_back(a);
        }
    }
    for (size_t i = 0; i < rest.size(); ++i) out.strRawText += (i ? " " : "") + rest[i];
    return out;
}

std::string BuildOptionText(const std::string& strRaw) {
    std::string out;
    // Blanks are kept, which matters for "/s": "/s_/A" becomes "/s/A" and leaves "/s" once "/A" is
    // removed, while "/s /A" leaves "/s " and does not match.
    for (char c : strRaw)
        if (c != '_' && c != '\t' && c != '\n') out += c;
    return out;
}

OptionFlags ReadOptionFlags(std::string strText) {
    OptionFlags flags;
    if (RemoveAll(strText, "/?")) {
        flags.bUsage = true;
        return flags;
    }
    flags.bCmdLineGiven = !strText.empty();
    // Both removals must run, hence the separate variables: a short-circuiting || would leave "/a"
    // in the text after "/A" was found, and the comparison with "/s" would then fail.
    bool upperA = RemoveAll(strText, "/A");
    bool lowerA = RemoveAll(strText, "/a");
    flags.bAutoMode = upperA || lowerA;
    bool upperL = RemoveAll(strText, "/L");
    bool lowerL = RemoveAll(strText, "/l");
    flags.bSaveResultLog = upperL || lowerL;
    flags.bHideWindow = EqualsIgnoringCase(strText, "/s");
    return flags;
}

std::string UsageText() {
    return std::string("zelmark J45x MP Tool ") + kVersionText + "\r\n" +
           "Usage: Corvane ZELJ21 M.P Tool  [/? |  /A | /L ] \r\n" + "OPTIONS\r\n" + " /A\t\t\tAuto Mode\r\n" +
           " /L\t\t\tSave Result Log\r\n";
}

}  // namespace j45x::app
