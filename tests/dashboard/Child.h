// A server program started by a test: its own process group, ended with its
// whole group (SIGTERM, then SIGKILL) when the test is over, also on
// failure; killed by the kernel when the test process dies first.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace j45x::test {

class Child {
public:
    // Starts argv[0] with argv and the extra environment entries; its
    // standard output and error come to Output().
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("fork");
        if (m_pid == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        setpgid(m_pid, m_pid);
        close(fds[1]);
        m_out = fds[0];
    }
    ~Child() {
        Stop();
        close(m_out);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits (at most timeout) for a line of output that matches pattern and
    // returns its first group.
    std::string WaitFor(const std::string& pattern, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const std::regex re(pattern);
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            std::smatch m;
            if (std::regex_search(m_text, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[4096];
                const ssize_t n = read(m_out, buf, sizeof buf);
                if (n <= 0) break;
                m_text.append(buf, size_t(n));
            }
        }
        throw std::runtime_error("no \"" + pattern + "\" from " + std::to_string(m_pid) + ": " + m_text);
    }
    // Everything the program wrote so far.
    const std::string& Output() {
        pollfd p{m_out, POLLIN, 0};
        char buf[4096];
        while (poll(&p, 1, 0) > 0) {
            const ssize_t n = read(m_out, buf, sizeof buf);
            if (n <= 0) break;
            m_text.append(buf, size_t(n));
        }
        return m_text;
    }

    // Ends the whole group; returns the program's exit status (or 128+signal).
    int Stop() {
        if (m_pid <= 0) return m_status;
        kill(-m_pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 50 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (waitpid(m_pid, &status, WNOHANG) == 0) {
            kill(-m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        // What the program left behind in its group (a browser) goes too.
        kill(-m_pid, SIGKILL);
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        m_pid = -1;
        return m_status;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_status = -1;
    std::string m_text;
};

}  // namespace j45x::test
