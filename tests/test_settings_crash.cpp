// A settings file that is being replaced survives a write that stops part way:
// a full disk (the write fails) or a process killed in the middle.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/MessageSink.h"
#include "hw/Utility.h"
#include "settings/Ini.h"
#include "test_settings_support.h"

namespace j45x::test {
namespace {


// Runs bWriteIniFile in a child whose files may not grow past 100 bytes.
// Returns the child's wait status.
int WriteWithFileSizeLimit(const std::string& dir, const std::string& path, bool bIgnoreSignal) {
    pid_t pid = ::fork();
    if (pid == 0) {
        struct rlimit limit = {100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Ignored: the write fails with EFBIG. Default: the signal kills the
        // process in the middle of the write, as a crash would.
        ::signal(SIGXFSZ, bIgnoreSignal ? SIG_IGN : SIG_DFL);
        CUtility util(dir);
        CollectingMessageSink messages;
        CIni ini;
        ini.port = 3;
        SetText(ini.fw_binary_name, std::string(200, 'F'));
        bool ok = ini.bWriteIniFile(path, util, messages);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(SettingsCrashSafety, AWriteThatStopsPartWayLeavesTheOldFile) {
    struct Case {
        const char* name;
        bool bIgnoreSignal;
    } cases[] = {{"disk full: the write fails", true}, {"killed while writing", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::string path = dir / "ZELJ45XMPTool.ini";
        CIni old;
        old.gen = 0x70;
        SetText(old.svid, "ABCD");
        std::string oldText = ComposeIniText(old);
        WriteBytes(path, oldText);

        int status = WriteWithFileSizeLimit(dir.Path(), path, c.bIgnoreSignal);
        if (c.bIgnoreSignal) {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 1);  // bWriteIniFile answered false
        } else {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
        }
        EXPECT_EQ(ReadBytes(path), oldText);

        // And the file reads as before.
        CUtility util(dir.Path());
        CollectingMessageSink messages;
        CIni back;
        EXPECT_TRUE(back.bReadIniFile(path, util, messages));
        EXPECT_TRUE(back == old);
    }
}

}  // namespace
}  // namespace j45x::test
