// The command line of the dialog program.
//
// The project's own options ("--simulate FILE", "--read-only") are taken out
// first; the rest is the operator's option text, whose rules are the tool's
// own: split at "_", tab and line feed, joined without a separator, then
// "/?", "/A" "/a", "/L" "/l" looked for anywhere and "/s" as the whole rest.
#pragma once

#include <string>
#include <vector>

#include "app/Backend.h"

namespace j45x::app {

struct ProgramArguments {
    BackendChoice backend;
    std::string strRawText;  // the other arguments joined with single blanks
    std::string strError;    // a "--" option that was refused; empty: fine
};

// args are the arguments after the program name.
ProgramArguments SplitProgramArguments(const std::vector<std::string>& args);

// The option text of the raw text: what the dialog reads its flags from.
std::string BuildOptionText(const std::string& strRaw);

// What the option text asks for, taken in the order of the dialog's start-up.
struct OptionFlags {
    bool bUsage = false;         // "/?": show the usage and end with 0; nothing else applies
    bool bCmdLineGiven = false;  // the text was not empty
    bool bAutoMode = false;
    bool bSaveResultLog = false;
    bool bHideWindow = false;
};

OptionFlags ReadOptionFlags(std::string strText);

// The usage message box text.
std::string UsageText();

inline constexpr char kVersionText[] = "Ver 1.4.0.0";
inline constexpr char kProgramFileName[] = "ZELJ45xMPTool.exe";

}  // namespace j45x::app
