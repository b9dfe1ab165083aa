// Error codes, the log line format, error events and the result file.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "TestStation.h"
#include "TempDir.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "run/ResultLog.h"


namespace j45x::test {
namespace {

// Checks what the program leaves behind for others to read: error texts, exit statuses, trace
// lines, error events and the verdict in Result.log. Log tests open a ScopedLogCapture first and
// then compare the captured lines, with traces and events kept apart. Verdict tests call
// bWriteResultLog on a temporary folder and read the file back through this helper. They repeat
// that with a read-only file, with several threads and in a child process that cannot write, since
// a reader must find one whole verdict each time.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // A file that cannot be opened gives an empty string, so a missing verdict shows up as a
    // failed comparison.
    s << in.rdbuf();
    return s.str();
}

// Codes without a text of their own, -7 as well as zero and positive ones, share the text of -6.
TEST(ErrorCodes, Texts) {
    const std::pair<int32_t, const char*> cases[] = {
        {-1, "IO error"},           {-2, "FW Version Unmatch"},  {-3, "Data not match"},
        {-4, "Entity not found"},   {-5, "File not found"},      {-6, "Unknown error"},
        {-7, "Unknown error"},      {-8, "Insufficient memory"}, {-9, "Operation timed out"},
        {-10, "Invalid parameter"}, {0, "Unknown error"},        {5, "Unknown error"},
    };
    for (auto [code, text] : cases) EXPECT_STREQ(strErrorText(code), text) << code;
}

// A process can hand only eight bits to its parent, so negative codes wrap: -4 becomes 256 - 4 =
// 252.
TEST(ErrorCodes, ExitStatusIsTheLowByte) {
    EXPECT_EQ(ExitStatusOf(0), 0);
    EXPECT_EQ(ExitStatusOf(-1), 255);
    EXPECT_EQ(ExitStatusOf(-4), 252);
    EXPECT_EQ(ExitStatusOf(-10), 246);
}

TEST(LogLines, FormatAndCut) {
    ScopedLogCapture log;
    vTraceMessage("\r\n%s:%d:^ Thread Finish!!!\r\n", "CZELJ45FWUpdateDlg::ChildThread", 812);
    // 2000 characters are more than a line can hold, so the event is cut at its end and keeps the
    // prefix that tells where it came from.
    std::string longText(2000, 'z');
    vLogEvent(kEventTypeError, "\r\n%s:%d:^ %s", "CInterctl::ScanPciBus", 9, longText.c_str());
    ASSERT_EQ(log.Traces().size(), 1u);
    EXPECT_EQ(log.Traces()[0], "\r\nCZELJ45FWUpdateDlg::ChildThread:812:^ Thread Finish!!!\r\n");
    ASSERT_EQ(log.Events().size(), 1u);
    EXPECT_EQ(log.Events()[0].size(), kLogLineMax);
    // The first 29 characters are the line break (2), the function name (21), ":9:^ " (5) and one
    // z of the text.
    EXPECT_EQ(log.Events()[0].substr(0, 29), "\r\nCInterctl::ScanPciBus:9:^ z");
    EXPECT_TRUE(log.Traces().size() == 1) << "an error event is not a trace line";
}

// Trace and LogError put the line break, function, number and caret in front themselves. The
// format starts right behind the caret, so its leading spaces are kept: one in the trace, three in
// the event.
TEST(LogLines, TracePointWritesTheSameLineAsTheSpelledOutPrefix) {
    ScopedLogCapture log;
    Trace({"CZELJ45FWUpdateDlg::ChildThread", 812}, " Thread Finish!!!\r\n");
    vTraceMessage("\r\n%s:%d:^ Thread Finish!!!\r\n", "CZELJ45FWUpdateDlg::ChildThread", 812);
    LogError({"CZELJ45FWUpdateDlg::ChildThread", 1152}, "   Open Frimware bin file Failed!!strFwFullName[%s], (%d)\n",
             "/x/fw.rom", -5);
    ASSERT_EQ(log.Traces().size(), 2u);
    EXPECT_EQ(log.Traces()[0], log.Traces()[1]);
    ASSERT_EQ(log.Events().size(), 1u);
    EXPECT_EQ(log.Events()[0],
              "\r\nCZELJ45FWUpdateDlg::ChildThread:1152:^   Open Frimware bin file Failed!!strFwFullName[/x/fw.rom], (-5)\n");
}

// The limit covers the prefix too. If it were applied to the text alone, these lines would be
// longer than those of vLogEvent.
TEST(LogLines, TracePointLinesAreCutAtTheSameLength) {
    ScopedLogCapture log;
    std::string longText(2000, 'z');
    LogError({"CInterctl::ScanPciBus", 9}, " %s", longText.c_str());
    Trace({"CInterctl::ScanPciBus", 9}, " %s", longText.c_str());
    ASSERT_EQ(log.Events().size(), 1u);
    ASSERT_EQ(log.Traces().size(), 1u);
    EXPECT_EQ(log.Events()[0].size(), kLogLineMax);
    EXPECT_EQ(log.Events()[0], log.Traces()[0]);
    EXPECT_EQ(log.Events()[0].substr(0, 29), "\r\nCInterctl::ScanPciBus:9:^ z");
}

// The order is the point: writing fails before a source is open, an empty source name is refused,
// and opening still works afterwards. Even then an event without text is refused.
TEST(EventLog, WritesOnlyWithAnOpenSource) {
    CEventLog log;
    EXPECT_FALSE(log.bWriteEvent(1, "text")) << "no source yet";
    EXPECT_FALSE(log.bInstallEventSource(""));
    ASSERT_TRUE(log.bOpenEventSource());
    EXPECT_STREQ(log.m_pszSourceName, "ZELT J45X MP Tool");
    EXPECT_FALSE(log.bWriteEvent(1, "")) << "no text";
    EXPECT_TRUE(log.bWriteEvent(1, "\r\nj45x_tests:1:^ event log test"));
}

// The framework makes a new fixture object for each test, so every test starts with an empty
// folder and no earlier verdict.
struct ResultLog : ::testing::Test {
    TempDir dir;
    std::string Path() const { return dir.File("Result.log"); }
};

// Any code other than 0 is a failure, whatever its sign. The new verdict replaces the old one:
// appending would give PASSPASS after the second call.
TEST_F(ResultLog, LastVerdictWinsAndIsFourBytes) {
    EXPECT_TRUE(bWriteResultLog(dir.path.string(), 0));
    EXPECT_EQ(ReadAll(Path()), "PASS");
    EXPECT_TRUE(bWriteResultLog(dir.path.string(), 0));
    EXPECT_TRUE(bWriteResultLog(dir.path.string(), -6));
    EXPECT_EQ(ReadAll(Path()), "FAIL");
    EXPECT_TRUE(bWriteResultLog(dir.path.string(), 3));
    EXPECT_EQ(ReadAll(Path()), "FAIL");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1) << "no temporary file is left";
}

TEST_F(ResultLog, ReadOnlyFileFailsSilently) {
    ASSERT_TRUE(bWriteResultLog(dir.path.string(), -1));
    ::chmod(Path().c_str(), 0444);
    // Replacing a file by renaming needs write permission on the folder only, so the writer has to
    // respect the mode of the existing file itself.
    EXPECT_FALSE(bWriteResultLog(dir.path.string(), 0));
    EXPECT_EQ(ReadAll(Path()), "FAIL");
}

TEST_F(ResultLog, ConcurrentWritersLeaveOneCompleteVerdict) {
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&, i] {
            // Even workers write PASS and odd ones FAIL, 100 writes in all. Which comes last is
            // open, so either verdict is accepted, but not a mixture or a part of one.
            for (int n = 0; n < 25; ++n) bWriteResultLog(dir.path.string(), i % 2 ? -1 : 0);
        });
    for (auto& w : workers) w.join();
    std::string verdict = ReadAll(Path());
    EXPECT_TRUE(verdict == "PASS" || verdict == "FAIL") << verdict;
}

// A process that cannot finish its write (here: no room for a single byte)
// leaves the earlier verdict whole.
TEST_F(ResultLog, AFailedWriteLeavesTheOldVerdict) {
    ASSERT_TRUE(bWriteResultLog(dir.path.string(), 0));
    // The size limit set below would hit every later write of the test program, so it is confined
    // to a child process.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exceeding the file size limit kills a process by default. With the signal ignored the
        // write returns an error instead, and the code that handles it gets to run.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The status is inverted: 0 means the write reported its failure, as it should. _exit
        // skips the exit handlers and buffers inherited from the parent, so no test output is
        // written twice.
        _exit(bWriteResultLog(dir.path.string(), -1) ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write must report its failure";
    EXPECT_EQ(ReadAll(Path()), "PASS");
    // Only Result.log may remain, so the failed writer must also have removed any temporary file
    // it had begun.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

}  // namespace
}  // namespace j45x::test
