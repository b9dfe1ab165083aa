// read-flash: save a controller's flash to a file; check / update: the
// firmware procedure of a production run (identification, three attempts,
// verify) on one controller or all, with the image exactly as given.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

#include "CtlCommands.h"
#include "ProgressLine.h"
#include "base/ErrorCodes.h"
#include "image/ImageChecksum.h"
#include "image/ImageTable.h"
#include "image/Release.h"
#include "run/AuditRecord.h"
#include "platform/Files.h"
#include "platform/Host.h"
#include "platform/Paths.h"
#include "platform/WriteRule.h"
#include "run/ControllerRecord.h"
#include "run/LeftOutCards.h"
#include "run/OperatorLines.h"
#include "run/ResultLog.h"
#include "run/RunRecord.h"
#include "run/TimeRemaining.h"
#include "run/WriteGate.h"
#include "spi/FlashPart.h"

namespace j45x::ctl {

namespace {

constexpr uint32_t kReadChunk = 4096;
// ReadOneFlash: the read went through and its message is printed; the file
// could not be written (the command ends with -5's status).
constexpr int32_t kOutputNotWritten = 1;
constexpr char kResultLogHelp[] =
    "Leave the verdict in Result.log beside the program: PASS when every controller passed, else FAIL";

struct FlashArgs {
    std::string strController = "all";
    std::string strImage;
    std::string strOutput;
    uint32_t dwBytes = 0;  // 0: the whole part
    bool bResultLog = false;
    std::vector<std::string> serials;  // --serial SLOT=SERIAL
};

// The controllers a selection names, or an empty list after a message.
std::vector<uint8_t> Chosen(const CUtility& util, const std::string& text) {
    int choice = 0;
    if (!ParseControllerChoice(text, true, choice)) return {};  // the option's check refused it already
    std::vector<uint8_t> out;
    for (uint8_t i = 0; i < util.m_ucControllerCount; ++i)
        if (choice < 0 || choice == i) out.push_back(i);
    if (out.empty()) std::cerr << "No controller " << text << "\n";
    return out;
}

std::string OutputFor(const std::string& base, uint8_t index, bool bAll) {
    if (!bAll) return base;
    std::filesystem::path p(base);
    std::string name = p.stem().string() + "-" + std::to_string(index) + p.extension().string();
    return (p.parent_path() / name).string();
}

int32_t ReadOneFlash(Session& session, uint8_t index, const FlashArgs& args, bool bAll, ProgressLine& progress) {
    const ControllerInfo& rec = session.Util().m_aController[index];
    FlashPartInfo part = IdentifyFlashPart(session.Spi(), rec);
    if (IsNoPart(part)) return ERR_DATA_NOT_MATCH;
    const uint32_t size = FlashPartBytes(part);
    const uint32_t count = args.dwBytes == 0 || args.dwBytes > size ? size : args.dwBytes;
    std::string bytes(count, '\0');
    progress.Begin("read-flash " + std::to_string(index));
    const uint64_t startMs = session.Clock().NowMs();
    for (uint32_t at = 0; at < count; at += kReadChunk) {
        const uint32_t n = count - at < kReadChunk ? count - at : kReadChunk;
        int32_t rc = session.Spi().Read_Memory(rec, at, n, reinterpret_cast<uint8_t*>(bytes.data()) + at);
        if (rc != 0) return rc;
        const uint64_t done = at + n;
        const uint64_t elapsed = session.Clock().NowMs() - startMs;
        progress.Show(done, count, elapsed == 0 ? std::nullopt : std::optional<uint64_t>((count - done) * elapsed / done));
    }
    progress.End();
    const std::string path = OutputFor(args.strOutput, index, bAll);
    std::string why;
    if (!platform::WriteFileChecked(path, bytes, session.Protected(), why, platform::WriteOrigin::kCommandLine)) {
        std::cerr << "Controller " << int(index) << ": the flash was read, but " << path
                  << " could not be written: " << why << "\n";
        return kOutputNotWritten;
    }
    std::printf("%u  %s %s  %u bytes -> %s\n", index, part.szVendor, part.szPart, count, path.c_str());
    return ERR_SUCCESS;
}

// The image a command writes or compares, as the run record names it.
struct ImageFacts {
    std::string name;
    uint32_t size = 0;
    std::string sha256;
    std::string approval;
    ReleaseRef release;  // the signed release whose image this is; none without require_release
};

// The bytes of the erase, write and verify work of a controller.
uint64_t ByteWork(const PhaseWork& work) {
    return work[size_t(WorkPhase::Erase)] + work[size_t(WorkPhase::Write)] + work[size_t(WorkPhase::Verify)];
}

// The backend's reason for a failure of this controller's work: its last
// failure when that is not the one it had before the work began.
std::string FailureSince(IAccessLib& lib, const std::string& before) {
    std::string now = lib.LastFailure();
    return now == before ? std::string() : now;
}

// The controller's code; bRecorded false when its run record line could not
// be appended; why: the backend's reason when the controller failed and the
// backend gave one.
int32_t UpdateOne(Session& session, uint8_t index, const uint8_t* pImage, const ImageFacts& image,
                  uint8_t bUpdate, const CardSerials& serials, WorkRates& rates, ProgressLine& progress,
                  bool& bRecorded, std::string& why) {
    const std::string failureBefore = session.Lib().LastFailure();
    ControllerInfo& rec = session.Util().m_aController[index];
    ControllerRunRecord record;
    session.DescribeCard(index, serials, record);
    record.started = platform::UtcNowIso8601();
    const uint64_t startMs = session.Clock().NowMs();
    FlashPartInfo part = IdentifyFlashPart(session.Spi(), rec);
    int32_t rc = ERR_DATA_NOT_MATCH;
    // The firmware procedure's own steps and attempts, and the progress line.
    StepRecorder steps(session.Clock());
    const PhaseWork work = ControllerWork(bUpdate ? 0x01 : 0x04, image.size, 0, 0);
    WorkTracker tracker(rates, work, startMs);
    steps.Track(&tracker, [&] { progress.Show(ByteWork(work) - ByteWork(tracker.Left()), ByteWork(work), tracker.Remaining()); });
    progress.Begin((bUpdate ? "update " : "check ") + std::to_string(index));
    if (!IsNoPart(part)) {
        std::memcpy(rec.szFlashVendor, part.szVendor, kNameField);
        std::memcpy(rec.szFlashPart, part.szPart, kNameField);
        session.Ops().SetObserver(&steps);
        rc = session.Ops().Update_Firmware_Check(index, rec, part, pImage, image.size, bUpdate);
        session.Ops().SetObserver(nullptr);
    } else {
        steps.AddStep("identify", session.Clock().NowMs() - startMs, rc);
    }
    progress.End();
    if (rc != 0) why = FailureSince(session.Lib(), failureBefore);
    DescribeController(session.Lib(), rec, part, record);
    record.ended = platform::UtcNowIso8601();
    record.imageName = image.name;
    record.imageSize = image.size;
    record.imageSha256 = image.sha256;
    record.imageApproval = image.approval;
    record.identity.release = ReleaseJson(image.release);
    record.mode = RunModeText(bUpdate ? 0x01 : 0x04);
    record.steps = steps.Steps();
    record.attempts = steps.Attempts();
    record.pass = rc == 0;
    record.code = rc;
    std::string recordWhy;
    bRecorded = AppendRecordLine(session.RunRecordPath(), ToJsonLine(record), session.Protected(), &recordWhy);
    if (!bRecorded)
        std::cerr << "Cannot append to the run record " << session.RunRecordPath() << ": " << recordWhy
                  << ": the run fails\n";
    return rc;
}

// why: the backend's reason for a failure, empty when it gave none.
void PrintVerdict(uint8_t index, const ControllerInfo& rec, int32_t rc, const std::string& why) {
    if (rc == 0) std::printf("%u  PASS  %s %s\n", index, rec.szFlashVendor, rec.szFlashPart);
    else if (why.empty()) std::printf("%u  FAIL  %d (%s)\n", index, rc, CodeText(rc).c_str());
    else std::printf("%u  FAIL  %d (%s): %s\n", index, rc, CodeText(rc).c_str(), why.c_str());
}

int RunReadFlash(const CommonOptions& options, const FlashArgs& args) {
    Session session;
    if (int rc = session.Open(options)) return rc;
    // The SPI interface is driven by writing its command register.
    if (int rc = session.RefuseWhenReadOnly("read-flash")) return rc;
    // Every file this run could write is checked before a controller is
    // read; numbered outputs only beside a base name that is, or would be, a
    // regular file (never "/dev/null-0" beside a device).
    const bool bAll = args.strController == "all";
    if (bAll)
        if (int rc = CheckOutputPath(args.strOutput, session.Protected())) return session.Close(rc);
    for (uint8_t i = 0; i < kMaxControllers; ++i)
        if (int rc = CheckOutputPath(OutputFor(args.strOutput, i, bAll), session.Protected())) return session.Close(rc);
    if (int rc = session.Scan(1)) return rc;
    std::vector<uint8_t> chosen = Chosen(session.Util(), args.strController);
    if (chosen.empty()) return ExitStatusOf(ERR_INVALID_PARAMETER);
    int32_t first = ERR_SUCCESS;
    ProgressLine progress(session.Clock(), ProgressLine::StandardErrorIsTerminal());
    for (uint8_t i : chosen) {
        int32_t rc = ReadOneFlash(session, i, args, args.strController == "all", progress);
        if (rc == kOutputNotWritten) rc = ERR_FILE_NOT_FOUND;
        else if (rc != 0) std::cerr << "Controller " << int(i) << ": flash read failed, " << rc << "\n";
        if (first == 0) first = rc;
    }
    return session.Close(ExitStatusOf(first));
}

int RunUpdateOrCheckAll(const CommonOptions& options, const FlashArgs& args, uint8_t bUpdate) {
    if (args.strImage.empty()) {
        std::cerr << "No image file named\n";
        return ExitStatusOf(ERR_FILE_NOT_FOUND);
    }
    Session session;
    if (int rc = session.Open(options)) return rc;
    if (int rc = session.RefuseWhenReadOnly(bUpdate ? "update" : "check")) return rc;
    // The run's buffer: 128 KB of zeros, the file copied from offset 0. The
    // name is the shell's: relative to the current folder, a backslash no separator.
    std::vector<uint8_t> buffer(kImageBufferSize, 0);
    std::error_code ec;
    const std::string path = std::filesystem::absolute(args.strImage, ec).string();
    if (int32_t rc = session.Util().LoadFwBinFile(path, args.strImage, buffer.data(), kImageBufferSize); rc != 0) {
        std::cerr << "Cannot use the image " << args.strImage << ": "
                  << (rc == ERR_INVALID_PARAMETER ? "larger than the 128 KB a run can write" : CodeText(rc))
                  << "\n";
        return ExitStatusOf(rc);
    }
    if (std::string problem = ImageSizeProblem(session.Util().dwFWFileSize); !problem.empty()) {
        std::cerr << "Cannot use the image " << args.strImage << ": " << problem << "\n";
        return ExitStatusOf(ERR_INVALID_PARAMETER);
    }
    ImageFacts image;
    image.size = session.Util().dwFWFileSize;
    image.name = std::filesystem::path(path).filename().string();
    image.sha256 = Sha256Hex(buffer.data(), image.size);
    const std::vector<std::string>& approved = session.Config().approvedImages;
    image.approval = ApprovalText(approved, image.sha256);
    if (bUpdate) {
        // The write gate on the bytes just read; they are what is written.
        const GateRequest gate{session.Config(), platform::ProgramDirectory(), "j45xctl", "update", kNothingWritten};
        GatedImage gated;
        std::string refusal;
        if (!PassImageGate(gate, path, std::vector<uint8_t>(buffer.begin(), buffer.begin() + image.size), gated,
                           refusal)) {
            std::cerr << refusal << "\n";
            return ExitStatusOf(ERR_INVALID_PARAMETER);
        }
        image.release = gated.release;
    }
    if (int rc = session.Scan(1)) return rc;
    std::vector<uint8_t> chosen = Chosen(session.Util(), args.strController);
    if (chosen.empty()) return ExitStatusOf(ERR_INVALID_PARAMETER);
    // A command on every card keeps the run's rule for cards discovery left
    // out of the table: each gets its failed line, and the command fails.
    const bool bAll = args.strController == "all";
    CardSerials serials;
    LeftOutSerials leftOutSerials;
    if (int rc = ResolveSerials(session, args.serials, chosen, serials, bAll ? &leftOutSerials : nullptr))
        return session.Close(rc);
    int32_t first = ERR_SUCCESS;
    bool bAllRecorded = true;
    WorkRates rates;  // measured over the controllers of this command
    ProgressLine progress(session.Clock(), ProgressLine::StandardErrorIsTerminal());
    for (uint8_t i : chosen) {
        bool bRecorded = true;
        std::string why;
        int32_t rc =
            UpdateOne(session, i, buffer.data(), image, bUpdate, serials, rates, progress, bRecorded, why);
        PrintVerdict(i, session.Util().m_aController[i], rc, why);
        if (first == 0) first = rc;
        bAllRecorded = bAllRecorded && bRecorded;
    }
    if (bAll && !session.LeftOut().empty()) {
        for (const LeftOutCard& card : session.LeftOut())
            std::cerr << LeftOutLine(session.Config(), card) << ": the run fails\n";
        const LeftOutOutcome left =
            RecordCardsLeftOut(session.Lib(), session.LeftOut(), session.Config(), session.Identity(),
                               RunModeText(bUpdate ? 0x01 : 0x04), leftOutSerials, session.RunRecordPath(),
                               session.Protected());
        if (!left.bRecorded)
            std::cerr << "Cannot append to the run record " << session.RunRecordPath() << ": " << left.why
                      << ": the run fails\n";
        if (first == 0) first = left.code;
        bAllRecorded = bAllRecorded && left.bRecorded;
    }
    // A run the record does not hold is not a passing run.
    if (first == 0 && !bAllRecorded) first = ERR_IO;
    return session.Close(ExitStatusOf(first));
}

// The value of an option before the option parser has read the line
// ("--simulate FILE" or "--simulate=FILE"); empty when not given.
std::string EarlyOptionValue(int argc, const char* const* argv, const std::string& name) {
    std::string value;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") break;
        if (word == name && i + 1 < argc) value = argv[++i];
        else if (word.rfind(name + "=", 0) == 0) value = word.substr(name.size() + 1);
    }
    return value;
}

// With --result-log the verdict a script reads: "FAIL" from the start (the
// program's first act, WriteResultLogFailFirst), so a run that ends early
// never leaves an earlier "PASS", and "PASS" only when every chosen
// controller passed and the run record holds them all. One whose "PASS"
// cannot be written fails.
int RunUpdateOrCheck(const CommonOptions& options, const FlashArgs& args, uint8_t bUpdate) {
    const std::string dir = platform::ProgramDirectory();
    // The station's files are learned from its station file.
    const platform::ProtectedFiles protect = args.bResultLog ? ProtectedFilesFor(options) : platform::ProtectedFiles{};
    const int status = RunUpdateOrCheckAll(options, args, bUpdate);
    if (args.bResultLog && status == 0 && !bWriteResultLog(dir, ERR_SUCCESS, protect)) {
        std::cerr << ResultLogFailureText(dir) << ": the run fails\n";
        return ExitStatusOf(ERR_IO);
    }
    return status;
}

}  // namespace

int WriteResultLogFailFirst(int argc, const char* const* argv) {
    bool bResultLog = false;
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        bResultLog = bResultLog || std::strcmp(argv[i], "--result-log") == 0;
    if (!bResultLog) return 0;
    CommonOptions options;
    options.strSimulate = EarlyOptionValue(argc, argv, "--simulate");
    options.strConfig = EarlyOptionValue(argc, argv, "--config");
    const std::string dir = platform::ProgramDirectory();
    if (bWriteResultLog(dir, ERR_IO, ProtectedFilesFor(options))) return 0;
    std::cerr << ResultLogFailureText(dir) << "; nothing was done\n";
    return ExitStatusOf(ERR_IO);
}

void AddFlashCommands(CLI::App& app, const CommonOptions& options, int& exitStatus) {
    auto args = std::make_shared<FlashArgs>();  // lives as long as the callbacks

    auto* read = app.add_subcommand("read-flash", "Save the flash of one controller (or each) to a file");
    AddControllerOption(*read, args->strController, true);
    read->add_option("-o,--output", args->strOutput,
                     "File to write; with all, the controller number is added before the extension")
        ->required();
    read->add_option("-n,--bytes", args->dwBytes, "Bytes to read from address 0 (default: the whole part)")
        ->check(NumberGiven());
    read->callback([&options, &exitStatus, args] { exitStatus = RunReadFlash(options, *args); });

    auto* check = app.add_subcommand("check", "Verify that the flash holds the image (three attempts)");
    check->add_option("image", args->strImage, "Firmware image file, at most 128 KB")->required();
    AddControllerOption(*check, args->strController, true);
    check->add_flag("--result-log", args->bResultLog, kResultLogHelp);
    AddSerialOption(*check, args->serials);
    check->callback([&options, &exitStatus, args] { exitStatus = RunUpdateOrCheck(options, *args, 0); });

    auto* update = app.add_subcommand("update",
                                      "Erase, write and verify the image as given (three attempts); builds nothing");
    update->add_option("image", args->strImage, "Firmware image file, at most 128 KB")->required();
    AddControllerOption(*update, args->strController, true);
    update->add_flag("--result-log", args->bResultLog, kResultLogHelp);
    AddSerialOption(*update, args->serials);
    update->callback([&options, &exitStatus, args] { exitStatus = RunUpdateOrCheck(options, *args, 1); });
}

}  // namespace j45x::ctl
