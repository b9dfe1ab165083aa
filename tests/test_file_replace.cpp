// Replacing a file in one step (platform/Paths.h): through symbolic links,
// and with the permissions a station's shared data folder needs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "RecordingSync.h"
#include "TempDir.h"
#include "platform/Paths.h"

namespace fs = std::filesystem;
using j45x::platform::OpenForAppend;
using j45x::platform::WriteFileAtomically;
using j45x::test::ReadFileBytes;
using j45x::test::RecordingSync;
using j45x::test::TempDir;

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

// The program folder holds links into the data folder: a write replaces the
// file the link names and leaves the link in place, also when the file is new.
TEST(FileReplace, WritesThroughALinkAndKeepsIt) {
    TempDir dir;
    fs::create_directory(dir / "program");
    fs::create_directory(dir / "data");
    WriteText(dir / "data/ZELJ45XMPTool.ini", "old");
    fs::create_symlink(dir / "data/ZELJ45XMPTool.ini", dir / "program/ZELJ45XMPTool.ini");
    fs::create_symlink("../data/Result.log", dir / "program/Result.log");  // dangling, relative

    ASSERT_TRUE(WriteFileAtomically(dir / "program/ZELJ45XMPTool.ini", "new"));
    ASSERT_TRUE(WriteFileAtomically(dir / "program/Result.log", "PASS"));

    EXPECT_TRUE(fs::is_symlink(dir / "program/ZELJ45XMPTool.ini"));
    EXPECT_TRUE(fs::is_symlink(dir / "program/Result.log"));
    EXPECT_EQ(ReadFileBytes(dir / "data/ZELJ45XMPTool.ini"), "new");
    EXPECT_EQ(ReadFileBytes(dir / "data/Result.log"), "PASS");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "program"), fs::directory_iterator()), 2);
}

// A new file is group-writable only in a folder shared through its group; a
// replaced file keeps the permissions it had.
TEST(FileReplace, ModeOfNewAndReplacedFiles) {
    TempDir dir;
    fs::create_directory(dir / "shared");
    ASSERT_EQ(::chmod((dir / "shared").c_str(), 02775), 0);
    fs::create_directory(dir / "plain");
    ASSERT_EQ(::chmod((dir / "plain").c_str(), 0775), 0);
    WriteText(dir / "shared/private.ini", "x");
    ASSERT_EQ(::chmod((dir / "shared/private.ini").c_str(), 0600), 0);

    ASSERT_TRUE(WriteFileAtomically(dir / "shared/Result.log", "FAIL"));
    ASSERT_TRUE(WriteFileAtomically(dir / "plain/Result.log", "FAIL"));
    ASSERT_TRUE(WriteFileAtomically(dir / "shared/private.ini", "y"));

    EXPECT_EQ(ModeOf(dir / "shared/Result.log"), 0664u);
    EXPECT_EQ(ModeOf(dir / "plain/Result.log"), 0644u);
    EXPECT_EQ(ModeOf(dir / "shared/private.ini"), 0600u);
}

// The run record is appended to through the link beside the program, and a
// new record in the shared folder is writable by the group.
TEST(FileReplace, AppendsThroughALinkWithTheSharedMode) {
    TempDir dir;
    fs::create_directory(dir / "data");
    ASSERT_EQ(::chmod((dir / "data").c_str(), 02775), 0);
    fs::create_symlink(dir / "data/runs.jsonl", dir / "runs.jsonl");
    for (const char* line : {"one\n", "two\n"}) {
        int fd = OpenForAppend(dir / "runs.jsonl");
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, line, 4), 4);
        ::close(fd);
    }
    EXPECT_TRUE(fs::is_symlink(dir / "runs.jsonl"));
    EXPECT_EQ(ReadFileBytes(dir / "data/runs.jsonl"), "one\ntwo\n");
    EXPECT_EQ(ModeOf(dir / "data/runs.jsonl"), 0664u);
}

// The new content is on the disk before it replaces the old file; a sync the
// disk refuses fails the write and leaves the old file as it was.
TEST(FileReplace, TheNewContentIsSyncedBeforeItReplacesTheOld) {
    TempDir dir;
    WriteText(dir / "ZELJ45XMPTool.ini", "old");
    RecordingSync sync;
    ASSERT_TRUE(WriteFileAtomically(dir / "ZELJ45XMPTool.ini", "new text", sync));
    EXPECT_EQ(sync.synced, std::vector<off_t>{8});
    sync.answer = false;
    EXPECT_FALSE(WriteFileAtomically(dir / "ZELJ45XMPTool.ini", "newer", sync));
    EXPECT_EQ(ReadFileBytes(dir / "ZELJ45XMPTool.ini"), "new text");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1) << "no temporary left";
}
