// Runs the built j45xctl as a script would, and scratch copies of the example
// station, so that no run leaves flash state in the source tree.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "TempDir.h"

namespace j45x::test {

struct CtlResult {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error (messages)
};

inline std::string SourcePath(const std::string& rel) { return std::string(J45X_SOURCE_DIR) + "/" + rel; }

inline std::string FileBytes(const std::filesystem::path& path) { return ReadFileBytes(path); }

// Arguments are passed through the shell; tests quote what needs it. env
// holds assignments for the program's environment ("J45X_TRACE=/tmp/t").
inline CtlResult RunProgram(const std::string& program, const std::string& args, const std::string& env = "") {
    CtlResult r;
    char errName[] = "/tmp/j45x-ctl-err-XXXXXX";
    int errFd = ::mkstemp(errName);
    if (errFd < 0) return r;
    ::close(errFd);
    std::string cmd = (env.empty() ? "" : "env " + env + " ") + program + " " + args + " 2>" + errName;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p != nullptr) {
        std::array<char, 4096> buf;
        size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
        int st = ::pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    r.err = FileBytes(errName);
    ::unlink(errName);
    return r;
}

// The built j45xctl in a program folder of this test process's own (a hard
// link, or a copy where none can be made, with the build's tool
// configuration beside it), removed at the process's end: what a run writes
// beside the program (the run and audit records, Result.log, the image it
// built) never lands in the build's folder, and no two tests share it.
class OwnCtlFolder {
public:
    OwnCtlFolder() {
        namespace fs = std::filesystem;
        char name[] = "/tmp/j45x-ctl-bin-XXXXXX";
        m_dir = ::mkdtemp(name);
        // Readable by the other users some tests run it as, as an installed one is.
        fs::permissions(m_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        m_program = (m_dir / "j45xctl").string();
        const fs::path built(J45XCTL_PATH);
        std::error_code linked;
        fs::create_hard_link(built, m_program, linked);
        if (linked) fs::copy_file(built, m_program);
        std::error_code ec;
        fs::copy_file(built.parent_path() / "ZELJ45XMPTool.json", m_dir / "ZELJ45XMPTool.json", ec);
    }
    ~OwnCtlFolder() {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    OwnCtlFolder(const OwnCtlFolder&) = delete;
    OwnCtlFolder& operator=(const OwnCtlFolder&) = delete;

    const std::filesystem::path& Dir() const { return m_dir; }
    const std::string& Program() const { return m_program; }

private:
    std::filesystem::path m_dir;
    std::string m_program;
};

inline const OwnCtlFolder& CtlFolder() {
    static const OwnCtlFolder folder;
    return folder;
}

// The test's own j45xctl (CtlFolder()).
inline const std::string& CtlPath() { return CtlFolder().Program(); }

inline CtlResult RunCtl(const std::string& args, const std::string& env = "") {
    return RunProgram(CtlPath(), args, env);
}

// The example station and its flash image copied into a scratch folder; the
// station's state folder then lands there too. A time scale above 0 replaces
// the file's, so runs do not wait in real time.
struct ExampleStationCopy {
    std::filesystem::path dir;
    std::string station;
    std::string image;

    explicit ExampleStationCopy(double timeScale = 0) {
        char name[] = "/tmp/j45x-station-XXXXXX";
        dir = ::mkdtemp(name);
        station = (dir / "station.json").string();
        image = (dir / "example-fw.rom").string();
        std::ifstream in(SourcePath("examples/station.json"));
        nlohmann::json doc = nlohmann::json::parse(in);
        if (timeScale > 0) doc["time_scale"] = timeScale;
        std::ofstream(station) << doc.dump(2);
        std::filesystem::copy_file(SourcePath("examples/example-fw.rom"), image);
    }
    ~ExampleStationCopy() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    ExampleStationCopy(const ExampleStationCopy&) = delete;
    ExampleStationCopy& operator=(const ExampleStationCopy&) = delete;

    // "--simulate FILE " for the front of a command line.
    std::string Sim() const { return "--simulate " + station + " "; }

    // Changes the station file: f gets its JSON document and may change it.
    template <typename F>
    void EditStation(F f) const {
        std::ifstream in(station);
        nlohmann::json doc = nlohmann::json::parse(in);
        f(doc);
        std::ofstream(station) << doc.dump(2);
    }
};

}  // namespace j45x::test
