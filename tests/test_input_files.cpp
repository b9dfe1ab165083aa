// The one whole-file reader, atomic writes that clean up after an interrupted
// one, and station files held to sane bounds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TempDir.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "sim/StationFile.h"

namespace j45x::test {
namespace {

namespace fs = std::filesystem;
using j45x::platform::ReadStatus;

// Creates awkward files in a temporary folder and checks how the platform layer and the station
// reader treat them. Whole-file reads must return a status and either the full content or nothing.
// Atomic writes must replace ordinary files, clear away their own leftovers and leave links,
// devices and folders alone. Station files are written as JSON text, read, and then built into a
// station, and either of the last two steps may refuse a value as long as the error names the
// reason.
TEST(ReadWholeFile, ReadsRegularFilesUpToTheLimitOnly) {
    TempDir dir;
    std::ofstream(dir / "f", std::ios::binary) << "hello";
    // Nothing ever writes to this FIFO. A plain blocking open for reading would wait for a writer
    // and hang the test, so the reader has to recognise it without waiting.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        size_t limit;
        ReadStatus status;
    };
    // The file holds 5 bytes, so limit 5 is just enough and limit 4 is one too few. /dev/zero has
    // no end, so it must be refused for its kind and not for its length.
    const Case cases[] = {
        {dir / "f", 5, ReadStatus::Ok},           {dir / "f", 4, ReadStatus::TooLarge},
        {dir / "none", 5, ReadStatus::CannotOpen}, {dir / "fifo", 5, ReadStatus::NotRegular},
        {dir.Path(), 5, ReadStatus::NotRegular},   {"/dev/zero", 1 << 20, ReadStatus::NotRegular},
    };
    for (const Case& c : cases) {
        // The old text shows that a failed read clears the output instead of leaving earlier
        // content that a caller could take for the file's.
        std::string out = "stale";
        EXPECT_EQ(j45x::platform::ReadWholeFile(c.path, c.limit, out).status, c.status) << c.path;
        EXPECT_EQ(out, c.status == ReadStatus::Ok ? "hello" : "") << c.path;
    }
    // Files of the kernel report size 0 and are read to their end.
    std::string status;
    EXPECT_TRUE(j45x::platform::ReadWholeFile("/proc/self/status", 1 << 20, status).Ok());
    EXPECT_NE(status.find("Pid:"), std::string::npos);
    std::string big(200000, 'x');
    std::ofstream(dir / "big", std::ios::binary) << big;
    // SIZE_MAX is the limit at which adding one would wrap to 0. The string still holds the text
    // of the previous read, which the new content must replace and not extend.
    EXPECT_TRUE(j45x::platform::ReadWholeFile(dir / "big", SIZE_MAX, status).Ok());
    EXPECT_EQ(status, big);
    std::string out;
    // The result of the failed read carries enough for DescribeRead to name the kind of file in
    // its message.
    auto r = j45x::platform::ReadWholeFile(dir / "fifo", 5, out);
    EXPECT_NE(j45x::platform::DescribeRead(dir / "fifo", r, 5).find("a FIFO"), std::string::npos);
}

TEST(WriteFileAtomically, RemovesTheTemporariesOfAnInterruptedWriteAndRefusesDevices) {
    TempDir dir;
    // A leftover is recognised by the target's name inside its own: writing out.bin removes
    // .out.bin.Ab12Cd, but .other.bin.Ab12Cd may belong to a write still under way for another
    // file and must stay.
    std::ofstream(dir / ".out.bin.Ab12Cd") << "left by a killed writer";
    std::ofstream(dir / ".other.bin.Ab12Cd") << "another file's";
    ASSERT_TRUE(j45x::platform::WriteFileAtomically(dir / "out.bin", "new"));
    EXPECT_FALSE(fs::exists(dir / ".out.bin.Ab12Cd"));
    EXPECT_TRUE(fs::exists(dir / ".other.bin.Ab12Cd"));
    EXPECT_EQ(j45x::test::ReadFileBytes(dir / "out.bin"), "new");

    // A device of the test's own behind the link: a regression can only
    // replace that node, never the machine's /dev/null.
    ASSERT_TRUE(j45x::test::MakeOwnDevice(dir / "device"));
    // The target is reached through a link, so both ends are checked: the refused write must leave
    // the link a link and the node a device.
    fs::create_symlink(dir / "device", dir / "null");
    EXPECT_FALSE(j45x::platform::WriteFileAtomically(dir / "null", "x"));
    EXPECT_TRUE(fs::is_symlink(dir / "null"));
    EXPECT_TRUE(fs::is_character_file(dir / "device"));
    EXPECT_FALSE(j45x::platform::WriteFileAtomically(dir.Path(), "x"));
}

// Station-file text that must be refused, with a word of the reason.
TEST(StationFileBounds, RefusesWhatWouldHangOrMislead) {
    TempDir dir;
    // FLASH is a placeholder inside the flash object. Each case replaces it with further fields,
    // which start with their own comma, or with nothing, and top ends in a comma, so the text
    // stays well-formed JSON and only the value under test can be the reason for refusal.
    const std::string fn = R"("functions": [{ "bus": 2, "device": 0, "function": 0, "vendor_id": "0x1F45",
        "device_id": "0x4512", "controller": { "flash": { "part": 2 FLASH } } }])";
    struct Case {
        const char* name;
        std::string top;    // before "functions"
        std::string flash;  // more fields of the flash
        const char* why;
    };
    // Several values would pass a mere type check. 4000000000 still fits an unsigned 32-bit
    // number, so a bound has to refuse it, and "010" could mean 10 or, read as octal, 8.
    const Case cases[] = {
        {"huge time scale", R"("time_scale": 1e300,)", "", "time_scale"},
        {"tiny time scale", R"("time_scale": 1e-300,)", "", "time_scale"},
        {"negative time scale", R"("time_scale": -1,)", "", "time_scale"},
        {"huge erase time", "", R"(, "chip_erase_us": 4000000000)", "chip_erase_us"},
        {"huge access time", R"("access_time_us": "0xFFFFFFFF",)", "", "access_time_us"},
        {"octal-looking number", R"("ecam_base": "010",)", "", "leading 0"},
        {"duplicate key", R"("time_scale": 5, "time_scale": 6,)", "", "given twice"},
        {"NUL in a text", R"("statistics_file": "a\u0000b",)", "", "NUL"},
        {"state name with a folder", R"("state_folder": "s",)", R"(, "state_name": "../escape.bin")", "state_name"},
        {"absolute state name", R"("state_folder": "s",)", R"(, "state_name": "/tmp/escape.bin")", "state_name"},
        {"state name of a register file", R"("state_folder": "s",)", R"(, "state_name": "registers-02-00-0.bin")",
         "state_name"},
    };
    for (const Case& c : cases) {
        std::string text = "{" + c.top + fn + "}";
        text.replace(text.find("FLASH"), 5, c.flash);
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // it is read. Opening it also truncates the previous case's file.
        std::ofstream(dir / "station.json") << text;
        j45x::sim::StationFile file;
        std::string error;
        bool ok = j45x::sim::ReadStationFile(dir / "station.json", file, error);
        // A file that reads well may still be refused when the station is built, so a case counts
        // as accepted only if both steps succeed. The error text comes from whichever step failed.
        if (ok) {
            j45x::VirtualClock clock;
            ok = j45x::sim::BuildStation(file, clock, error) != nullptr;
        }
        EXPECT_FALSE(ok) << c.name;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.name << ": " << error;
    }
    // Being refused is not enough: neither the absolute name nor the one climbing out of the state
    // folder may have created a file on the way.
    EXPECT_FALSE(fs::exists("/tmp/escape.bin"));
    EXPECT_FALSE(fs::exists(dir.path / "escape.bin"));
}

// The counterpart of the refusals, so that the bounds don't reject ordinary input. Numbers may be
// bare or quoted, decimal or hexadecimal: 17682 is 0x4512, and a time scale of 1e6 is accepted
// where 1e300 is not.
TEST(StationFileBounds, DecimalAndHexTextsStillRead) {
    TempDir dir;
    std::ofstream(dir / "station.json") << R"({"time_scale": 1e6, "access_time_us": "10", "ecam_base": "0xE0000000",
        "functions": [{ "bus": "2", "device": 0, "function": 0, "vendor_id": "0x1F45", "device_id": 17682 }]})";
    j45x::sim::StationFile file;
    std::string error;
    ASSERT_TRUE(j45x::sim::ReadStationFile(dir / "station.json", file, error)) << error;
    j45x::VirtualClock clock;
    EXPECT_NE(j45x::sim::BuildStation(file, clock, error), nullptr) << error;
}

}  // namespace

}  // namespace j45x::test
