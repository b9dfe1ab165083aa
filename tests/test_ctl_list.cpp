// j45xctl list and reg on simulated stations.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "CtlRunner.h"
#include "TestStation.h"
#include "TempDir.h"


namespace j45x::test {
namespace {

// The two dashes are the flash columns, left unfilled by --no-flash. Controllers are numbered from
// 0 in bus order, and other tests rely on this: -c 1 means the one at 03:00.0. Sim() ends with a
// space, so the command can be appended directly.
TEST(CtlList, ListsTheExampleStationsControllers) {
    ExampleStationCopy example;
    CtlResult r = RunCtl(example.Sim() + "list --no-flash");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0  02:00.0  Gen 2  - -\n1  03:00.0  Gen 1  - -\n");
}

// The station's access time is charged on j45xctl's scaled clock: the
// simulated time of a run holds at least every access's time.
TEST(CtlList, AccessTimeIsInTheSimulatedTime) {
    ExampleStationCopy example;
    {
        std::ifstream in(example.station);
        // The document is parsed whole before the same path is opened for writing, which truncates
        // it. The temporary output stream closes at the end of its statement, so the tool finds a
        // complete file.
        nlohmann::json doc = nlohmann::json::parse(in);
        doc["access_time_us"] = 1000;
        // A relative name is resolved against the station file's folder, where the test reads it
        // back.
        doc["statistics_file"] = "stats.json";
        std::ofstream(example.station) << doc.dump(2);
    }
    ASSERT_EQ(RunCtl(example.Sim() + "list --no-flash").status, 0);
    std::ifstream in((example.dir / "stats.json").string());
    const nlohmann::json stats = nlohmann::json::parse(in);
    // At 1000 us an access, N accesses cost at least N ms, so the two numbers compare without
    // conversion: 500 accesses need 500 ms or more. Scan waits may add to the time, hence not an
    // equality.
    EXPECT_GE(stats["simulated_ms"].get<uint64_t>(), stats["total"].get<uint64_t>()) << "1 ms per access";
}

TEST(CtlList, NoControllerExitsWith252) {
    TempDir dir;
    // The one function is valid but is no J45x controller, so the scan finds nothing. That ends
    // with 252, not with the status of a refused station file.
    std::ofstream(dir.File("empty.json"))
        << R"({"functions":[{"bus":0,"device":0,"function":0,"vendor_id":"0x8086","device_id":1}]})";
    CtlResult r = RunCtl("--simulate " + dir.File("empty.json") + " list --no-flash");
    EXPECT_EQ(r.status, 252);
    EXPECT_EQ(r.out, "");
}

TEST(CtlList, BadStationFileIsRefused) {
    TempDir dir;
    std::ofstream(dir.File("bad.json")) << R"({"functions":[{"bus":0}]})";
    CtlResult r = RunCtl("--simulate " + dir.File("bad.json") + " list");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The message must name the missing field by its path in the document, with the array index.
    EXPECT_NE(r.err.find("functions[0].device"), std::string::npos) << r.err;
}

TEST(CtlList, TraceLinesGoWhereJ45xTraceSays) {
    ExampleStationCopy example;
    TempDir dir;
    // The second argument sets an environment variable for this run.
    CtlResult r = RunCtl(example.Sim() + "list --no-flash",
                         "J45X_TRACE=" + dir.File("trace.log"));
    EXPECT_EQ(r.status, 0);
    std::ifstream in(dir.File("trace.log"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Access backend: simulated station"), std::string::npos);
    // The line is matched literally, its 74 included, so changing the trace text breaks this test.
    // Index 1 and bus 03 agree with the second line of list.
    EXPECT_NE(text.find("CInterctl::ScanPciBus:74:^ Find J45xController[1], Bus[03]"), std::string::npos);
}

// A trace file is written by the write rule: one that names a file the
// station knows, or is a link to one, gets no line and is said in one line;
// the command runs as ever. An accepted one gets the lines from the first.
TEST(CtlList, ATraceFileThatIsAStationFileIsRefusedInOneLine) {
    ExampleStationCopy example;
    TempDir dir;
    const std::string record = dir / "runs.jsonl", config = dir / "tool.json";
    std::ofstream(record) << R"({"kind":"run"})" << "\n";
    std::ofstream(config) << nlohmann::json{{"run_record", record}}.dump();
    std::filesystem::create_symlink(record, dir / "link-to-record");
    const struct {
        const char* name;
        std::string trace;
        std::string target;  // the file that must stay as it was
        const char* why;
    } cases[] = {
        {"the station file", example.station, example.station, "it is one of the simulated station's own files"},
        {"a link to the run record", dir / "link-to-record", record, "it is the run record"},
        {"the tool configuration", config, config, "it is the tool configuration"},
    };
    for (const auto& c : cases) {
        const std::string before = ReadFileBytes(c.target);
        CtlResult r = RunCtl(example.Sim() + "--config " + config + " list --no-flash", "J45X_TRACE=" + c.trace);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, "J45X_TRACE: no trace is written to " + c.trace + ": " + c.why + "\n") << c.name;
        EXPECT_EQ(ReadFileBytes(c.target), before) << c.name;
    }
}

TEST(CtlReg, ReadsOneRegister) {
    ExampleStationCopy example;
    CtlResult r = RunCtl(example.Sim() + "reg 0x0A02 -c 1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0A02: 0003\n");
    // 3 is a well-formed controller number, but the example station holds only 0 and 1, so the
    // refusal comes after the scan.
    EXPECT_EQ(RunCtl(example.Sim() + "reg 0x0A02 -c 3").status, 246);
}

// A write goes through the register access at the width given and reads
// back; a value wider than that, or a write in read-only mode, changes nothing.
TEST(CtlReg, WritesOneRegisterAtItsWidth) {
    ExampleStationCopy example;
    struct Case {
        std::string args;
        int status;
        std::string out;
    };
    // The order matters, since each run starts from the registers the earlier ones left.
    // 0x11223344 puts the byte 33 at 0x0CA5; writing 55 there gives 11225544. 0x155 does not fit
    // one byte, and four bytes from 0x0FFE would reach 0x1001. The last read repeats the third to
    // show that the refused writes changed nothing.
    const Case cases[] = {
        {"reg 0x0CA4 -n 4 --write 0x11223344", 0, "0CA4: 11223344 written\n"},
        {"reg 0x0CA5 -n 1 --write 0x55", 0, "0CA5: 55 written\n"},
        {"reg 0x0CA4 -n 4", 0, "0CA4: 11225544\n"},
        {"reg 0x0CA4 -n 1 --write 0x155", 2, ""},
        {"--read-only reg 0x0CA4 -n 2 --write 0x6677", 246, ""},
        {"reg 0x0FFE -n 4 --write 0x1", 246, ""},
        {"reg 0x0FF -n 1 --write 0x1", 246, ""},
        {"reg 0x0CA4 -n 4", 0, "0CA4: 11225544\n"},
    };
    for (const Case& c : cases) {
        CtlResult r = RunCtl(example.Sim() + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.args;
    }
}

}  // namespace
}  // namespace j45x::test
