// Single instance with real processes: the dialog program replacing an idle
// instance of itself, and the instance probe for a busy holder, a copy under
// another name and an unrelated holder of the instance file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CtlRunner.h"
#include "DialogBench.h"
#include "platform/SingleInstance.h"

extern char** environ;

namespace j45x::test {
namespace {

namespace fs = std::filesystem;

// How long a test waits for a child's event before it gives up: a guard
// against a hang, long enough for a loaded machine, not a speed figure.
constexpr int kHangGuardMs = 60000;

struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Exit status, or -1 while it still runs after timeoutMs.
    int Wait(int timeoutMs) {
        for (int waited = 0; waited <= timeoutMs; waited += 20) {
            int st = 0;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    bool Alive() const { return pid > 0 && ::kill(pid, 0) == 0; }
};

Child Spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& dir) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // The child's output goes to a file of the test's folder, never to a
    // device of the machine.
    const std::string output = dir + "/child-output";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    Child c;
    EXPECT_EQ(posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return c;
}

// Waits until the instance file names the process as its holder.
bool WaitForHolder(const std::string& instanceFile, pid_t pid, int timeoutMs = kHangGuardMs) {
    std::string want = std::to_string(pid) + " ";
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (ReadFileBytes(instanceFile).rfind(want, 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A scratch folder beside the build, so the program can be linked in (a hard
// link is the same program file; a copy is not).
struct ScratchDir {
    fs::path path;
    ScratchDir() {
        std::string pattern = std::string(SCRATCH_ROOT) + "/si-XXXXXX";
        path = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

TEST(SingleInstance, NewDialogEndsAnIdleOneAndCarriesOn) {
    ScratchDir dir;
    fs::create_hard_link(MPTOOL_PATH, dir / "ZELJ45xMPTool");
    fs::copy_file(fs::path(MPTOOL_PATH).parent_path() / "ZELJ45XMPTool.json", dir / "ZELJ45XMPTool.json");
    fs::copy_file(SourcePath("examples/station.json"), dir / "station.json");
    fs::copy_file(SourcePath("examples/example-fw.rom"), dir / "example-fw.rom");
    std::ofstream(dir / "ZELJ45XMPTool.ini", std::ios::binary) << SettingsText();
    fs::create_directories(dir / "run");
    std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (dir / "run")};
    std::string instanceFile = dir / "run/ZELJ45xMPTool.instance";

    Child first = Spawn(dir / "ZELJ45xMPTool", {"--simulate", "station.json"}, env, dir.path.string());
    ASSERT_TRUE(WaitForHolder(instanceFile, first.pid));
    Child second = Spawn(dir / "ZELJ45xMPTool", {"--simulate", "station.json"}, env, dir.path.string());
    EXPECT_EQ(first.Wait(kHangGuardMs), 0);  // the ended idle instance exits with 0
    ASSERT_TRUE(WaitForHolder(instanceFile, second.pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(second.Alive());
    ::kill(second.pid, SIGTERM);  // an end request as a third instance would make it
    EXPECT_EQ(second.Wait(kHangGuardMs), 0);
}

TEST(SingleInstance, BusyHolderCopiesAndOtherProgramsAreLeftAlone) {
    ScratchDir dir;
    fs::create_hard_link(PROBE_PATH, dir / "probe");
    fs::copy_file(PROBE_PATH, dir / "other-name");
    std::string instanceFile = dir / "instance";
    {
        // A busy holder is never ended: the newcomer ends with -1.
        Child busy = Spawn(dir / "probe", {instanceFile, "busy"}, {}, dir.path.string());
        ASSERT_TRUE(WaitForHolder(instanceFile, busy.pid));
        Child newcomer = Spawn(dir / "probe", {instanceFile, "idle"}, {}, dir.path.string());
        EXPECT_EQ(newcomer.Wait(kHangGuardMs), 255);
        EXPECT_TRUE(busy.Alive());
    }
    {
        // A copy of the program under another name is another program file.
        Child idle = Spawn(dir / "probe", {instanceFile, "idle"}, {}, dir.path.string());
        ASSERT_TRUE(WaitForHolder(instanceFile, idle.pid));
        Child copy = Spawn(dir / "other-name", {instanceFile, "idle"}, {}, dir.path.string());
        EXPECT_EQ(copy.Wait(kHangGuardMs), 3);
        EXPECT_TRUE(idle.Alive());
    }
    {
        // An unrelated process holding the file, even one that says idle, is never signalled.
        std::string script = "import fcntl,os,time\nf=open('" + instanceFile +
                             "','w')\nfcntl.flock(f,fcntl.LOCK_EX)\nf.write('%d idle\\n'%os.getpid())\nf.flush()\n"
                             "time.sleep(30)\n";
        Child holder = Spawn("/usr/bin/python3", {"-c", script}, {}, dir.path.string());
        ASSERT_TRUE(WaitForHolder(instanceFile, holder.pid));
        Child probe = Spawn(dir / "probe", {instanceFile, "idle"}, {}, dir.path.string());
        EXPECT_EQ(probe.Wait(kHangGuardMs), 3);
        EXPECT_TRUE(holder.Alive());
    }
}

// Waits until the instance file says its holder is busy.
bool WaitForBusyHolder(const std::string& instanceFile, pid_t pid) {
    const std::string want = std::to_string(pid) + " busy\n";
    for (int waited = 0; waited < kHangGuardMs; waited += 20) {
        if (ReadFileBytes(instanceFile) == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A dialog started while another of the same program file is in the middle
// of a run says so and ends with 255 for the calling script; the running one
// is left alone. (The holder is this test binary in its holder mode.)
TEST(SingleInstance, ADialogStartedDuringARunOfAnotherEndsWith255) {
    ScratchDir dir;
    const std::string instanceFile = dir / "dialog.instance";
    Child busy = Spawn(platform::ProcessExecutable(::getpid()), {"--hold-instance", instanceFile, "busy"}, {},
                       dir.path.string());
    ASSERT_TRUE(WaitForBusyHolder(instanceFile, busy.pid));
    platform::SingleInstance instance;
    DialogBench b;
    b.services.pInstance = &instance;
    b.services.strInstancePath = instanceFile;
    b.Init();
    EXPECT_TRUE(b.dlg->Ended());
    EXPECT_EQ(b.dlg->m_iExitCode, -1) << "exit status 255";
    EXPECT_EQ(b.io.messages, std::vector<std::string>{"Another ZELJ45xMPTool (pid " + std::to_string(busy.pid) +
                                                      ") is in the middle of a run.\r\nIt is left to finish; "
                                                      "this one ends."});
    EXPECT_TRUE(busy.Alive());
    EXPECT_FALSE(instance.Held());
}

// The statuses a script sees from the program itself, for the ends that show
// no message: a driver that does not load, and a station file that is refused.
// In a shared folder another user may have put a link under the instance
// file's name: it is not followed, and the file it names stays as it was.
TEST(SingleInstance, ALinkAtTheInstanceFileIsNotFollowed) {
    TempDir dir;
    const std::string target = dir / "victim.txt";
    std::ofstream(target) << "keep me";
    const std::string path = dir / "dialog.instance";
    fs::create_symlink(target, path);
    platform::SingleInstance instance;
    EXPECT_EQ(instance.Claim(path).claim, platform::InstanceClaim::Failed);
    EXPECT_EQ(ReadFileBytes(target), "keep me");
}

TEST(DialogProgram, SilentEndsGiveTheirExitStatus) {
    ScratchDir dir;
    fs::copy_file(MPTOOL_PATH, dir / "ZELJ45xMPTool");
    fs::copy_file(fs::path(MPTOOL_PATH).parent_path() / "ZELJ45XMPTool.json", dir / "ZELJ45XMPTool.json");
    std::ofstream(dir / "ZELJ45XMPTool.ini", std::ios::binary) << SettingsText();
    std::ifstream in(SourcePath("examples/station.json"));
    nlohmann::json doc = nlohmann::json::parse(in);
    doc["faults"] = {{"load_fails", true}};
    std::ofstream(dir / "fails.json") << doc.dump(2);
    std::ofstream(dir / "broken.json") << "{ not json";
    fs::copy_file(SourcePath("examples/example-fw.rom"), dir / "example-fw.rom");
    fs::create_directories(dir / "run");
    std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (dir / "run")};
    // A driver that does not load fails (255); a refused station file is a
    // refusal of the command line's file, 2, as j45xctl has it.
    for (auto [station, status] : {std::pair{"fails.json", 255}, std::pair{"broken.json", 2}}) {
        Child p = Spawn(dir / "ZELJ45xMPTool", {"--simulate", station}, env, dir.path.string());
        EXPECT_EQ(p.Wait(kHangGuardMs), status) << station;
    }
    // A tool configuration that cannot be read whole is not half used: the
    // program refuses to start (2) before it touches the station.
    std::ofstream(dir / "ZELJ45XMPTool.json") << R"({ "approved_images": ["not a checksum"] })";
    Child p = Spawn(dir / "ZELJ45xMPTool", {"--simulate", "fails.json", "/A", "/L"}, env, dir.path.string());
    EXPECT_EQ(p.Wait(kHangGuardMs), 2);
    EXPECT_EQ(ReadFileBytes(dir / "Result.log"), "FAIL") << "the script is never told PASS";
}

}  // namespace
}  // namespace j45x::test
