// loopback: the SATA loopback test of one port of one controller.
// set-mode: one port of every controller into a SATA test mode, as the
// dialog's Set button does.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "CtlCommands.h"
#include "base/ErrorCodes.h"
#include "base/MessageSink.h"
#include "ops/SetMode.h"
#include "platform/Host.h"
#include "run/ControllerRecord.h"
#include "run/RunRecord.h"

namespace j45x::ctl {

namespace {

// A failed port ends j45xctl like a failed controller ends the tool.
constexpr int kExitPortFailed = 255;
// The union of the three generation bits the option takes: 0x10 | 0x20 | 0x40 = 0x70. It bounds
// --gen, and the bit check next to that bound repeats the value as a literal, so the two must
// change together.
constexpr uint8_t kAllGenerations = 0x70;
// Indexed by the pattern number that set-mode's option yields, so the order must stay that of the
// map in AddLoopbackCommands, from HFTP at 0 to LBP at 3.
constexpr const char* kPatternNames[4] = {"HFTP", "MFTP", "LFTP", "LBP"};

// Passes each message on as it comes, without adding a newline. The unnamed namespace keeps it
// apart from the class of the same name in ImageCommands.cpp, which does end its messages with
// one.
class StderrMessageSink final : public IMessageSink {
public:
    void ShowMessage(const std::string& strText) override { std::cerr << strText; }
};

// Expects the positive mask of a completed test. A mask of 0x5 gives "Gen1 Gen3": bit 0 starts the
// text, bit 1 is clear, and bit 2 adds its name after a space. A mask of 0 gives an empty text.
std::string FailedGenerations(int32_t mask) {
    std::string text;
    for (int n = 1; n <= 3; ++n)
        if (mask & (1 << (n - 1))) text += (text.empty() ? "Gen" : " Gen") + std::to_string(n);
    return text;
}

// The test's line in the run record, as a run's loopback-only controller line.
void RecordLoopback(Session& session, uint8_t n, const CardSerials& serials, const std::string& started,
                    const StepRecorder& steps, int32_t rc) {
    ControllerRunRecord record;
    session.DescribeCard(n, serials, record);
    DescribeController(session.Lib(), session.Util().m_aController[n], NoFlashPart(), record);
    record.started = started;
    record.ended = platform::UtcNowIso8601();
    record.mode = RunModeText(0x02);
    record.steps = steps.Steps();
    record.pass = rc == 0;
    // Three kinds of result become one code. 0 is a pass, a negative value is already an error
    // code and is kept, and a positive value is a failure mask, which must not be stored as a
    // code. A mask of 0x2 is therefore recorded as not passed, with ERR_IO.
    record.code = rc == 0 ? ERR_SUCCESS : rc < 0 ? rc : ERR_IO;
    std::string why;
    // A record that cannot be appended only brings a message; the exit status still tells the
    // result of the test.
    if (!AppendRecordLine(session.RunRecordPath(), ToJsonLine(record), session.Protected(), &why))
        std::cerr << "Cannot append to the run record " << session.RunRecordPath() << ": " << why << "\n";
}

int RunLoopback(const CommonOptions& options, const std::string& controllerText, int port, uint8_t ucGenMask,
                bool bExternal, const std::vector<std::string>& serialTexts) {
    int controller = 0;
    ParseControllerChoice(controllerText, false, controller);  // checked by the option
    Session session;
    if (int rc = session.Open(options)) return rc;
    if (int rc = session.RefuseWhenReadOnly("loopback")) return rc;
    if (int rc = session.Scan(0)) return rc;
    // The choice is an index into the scanned table, so this check has to follow the scan that
    // fills the count. With two controllers, 0 and 1 pass and 2 is refused.
    if (controller >= session.Util().m_ucControllerCount) {
        std::cerr << "No controller " << controller << "\n";
        return ExitStatusOf(ERR_INVALID_PARAMETER);
    }
    CardSerials serials;
    // Serials are settled before the port is touched, so one that cannot be resolved ends the
    // command with no test run. The start time is taken after this, and so leaves out the time
    // spent here.
    if (int rc = ResolveSerials(session, serialTexts, {uint8_t(controller)}, serials)) return session.Close(rc);
    const char* mode = bExternal ? "external" : "internal";
    const std::string started = platform::UtcNowIso8601();
    StepRecorder steps(session.Clock());
    session.Ops().SetObserver(&steps);
    // The third state of the result matters below: negative means the test did not complete, 0
    // means it passed, and a positive value is the mask of failed generations. The mode argument
    // is 1 for internal and 0 for external.
    int32_t rc = session.Ops().LoopBackTest(session.Util().m_aController[controller], bExternal ? 0 : 1,
                                            static_cast<uint8_t>(port), ucGenMask);
    // The recorder is a local declared after the session and is destroyed before it, so the
    // pointer is taken back here rather than left dangling.
    session.Ops().SetObserver(nullptr);
    // An uncompleted test gets a closing step with the port and the code, so that the record shows
    // where it ended.
    if (rc < 0) steps.AddStep("loopback port " + std::to_string(port), 0, rc);
    // Recorded ahead of the three branches below, so that a pass, a failed generation and an
    // uncompleted test each leave a line.
    RecordLoopback(session, uint8_t(controller), serials, started, steps, rc);
    if (rc < 0) {
        std::cerr << "Loopback test of controller " << controller << ", port " << port << " not completed: "
                  << (rc == ERR_TIMEOUT ? "the power sequence did not finish (" + std::to_string(rc) + ")"
                                        : session.FailureText(rc))
                  << "\n";
        return ExitStatusOf(rc);
    }
    if (rc == 0) {
        std::printf("Controller %d, port %d, %s loopback: PASS, failure mask 0x0\n", controller, port, mode);
        return session.Close(0);
    }
    std::printf("Controller %d, port %d, %s loopback: FAIL, failure mask 0x%X (%s)\n", controller, port, mode,
                static_cast<unsigned>(rc), FailedGenerations(rc).c_str());
    return kExitPortFailed;
}

int RunSetMode(const CommonOptions& options, int port, int gen, int patternIndex) {
    Session session;
    if (int rc = session.Open(options)) return rc;
    if (int rc = session.RefuseWhenReadOnly("set-mode")) return rc;
    // An empty table is the Set button's own message, not the scan's.
    if (int rc = session.ScanTable(0)) return rc;
    StderrMessageSink messages;
    // The command line counts generations from 1 and this call from 0, so Gen3 is passed as 2. The
    // messages below keep the user's number.
    int32_t rc = SetModeAllControllers(session.Ops(), session.Util(), static_cast<uint8_t>(port), gen - 1,
                                       patternIndex, messages);
    if (rc != 0) {
        std::cerr << "Set mode failed: " << session.FailureText(rc) << "\n";
        return ExitStatusOf(rc);
    }
    std::printf("Port %d of %u controller(s) set to %s at Gen%d\n", port, session.Util().m_ucControllerCount,
                kPatternNames[patternIndex], gen);
    return session.Close(0);
}

}  // namespace

void AddLoopbackCommands(CLI::App& app, const CommonOptions& options, int& exitStatus) {
    // Option storage lives as long as the callbacks that read it.
    struct Args {
        std::string controller = "0";
        int port = 0;
        unsigned genMask = 0;
        bool bAuto = false;
        bool bExternal = false;
        // set-mode has a port and generation of its own, because its generation is a number from 1
        // to 3 while loopback's is a bit mask with 0 as its default.
        int setPort = 0;
        int setGen = 1;
        int pattern = 0;
        std::vector<std::string> serials;
    };
    auto args = std::make_shared<Args>();

    auto* loop = app.add_subcommand("loopback", "SATA loopback test of one port of one controller");
    AddControllerOption(*loop, args->controller, false);
    loop->add_option("-p,--port", args->port, "SATA port, 0 or 1 (default 0)")->check(CLI::Range(0, 1));
    auto* gen = loop->add_option("-g,--gen", args->genMask,
                                 "Generations to test as a mask: 0x10 Gen1, 0x20 Gen2, 0x40 Gen3 (e.g. 0x70); "
                                 "0 (default): automatic scan")
                    ->check(CLI::Range(0u, unsigned(kAllGenerations)))
                    ->check([](const std::string& text) -> std::string {
                        // The range alone would let 0x18 through, as it lies below 0x70; here 0x18
                        // & ~0x70 leaves 0x08 and it is refused. Base 0 reads both hexadecimal and
                        // decimal, so 112 is the same mask as 0x70.
                        unsigned long v = std::strtoul(text.c_str(), nullptr, 0);
                        return (v & ~0x70ul) == 0 ? "" : "only the bits 0x10, 0x20 and 0x40 may be set";
                    });
    loop->add_flag("--auto", args->bAuto, "Automatic scan: Gen1-Gen2, and Gen3 where the controller supports it")
        ->excludes(gen);
    loop->add_flag("--external", args->bExternal, "External loopback through a plug (default: internal)");
    AddSerialOption(*loop, args->serials);
    loop->footer(
        "Prints the failure mask (bit 0 Gen1, bit 1 Gen2, bit 2 Gen3) on standard output.\n"
        "Exit status: 0 pass; 255 a generation failed (the mask is printed); 247 the power sequence\n"
        "did not finish; 246 refused; 252 no controller; other codes in their low 8 bits.");
    loop->callback([&options, &exitStatus, args] {
        // --auto and an omitted --gen both arrive as mask 0. The cast loses nothing, since the
        // option's checks keep the mask at 0x70 or less.
        uint8_t mask = args->bAuto ? 0 : static_cast<uint8_t>(args->genMask);
        exitStatus = RunLoopback(options, args->controller, args->port, mask, args->bExternal, args->serials);
    });

    auto* set = app.add_subcommand("set-mode", "Put one SATA port of every controller into a SATA test mode");
    set->add_option("-p,--port", args->setPort, "SATA port, 0 or 1")->required()->check(CLI::Range(0, 1));
    set->add_option("-g,--gen", args->setGen, "Link generation 1, 2 or 3 (default 1)")->check(CLI::Range(1, 3));
    // The transformer replaces a name by its number, whatever its case, and refuses what is not in
    // the map. RunSetMode relies on that when it indexes the pattern names without a check of its
    // own.
    const std::map<std::string, int> patterns{{"HFTP", 0}, {"MFTP", 1}, {"LFTP", 2}, {"LBP", 3}};
    set->add_option("-t,--pattern", args->pattern, "Test pattern: HFTP (default), MFTP, LFTP or LBP")
        ->transform(CLI::CheckedTransformer(patterns, CLI::ignore_case));
    set->footer(
        "Controllers are set in table order; the first failure stops, leaving the rest as they are.\n"
        "Each port's registers are read back: a mode that did not take fails that controller (253).\n"
        "Exit status: 0 done; 252 no controller; other codes in their low 8 bits.");
    set->callback([&options, &exitStatus, args] {
        exitStatus = RunSetMode(options, args->setPort, args->setGen, args->pattern);
    });
}

}  // namespace j45x::ctl
