// Runs the built j45xctl and collects its standard output and exit status.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace j45x::test {

struct CtlResult {
    int status = -1;
    std::string out;
};

// Arguments are passed through the shell; tests quote what needs it.
// env holds assignments for the program's environment ("J45X_TRACE=/tmp/t").
inline CtlResult RunCtl(const std::string& args, const std::string& env = "") {
    CtlResult r;
    std::string cmd = (env.empty() ? "" : "env " + env + " ") + std::string(J45XCTL_PATH) + " " + args + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::string SourcePath(const std::string& rel) { return std::string(J45X_SOURCE_DIR) + "/" + rel; }

}  // namespace j45x::test
