// The run record: whole lines only, a reader that skips a torn end, the
// station summary, and what j45xctl update and check append to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <vector>

#include "CtlRunner.h"
#include "RecordingSync.h"
#include "TempDir.h"
#include "image/ImageChecksum.h"
#include "run/RecordReport.h"
#include "run/RunRecord.h"

namespace j45x::test {
namespace {

using j45x::ControllerRunRecord;
using j45x::RunSummaryRecord;
using nlohmann::json;

// Builds a controller record whose write time is 2000 ms plus the controller number, so records of
// different cards can be told apart in a median. Just "write" and "verify" are recognised as
// failing steps. With any other text the steps stay at code 0, while pass and code still follow
// the code passed in.
ControllerRunRecord Card(int controller, int32_t code, const std::string& failingStep = "") {
    ControllerRunRecord r;
    r.controller = controller;
    r.mode = j45x::RunModeText(0x03);
    r.imageSha256 = j45x::Sha256Hex(std::string("image"));
    r.steps = {{"erase", 1000, 0}, {"write", 2000u + controller, failingStep == "write" ? code : 0}};
    // A verify step is added just for a verify failure, so a passing card has two steps and a card
    // failing verify has three, with verify at index 2.
    if (failingStep == "verify") r.steps.push_back({"verify", 500, code});
    r.pass = code == 0;
    r.code = code;
    return r;
}

// The skipped count comes back through the reference. The reader sets it afresh on each call, so
// one variable can serve several reads.
std::vector<json> ReadBack(const std::string& path, size_t& skipped) {
    return j45x::ReadRecordLines(path, skipped);
}

// Writes two controller lines and one run line through the real writer, then adds a fragment by
// hand, so that the reader meets both whole and torn input in one file.
TEST(RunRecord, LinesRoundTripAndATornEndIsSkipped) {
    TempDir dir;
    const std::string path = dir / "runs.jsonl";
    ASSERT_TRUE(j45x::AppendRecordLine(path, j45x::ToJsonLine(Card(0, 0))));
    ASSERT_TRUE(j45x::AppendRecordLine(path, j45x::ToJsonLine(Card(1, -6, "verify"))));
    RunSummaryRecord run;
    run.mode = "update+loopback";
    run.controllers = 2;
    run.exitCode = -1;
    ASSERT_TRUE(j45x::AppendRecordLine(path, j45x::ToJsonLine(run)));
    // The fragment has neither a closing brace nor a newline. The temporary stream is closed at
    // the end of the statement, so the bytes are in the file before the read below.
    std::ofstream(path, std::ios::app) << R"({"kind":"controller","pass":tr)";  // a write cut short

    size_t skipped = 0;
    std::vector<json> lines = ReadBack(path, skipped);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(skipped, 1u);
    EXPECT_EQ(lines[0]["verdict"], "PASS");
    EXPECT_EQ(lines[0]["mode"], "update+loopback");
    EXPECT_EQ(lines[1]["code"], -6);
    EXPECT_EQ(lines[1]["steps"][2]["step"], "verify");
    EXPECT_EQ(lines[2]["kind"], "run");
    EXPECT_EQ(lines[2]["exit_code"], -1);
}

TEST(RunRecord, MissingAndEmptyFilesReadAsNoRecords) {
    TempDir dir;
    // Starts at 9 so that the check for 0 proves the reader resets the count even when there is no
    // file to open.
    size_t skipped = 9;
    EXPECT_TRUE(ReadBack(dir / "missing.jsonl", skipped).empty());
    EXPECT_EQ(skipped, 0u);
    // Opening and closing the stream without writing creates a file of zero bytes.
    std::ofstream(dir / "empty.jsonl");
    EXPECT_TRUE(ReadBack(dir / "empty.jsonl", skipped).empty());
    const j45x::StationSummary s = j45x::SummariseRecord({});
    EXPECT_EQ(s.cards, 0u);
    EXPECT_NE(j45x::SummaryToText(s).find("runs 0, cards 0"), std::string::npos);
}

TEST(RunRecord, SummaryCountsCardsFailuresStepsAndImages) {
    std::vector<json> lines;
    // Four cards: one pass, two verify failures with -6 and one write failure with -1. Their write
    // times are 2000, 2001, 2002 and 2003 ms.
    for (const ControllerRunRecord& r : {Card(0, 0), Card(1, -6, "verify"), Card(2, -1, "write"), Card(3, -6, "verify")})
        lines.push_back(json::parse(j45x::ToJsonLine(r)));
    // A default run record adds to runs but not to cards, so the expected counts are 1 run and 4
    // cards.
    lines.push_back(json::parse(j45x::ToJsonLine(RunSummaryRecord{})));
    const j45x::StationSummary s = j45x::SummariseRecord(lines);
    EXPECT_EQ(s.runs, 1u);
    EXPECT_EQ(s.cards, 4u);
    EXPECT_EQ(s.passed, 1u);
    ASSERT_EQ(s.failuresByCode.size(), 2u);
    // Code -6 is expected first; here it is both the more frequent failure and the lower number.
    EXPECT_EQ(s.failuresByCode[0], std::make_pair(-6, size_t{2}));
    EXPECT_EQ(s.failuresByCode[1], std::make_pair(-1, size_t{1}));
    ASSERT_EQ(s.failuresByStep.size(), 2u);
    EXPECT_EQ(s.failuresByStep[0], std::make_pair(std::string("verify"), size_t{2}));
    ASSERT_EQ(s.steps.size(), 3u);  // erase, verify, write (by name)
    EXPECT_EQ(s.steps[2].first, "write");
    // The expected median is one of the recorded times, the lower of the middle pair 2001 and
    // 2002, and not their mean of 2001.5.
    EXPECT_EQ(s.steps[2].second.medianMs, 2001u);
    EXPECT_EQ(s.steps[2].second.worstMs, 2003u);
    ASSERT_EQ(s.images.size(), 1u);
    // Card gives each record the same image hash, so there is one image entry, and the three
    // failed cards count in it as well as the passed one.
    EXPECT_EQ(s.images[0].second, 4u);
}

// A card failing several steps (an erase, then the retries' writes) counts
// once, under the step that failed first.
TEST(RunRecord, FailuresByStepCountTheFirstFailingStepOfACard) {
    ControllerRunRecord r = Card(0, -1);
    // Three steps fail here with two different codes. The expected single entry is erase, the
    // earliest nonzero code in step order, and the later write and verify failures add nothing.
    r.steps = {{"identify", 5, 0}, {"erase", 1000, -1}, {"write", 2000, -1}, {"verify", 500, -6}};
    const j45x::StationSummary s = j45x::SummariseRecord({json::parse(j45x::ToJsonLine(r))});
    ASSERT_EQ(s.failuresByStep.size(), 1u);
    EXPECT_EQ(s.failuresByStep[0], std::make_pair(std::string("erase"), size_t{1}));
}

// Each line is on the disk, whole, before the writer says it is written (a
// power cut after the card's verdict must not lose its line); a sync the
// disk refuses is a failed write.
TEST(RunRecord, EachLineIsSyncedBeforeItCountsAsWritten) {
    TempDir dir;
    const std::string path = dir / "runs.jsonl";
    RecordingSync sync;
    const std::string first = j45x::ToJsonLine(Card(0, 0)), second = j45x::ToJsonLine(Card(1, -6, "verify"));
    ASSERT_TRUE(j45x::AppendRecordLine(path, first, sync));
    ASSERT_TRUE(j45x::AppendRecordLine(path, second, sync));
    // The expected values are the file's length at each sync. The second is the sum of both lines,
    // which shows one sync per append, made after that line's bytes were in the file.
    EXPECT_EQ(sync.synced, (std::vector<off_t>{off_t(first.size()), off_t(first.size() + second.size())}));
    sync.answer = false;
    EXPECT_FALSE(j45x::AppendRecordLine(path, first, sync));
}

// A process killed at any point of its appending leaves whole lines only.
TEST(RunRecord, KilledWritersLeaveWholeLinesOnly) {
    TempDir dir;
    const std::string path = dir / "runs.jsonl";
    // A fixed seed gives the same sequence of delays on each run of the test, though where each
    // kill lands still depends on scheduling.
    std::mt19937 random(45);
    ControllerRunRecord big = Card(0, 0);
    big.options = {{"padding", std::string(3000, 'x')}};  // lines of a few KB
    const std::string line = j45x::ToJsonLine(big);
    // One whole line before any writer is killed, however slowly the killed
    // writers get going on a loaded machine.
    ASSERT_TRUE(j45x::AppendRecordLine(path, line));
    for (int attempt = 0; attempt < 40; ++attempt) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child stays in this loop until the signal ends it, so it can't return into the
            // test framework and run the rest of the tests a second time.
            for (;;) j45x::AppendRecordLine(path, line);
        }
        ::usleep(200 + random() % 3000);  // a random point of the child's loop
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    // At most the line the last killed writer was inside is torn, and only
    // at the end; the reader skips it.
    size_t skipped = 0;
    std::vector<json> lines = ReadBack(path, skipped);
    // Forty writers may each have been cut short, yet one torn line is the most allowed, because
    // each later writer removes the tail it finds before appending.
    EXPECT_LE(skipped, 1u);
    ASSERT_FALSE(lines.empty());
    // Both sides go through the parser and are dumped again, so the comparison is of content and
    // doesn't depend on how the writer ordered the keys.
    for (const json& l : lines) EXPECT_EQ(l.dump() + "\n", json::parse(line).dump() + "\n");

    // The next writer cuts a torn tail off: the file is whole lines again.
    ASSERT_TRUE(j45x::AppendRecordLine(path, line));
    const std::string bytes = j45x::test::ReadFileBytes(path);
    // The line includes its own newline and each append wrote the same text, so a file of whole
    // lines has a length that is an exact multiple of the line's length.
    ASSERT_EQ(bytes.size() % line.size(), 0u);
    lines = ReadBack(path, skipped);
    EXPECT_EQ(skipped, 0u);
    EXPECT_EQ(lines.size(), bytes.size() / line.size());
    EXPECT_EQ(j45x::SummariseRecord(lines).cards, lines.size());
}

TEST(RunRecord, ATornTailIsCutOffByTheNextWriter) {
    TempDir dir;
    const std::string path = dir / "runs.jsonl";
    const std::string line = j45x::ToJsonLine(Card(0, 0));
    ASSERT_TRUE(j45x::AppendRecordLine(path, line));
    // Forty bytes of a valid line without its newline, as a writer stopped midway would leave
    // them.
    std::ofstream(path, std::ios::app) << line.substr(0, 40);
    ASSERT_TRUE(j45x::AppendRecordLine(path, line));
    // The fragment must be gone from the bytes. Ending it with a newline would also keep later
    // lines readable, but would leave a broken line in the middle of the file.
    EXPECT_EQ(j45x::test::ReadFileBytes(path), line + line);
}

// update and check on the example station append one line per controller;
// report counts them, and a list of approved images stops an image off it.
struct RecordedStation : ::testing::Test {
    // Must stay declared before the two paths, which are initialised from its folder; members are
    // initialised in the order of declaration.
    j45x::test::ExampleStationCopy example;
    std::string record = (example.dir / "runs.jsonl").string();
    std::string config = (example.dir / "tool.json").string();

    // Replaces the whole settings file on each call. Whatever an earlier call set, such as slots
    // or approved images, is gone unless it is passed again; the record path is the one key added
    // each time.
    void WriteConfig(const json& extra) {
        json doc = extra;
        doc["run_record"] = record;
        std::ofstream(config) << doc.dump();
    }
    // The trailing space lets a test append its subcommand directly.
    std::string Ctl() const { return example.Sim() + "--config " + config + " "; }
};

TEST_F(RecordedStation, UpdateAndCheckAppendALinePerControllerAndReportCountsThem) {
    WriteConfig(json::object());
    // Without -c the update covers both controllers, while the check below names one, which gives
    // the three lines expected: two updates and one check.
    ASSERT_EQ(j45x::test::RunCtl(Ctl() + "update " + example.image).status, 0);
    const j45x::test::CtlResult check = j45x::test::RunCtl(Ctl() + "check " + example.image + " -c 1");
    ASSERT_EQ(check.status, 0);
    EXPECT_EQ(check.err, "") << "no progress line when standard error is not a terminal";

    size_t skipped = 0;
    std::vector<json> lines = ReadBack(record, skipped);
    ASSERT_EQ(lines.size(), 3u);
    const std::string sha = j45x::Sha256Hex(j45x::test::ReadFileBytes(example.image));
    EXPECT_EQ(lines[0]["image_sha256"], sha);
    EXPECT_EQ(lines[0]["mode"], "update");
    EXPECT_EQ(lines[0]["image_approval"], "no list");
    EXPECT_EQ(lines[1]["controller"], 1);
    EXPECT_EQ(lines[1]["flash_part"], "SST SST25VF010A");
    EXPECT_EQ(lines[2]["mode"], "check");
    EXPECT_EQ(lines[2]["verdict"], "PASS");
    // The procedure's own steps and attempts, as the operations watcher saw them.
    std::vector<std::string> steps;
    for (const auto& step : lines[0]["steps"]) steps.push_back(step["step"]);
    // The whole list is compared, so an additional step, a repeated one from a retry or a changed
    // order fails the test.
    EXPECT_EQ(steps, (std::vector<std::string>{"identify", "erase", "write", "verify"}));
    EXPECT_EQ(lines[0]["attempts"], 1);
    steps.clear();
    for (const auto& step : lines[2]["steps"]) steps.push_back(step["step"]);
    // A check has no erase or write among its steps.
    EXPECT_EQ(steps, (std::vector<std::string>{"identify", "verify"}));
    EXPECT_EQ(lines[0].dump().find("password"), std::string::npos);

    j45x::test::CtlResult report = j45x::test::RunCtl(Ctl() + "report --json");
    ASSERT_EQ(report.status, 0) << report.err;
    json summary = json::parse(report.out);
    // The count is of controller records, not of distinct controllers: two controllers give 3 here
    // because controller 1 was both updated and checked.
    EXPECT_EQ(summary["cards"], 3);
    EXPECT_EQ(summary["passed"], 3);
    EXPECT_EQ(summary["images"][0]["sha256"], sha);
}

TEST_F(RecordedStation, AnImageOffTheApprovedListIsRefusedBeforeAnythingIsWritten) {
    // The listed entry has the length of a SHA-256 in hex but differs from the image's hash, so
    // the list is well formed and simply doesn't contain the image.
    WriteConfig({{"approved_images", {std::string(64, 'a')}}});
    // Saves controller 0's flash to a.bin ahead of the refused update; the later read into b.bin
    // must match it byte for byte.
    const std::string before = j45x::test::RunCtl(Ctl() + "read-flash -c 0 -o " + (example.dir / "a.bin").string()).out;
    j45x::test::CtlResult update = j45x::test::RunCtl(Ctl() + "update " + example.image);
    EXPECT_EQ(update.status, 246);
    const std::string sha = j45x::Sha256Hex(j45x::test::ReadFileBytes(example.image));
    EXPECT_NE(update.err.find(sha), std::string::npos) << update.err;
    EXPECT_NE(update.err.find("example-fw.rom"), std::string::npos) << update.err;
    ASSERT_EQ(j45x::test::RunCtl(Ctl() + "read-flash -c 0 -o " + (example.dir / "b.bin").string()).status, 0);
    EXPECT_EQ(j45x::test::ReadFileBytes(example.dir / "a.bin"), j45x::test::ReadFileBytes(example.dir / "b.bin"));
    size_t skipped = 0;
    EXPECT_TRUE(ReadBack(record, skipped).empty());

    // On the list, in any case, it runs as before.
    std::string upper = sha;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF. Digits in the hash pass through unchanged.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    WriteConfig({{"approved_images", {upper}}});
    EXPECT_EQ(j45x::test::RunCtl(Ctl() + "update " + example.image + " -c 0").status, 0);
    // at() throws when no line was recorded, so a missing record fails the test instead of
    // indexing past the end of the vector.
    EXPECT_EQ(ReadBack(record, skipped).at(0)["image_approval"], "approved");
}

// --serial on the command line: the same rules as the dialog's, and the
// serial's history on this station afterwards.
TEST_F(RecordedStation, SerialsOnTheCommandLineAreCheckedRecordedAndLookedUp) {
    using j45x::test::RunCtl;
    // Slots maps a controller's bus address to a slot name. With serials set to "file", each
    // controller a command works on must be given a serial.
    WriteConfig({{"station_id", "ST-9"}, {"serials", "file"}, {"slots", {{"02:00.0", "A"}, {"03:00.0", "B"}}}});
    const std::string readA = "read-flash -c 0 -o " + (example.dir / "a.bin").string();
    ASSERT_EQ(RunCtl(Ctl() + readA).status, 0);
    struct Refusal {
        std::string serials;
        int status;
        const char* why;
    };
    // The first five rows are well formed but break a serial rule and end with 246; the last lacks
    // the equals sign and ends with 2. The third row names one controller by slot and the other by
    // number, so the duplicate is found across both ways of naming.
    const Refusal refusals[] = {
        {"", 246, "J45X 0 (slot A) has no serial"},
        {"--serial A=SN-0001", 246, "J45X 1 (slot B) has no serial"},
        {"--serial A=SN-0001 --serial 1=SN-0001", 246, "serial SN-0001 is given to"},
        {"--serial A=SN-0001 --serial B=SN#2", 246, "does not match"},
        {"--serial A=SN-0001 --serial C=SN-0002", 246, "no controller in slot C"},
        {"--serial A", 2, "SLOT=SERIAL"},
    };
    for (const Refusal& r : refusals) {
        const j45x::test::CtlResult update = RunCtl(Ctl() + "update " + example.image + " " + r.serials);
        EXPECT_EQ(update.status, r.status) << r.serials;
        EXPECT_NE(update.err.find(r.why), std::string::npos) << r.serials << ": " << update.err;
    }
    size_t skipped = 0;
    EXPECT_TRUE(ReadBack(record, skipped).empty()) << "a refused command writes nothing";
    ASSERT_EQ(RunCtl(Ctl() + "read-flash -c 0 -o " + (example.dir / "b.bin").string()).status, 0);
    EXPECT_EQ(j45x::test::ReadFileBytes(example.dir / "a.bin"), j45x::test::ReadFileBytes(example.dir / "b.bin"));

    // The serials are given in the opposite order to the controllers. The first record must still
    // carry SN-0001, so they are matched by slot and not by position.
    ASSERT_EQ(RunCtl(Ctl() + "update " + example.image + " --serial B=SN-0002 --serial A=SN-0001").status, 0);
    const j45x::test::CtlResult again = RunCtl(Ctl() + "check " + example.image + " -c 1 --serial 1=SN-0002");
    ASSERT_EQ(again.status, 0) << again.err;
    // The notice of an earlier pass goes to standard error and doesn't stop the command, which
    // still ends with status 0.
    EXPECT_NE(again.err.find("SN SN-0002 (slot B) passed on this station before, at "), std::string::npos) << again.err;
    ASSERT_EQ(RunCtl(Ctl() + "loopback -c 1 --serial B=SN-0002").status, 0);
    const std::vector<json> lines = ReadBack(record, skipped);
    // Two lines from the update and one each from the check and the loopback; the refused commands
    // above added none.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["run_id"], lines[1]["run_id"]) << "one command is one run";
    EXPECT_NE(lines[1]["run_id"], lines[2]["run_id"]);
    EXPECT_EQ(lines[0]["serial"], "SN-0001");
    EXPECT_EQ(lines[1]["slot"], "B");
    EXPECT_EQ(lines[3]["mode"], "loopback");
    EXPECT_EQ(lines[3]["serial"], "SN-0002");
    EXPECT_EQ(lines[3]["station_id"], "ST-9");

    const j45x::test::CtlResult history = RunCtl(Ctl() + "report --serial SN-0002");
    ASSERT_EQ(history.status, 0) << history.err;
    const size_t update = history.out.find("  update  PASS");
    const size_t check = history.out.find("  check  PASS");
    const size_t loop = history.out.find("  loopback  PASS");
    EXPECT_NE(history.out.find("serial SN-0002: 3 record(s)"), std::string::npos) << history.out;
    EXPECT_TRUE(update < check && check < loop) << "oldest first:\n" << history.out;
    EXPECT_NE(history.out.find("    verify: "), std::string::npos) << history.out;
    // A serial with no history still gives valid JSON, an empty value, so a calling script can
    // parse the answer without a special case.
    const json none = json::parse(RunCtl(Ctl() + "report --serial SN-0003 --json").out);
    EXPECT_TRUE(none.empty());

    const json summary = json::parse(RunCtl(Ctl() + "report --json").out);
    // Slot A was updated once. Slot B was updated, checked and loopback tested, which makes three.
    EXPECT_EQ(summary["slots"], json::parse(R"([{"slot":"A","cards":1,"passed":1},{"slot":"B","cards":3,"passed":3}])"));

    // With serials off a serial given is refused rather than dropped.
    WriteConfig(json::object());
    const j45x::test::CtlResult off = RunCtl(Ctl() + "update " + example.image + " --serial A=SN-0001");
    EXPECT_EQ(off.status, 246);
    // The new settings no longer name slot A either, yet the reason expected is that serials are
    // off, not that the slot is unknown.
    EXPECT_NE(off.err.find("serials are off"), std::string::npos) << off.err;
}

}  // namespace
}  // namespace j45x::test

namespace j45x {
namespace {

TEST(RecordSlice, WholeLinesFromAnOffsetWithTheFilesIdentity) {
    test::TempDir dir;
    const std::string path = dir / "runs.jsonl";
    // Seventeen bytes: lines start at offsets 0, 4 and 8, and the torn tail "fou" starts at 14.
    // The offsets used below refer to these positions.
    std::ofstream(path, std::ios::binary) << "one\ntwo\nthree\nfou";
    RecordSlice s;
    ASSERT_TRUE(ReadRecordSlice(path, 0, 1 << 20, s));
    EXPECT_EQ(s.bytes, "one\ntwo\nthree\n");
    // The size is that of the whole file, torn tail included, and not the 14 bytes returned.
    EXPECT_EQ(s.size, 17u);
    EXPECT_NE(s.inode, 0u);
    // Six bytes from offset 4 are "two", its newline and "th"; the part after the last newline is
    // dropped. The line ahead of the offset comes back separately in before.
    ASSERT_TRUE(ReadRecordSlice(path, 4, 6, s));  // the limit cuts at a whole line
    EXPECT_EQ(s.bytes, "two\n");
    EXPECT_EQ(s.before, "one\n");
    ASSERT_TRUE(ReadRecordSlice(path, 14, 1 << 20, s));  // the torn tail only
    EXPECT_EQ(s.bytes, "");
    // Zero tells a line that isn't finished yet from one that is complete but longer than the
    // limit; both return no bytes.
    EXPECT_EQ(s.oversizeEnd, 0u);
    // The three bytes "thr" hold no newline, but the line does end further on. The position after
    // it, 8 + 6 = 14, is reported, so a caller can step over the line.
    ASSERT_TRUE(ReadRecordSlice(path, 8, 3, s));  // longer than the limit: where it ends
    EXPECT_EQ(s.bytes, "");
    EXPECT_EQ(s.oversizeEnd, 14u);
    EXPECT_FALSE(ReadRecordSlice(path, 18, 10, s));  // past the end: the file was cut
    // A missing file counts as a successful read with inode 0. The slice still held the real
    // file's inode from the calls above, so this also shows that the field is reset.
    EXPECT_TRUE(ReadRecordSlice(dir / "missing.jsonl", 0, 10, s));
    EXPECT_EQ(s.inode, 0u);
    EXPECT_FALSE(ReadRecordSlice(dir.Path(), 0, 10, s));  // a folder
}

}  // namespace
}  // namespace j45x
