// The firmware image file as a run reads it: whole-file reads into the 128 KB
// buffer, refusals, the file check, the hexadecimal conversion and the
// configuration table's end.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "base/MessageSink.h"
#include "hw/Utility.h"
#include "image/ImageTable.h"
#include "image/ImageFile.h"

namespace j45x::test {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder, a CUtility built on that folder's path and a zeroed buffer of
// kImageBufferSize bytes. The folder name holds only the process ID, so all tests of one process
// share a path: the constructor clears what an earlier run left, the destructor what this test
// wrote. `dir` must stay declared before `util`, whose initializer reads it.
struct ImageFiles : ::testing::Test {
    ImageFiles() : dir(fs::temp_directory_path() / ("j45x-image-" + std::to_string(::getpid()))), util(dir.string()) {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~ImageFiles() override { fs::remove_all(dir); }
    // The temporary stream closes at the end of its statement, so the bytes are in the file before
    // the path is returned. An existing file of that name is replaced.
    std::string Write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    }
    fs::path dir;
    CUtility util;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kImageBufferSize, 0);
};

// Byte i is (7i + 3) mod 256: 3, 10, 17, and after 255 at i = 36 comes 6. As 7 is odd, all 256
// values occur before the sequence repeats.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

TEST_F(ImageFiles, FileLongerThanTheBufferIsRefusedBeforeAnythingIsRead) {
    std::string path = Write("big.rom", Pattern(kImageBufferSize + 1));
    // 0xA5 and 77 are set beforehand so that a refusal which had already touched the buffer or the
    // size would show.
    std::fill(buffer.begin(), buffer.end(), 0xA5);
    util.dwFWFileSize = 77;
    ScopedLogCapture log;
    EXPECT_EQ(util.bOpenFWBinFile(path, buffer.data(), kImageBufferSize), ERR_INVALID_PARAMETER);
    EXPECT_EQ(buffer, std::vector<uint8_t>(kImageBufferSize, 0xA5));
    EXPECT_EQ(util.dwFWFileSize, 77u);
    ASSERT_EQ(log.Events().size(), 1u);
    EXPECT_NE(log.Events()[0].find("too large, strFWFilePath[" + path + "], size=131073, limit=131072"),
              std::string::npos)
        << log.Events()[0];
}

TEST_F(ImageFiles, FileOfExactlyTheBufferIsReadWholeWithoutTail) {
    std::string bytes = Pattern(kImageBufferSize);
    std::string path = Write("full.rom", bytes);
    ASSERT_EQ(util.bOpenFWBinFile(path, buffer.data(), kImageBufferSize), 0);
    EXPECT_EQ(util.dwFWFileSize, kImageBufferSize);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), bytes);
}

// The reader of the configured-ROM generation and the information report
// takes a base of exactly 128 KB and of exactly the 256-byte table, and
// nothing outside those bounds.
TEST_F(ImageFiles, TableReaderTakesExactly128KilobytesAndExactlyTheTable) {
    struct Case {
        size_t size;
        int32_t rc;
    };
    // Both limits are tested on each side: 131072 passes and 131073 fails, 256 passes and 255
    // fails. Every round overwrites the same base.rom.
    for (const Case c : {Case{kImageBufferSize, 0}, Case{kImageBufferSize + 1, ERR_INVALID_PARAMETER}, Case{256, 0},
                         Case{255, ERR_INVALID_PARAMETER}}) {
        const std::string bytes = Pattern(c.size);
        const std::string path = Write("base.rom", bytes);
        std::vector<uint8_t> out;
        ScopedLogCapture log;
        EXPECT_EQ(ReadImageFile(path, dir.string(), "Test", out), c.rc) << c.size;
        if (c.rc == 0) EXPECT_EQ(std::string(out.begin(), out.end()), bytes) << c.size;
        else EXPECT_TRUE(out.empty());
    }
}

TEST_F(ImageFiles, ShortFileLeavesTheZeroFillingAfterIt) {
    std::string path = Write("small.rom", Pattern(300));
    ASSERT_EQ(util.bOpenFWBinFile(path, buffer.data(), kImageBufferSize), 0);
    EXPECT_EQ(util.dwFWFileSize, 300u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 300), Pattern(300));
    // The zeros come from the fixture, so this fails if the reader puts any other value past byte
    // 299.
    EXPECT_TRUE(std::all_of(buffer.begin() + 300, buffer.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(ImageFiles, MissingFileOrFolderIsNotFound) {
    ScopedLogCapture log;
    std::string missing = (dir / "nope.rom").string();
    EXPECT_EQ(util.bOpenFWBinFile(missing, buffer.data(), kImageBufferSize), ERR_FILE_NOT_FOUND);
    // The expected text stops at "dwError=", leaving the error number open.
    EXPECT_EQ(log.CountEvents("theFile.Open Failed, strFWFilePath[" + missing + "], dwError="), 1u);
    // On Linux a folder can be opened for reading, so a successful open alone does not prove there
    // is a file.
    fs::create_directories(dir / "folder.rom");
    EXPECT_EQ(util.bOpenFWBinFile((dir / "folder.rom").string(), buffer.data(), kImageBufferSize), ERR_FILE_NOT_FOUND);
}

TEST_F(ImageFiles, ReadOnlyFileFailsTheCheckLikeAMissingOne) {
    std::string path = Write("ro.rom", Pattern(256));
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read);
    CollectingMessageSink sink;
    EXPECT_FALSE(util.bCheckFileAccess(true, path, &sink));
    EXPECT_FALSE(util.bCheckFileAccess(true, (dir / "gone.rom").string(), &sink));
    EXPECT_FALSE(util.bCheckFileAccess(false, path, &sink));
    // Three calls refuse but only two messages are expected; the last call passes false as its
    // first argument.
    ASSERT_EQ(sink.m_messages.size(), 2u);
    EXPECT_EQ(sink.m_messages[0], path + " File/Path is not exist");
    // Only the owner's write bit is added, so the pass that follows shows its absence caused the
    // refusal.
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_TRUE(util.bCheckFileAccess(true, path, &sink));
}

TEST(HexText, ReadsDigitsMostSignificantFirst) {
    // Empty text gives 0. Nine digits exceed 32 bits and the leading one drops out: "123456789"
    // becomes 0x23456789.
    struct {
        const char* text;
        uint32_t value;
    } const cases[] = {{"", 0},        {"0", 0},         {"1F45", 0x1F45},         {"ABCDEF", 0xABCDEF},
                       {"FFFFFFFF", 0xFFFFFFFF}, {"123456789", 0x23456789}, {"00A", 0xA}};
    for (const auto& c : cases) EXPECT_EQ(iHexStrToInt(c.text), c.value) << c.text;
}

TEST(ConfigTable, EndsAtTheFirstMarkerWithinTheFirst64Slots) {
    std::vector<uint8_t> image(512, 0xFF);
    // A slot is four bytes, so slot 5 starts at byte 20. Marks are never removed; setting them
    // from high slots to low shows that the lowest one wins.
    auto mark = [&](int slot) {
        const uint8_t m[4] = {0xAA, 0x55, 0xAA, 0x55};
        std::copy(m, m + 4, image.begin() + 4 * slot);
    };
    EXPECT_EQ(FindTableEnd(image.data()), -1);
    mark(64);  // byte 256: past the table, never looked at
    EXPECT_EQ(FindTableEnd(image.data()), -1);
    // Slot 63 covers bytes 252 to 255, the last place where a marker counts.
    mark(63);
    EXPECT_EQ(FindTableEnd(image.data()), 63);
    mark(5);
    EXPECT_EQ(FindTableEnd(image.data()), 5);
    mark(0);
    EXPECT_EQ(FindTableEnd(image.data()), 0);
    EXPECT_EQ(TableSlot(image.data(), 0), kImageTableEnd);
}

}  // namespace
}  // namespace j45x::test
