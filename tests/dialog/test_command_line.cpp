// The command line: the project's own options, the option text, its flags.
#include <gtest/gtest.h>

#include "app/CommandLine.h"

using namespace j45x::app;

// Follows the arguments through three steps: SplitProgramArguments takes out the backend options
// and joins the rest with blanks, BuildOptionText strips some characters, and ReadOptionFlags
// turns the remaining text into flags. The joining blank has an effect at the end, because the
// window is hidden only for some spellings of the text.
TEST(DialogCommandLine, OwnOptionsAreTakenOutFirst) {
    ProgramArguments a = SplitProgramArguments({"/A", "--simulate", "st.json", "--read-only", "/L"});
    EXPECT_EQ(a.backend.strSimulate, "st.json");
    EXPECT_TRUE(a.backend.bReadOnly);
    EXPECT_EQ(a.strRawText, "/A /L");
    EXPECT_TRUE(a.strError.empty());
    EXPECT_FALSE(SplitProgramArguments({"--simulate"}).strError.empty());
    // An empty name would mean the machine's own bus.
    EXPECT_FALSE(SplitProgramArguments({"--simulate", ""}).strError.empty());
    EXPECT_FALSE(SplitProgramArguments({"--simulate="}).strError.empty());
    EXPECT_EQ(SplitProgramArguments({"--simulate=x.json"}).backend.strSimulate, "x.json");
}

// Blanks are kept, unlike tabs and line feeds, and the flags below depend on that.
TEST(DialogCommandLine, OptionTextDropsUnderscoresTabsAndLineFeeds) {
    EXPECT_EQ(BuildOptionText("/A_/L"), "/A/L");
    EXPECT_EQ(BuildOptionText("/A\t/s\n"), "/A/s");
    EXPECT_EQ(BuildOptionText("/A /L"), "/A /L");
}

// Letter case does not count, and an unknown option such as "/x" still sets bCmdLineGiven. "/?"
// suppresses all the other flags, even with "/A" behind it. Hiding needs "/s" with no blank in the
// text: "/a/s" hides, "/A /s" does not.
TEST(DialogCommandLine, FlagsOfTheOptionText) {
    struct Case {
        const char* text;
        bool usage, given, autoMode, log, hide;
    } cases[] = {
        {"", false, false, false, false, false},
        {"/A /L", false, true, true, true, false},  // one blank is left: not hidden
        {"/a/s", false, true, true, false, true},
        {"/A /s", false, true, true, false, false},
        {"/s /A", false, true, true, false, false},  // "/s " is left: not hidden
        {"/sx", false, true, false, false, false},   // /s only alone
        {"/x", false, true, false, false, false},
        {"/S", false, true, false, false, true},
        {"/l", false, true, false, true, false},
        {"/? /A", true, false, false, false, false},
    };
    for (const Case& c : cases) {
        OptionFlags f = ReadOptionFlags(c.text);
        EXPECT_EQ(f.bUsage, c.usage) << c.text;
        EXPECT_EQ(f.bCmdLineGiven, c.given) << c.text;
        EXPECT_EQ(f.bAutoMode, c.autoMode) << c.text;
        EXPECT_EQ(f.bSaveResultLog, c.log) << c.text;
        EXPECT_EQ(f.bHideWindow, c.hide) << c.text;
    }
}

// An exact comparison, tabs and CR LF endings included.
TEST(DialogCommandLine, UsageText) {
    EXPECT_EQ(UsageText(),
              "zelmark J45x MP Tool Ver 1.4.0.0\r\nUsage: Corvane ZELJ21 M.P Tool  [/? |  /A | /L ] \r\nOPTIONS\r\n"
              " /A\t\t\tAuto Mode\r\n /L\t\t\tSave Result Log\r\n");
}
