/*
 * Keeps one instance per user through an flock on an instance file, and lets a newcomer end an
 * idle older one. Claim takes the lock, or reads the holder's pid and state from the same file,
 * compares executables and sends SIGTERM. The holder sees that signal on the descriptor from
 * StopRequestFd and drains it with TakeStopRequest. BlockStopSignal has to come first, since an
 * unblocked signal takes its own action instead of waiting for the descriptor. An open m_fd stands
 * for the claim once Claim has succeeded.
 */
#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace j45x::platform {

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Two program files are the same when they are the same inode.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    // ProcessExecutable returns "" for a process it cannot read, so two unknown programs must not
    // compare as the same one.
    if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

struct HolderState {
    pid_t pid = 0;
    bool busy = false;
};

HolderState ReadHolder(int fd) {
    char buf[64] = {};
    // Reading at offset 0 each time lets Claim poll the state through one descriptor.
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    HolderState st;
    if (n <= 0) return st;
    std::istringstream in(std::string(buf, static_cast<size_t>(n)));
    long pid = 0;
    std::string state;
    in >> pid >> state;
    // Unreadable text leaves pid 0, which Claim refuses to signal. "1234 idle" gives pid 1234, not
    // busy; "1234" alone gives the same pid but busy.
    st.pid = pid > 0 ? static_cast<pid_t>(pid) : 0;
    st.busy = state != "idle";  // anything unclear counts as busy: never end it
    return st;
}

void SleepMs(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    ::nanosleep(&ts, nullptr);
}

}  // namespace

std::string InstanceFilePath(const std::string& strProgramName) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0' && std::filesystem::is_directory(runtime))
        return std::string(runtime) + "/" + strProgramName + ".instance";
    return "/tmp/" + strProgramName + "-" + std::to_string(::getuid()) + ".instance";
}

std::string ProcessExecutable(pid_t pid) {
    std::error_code ec;
    // When the program file was removed after the start, the kernel adds " (deleted)" to this
    // link, so SameFile normally finds no match.
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : target.string();
}

namespace {

// Shared by the mask and the signalfd: a signal missing from the mask would not wait to be read.
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void BlockStopSignal() {
    const sigset_t set = StopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SingleInstance::~SingleInstance() {
    if (m_fd >= 0) ::close(m_fd);  // the flock goes with the descriptor
    if (m_signalFd >= 0) ::close(m_signalFd);
}

bool SingleInstance::TryLock() { return ::flock(m_fd, LOCK_EX | LOCK_NB) == 0; }

void SingleInstance::WriteState() {
    if (m_fd < 0) return;
    // Both states have four letters, so SetBusy overwrites the text in place. The truncation only
    // cuts what a longer pid left: "99 idle\n" over "12345 idle\n" leaves "le\n" behind.
    std::string text = std::to_string(::getpid()) + (m_busy ? " busy\n" : " idle\n");
    // One write of a text whose length never changes while the pid stays:
    // a reader sees the old state or the new one, never an empty file.
    if (::pwrite(m_fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
        (void)!::ftruncate(m_fd, static_cast<off_t>(text.size()));
}

InstanceClaimResult SingleInstance::Claim(const std::string& strPath, int waitMs) {
    InstanceClaimResult result;
    // A second call while held succeeds without looking at strPath.
    if (m_fd >= 0) {
        result.claim = InstanceClaim::Claimed;
        return result;
    }
    // In a shared folder (/tmp) another user could have put a link or a file
    // of their own under this name: neither is followed nor used.
    m_fd = ::open(strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) {
        result.strDetail = strPath + ": " + std::strerror(errno);
        return result;
    }
    struct stat st {};
    // Checked on the open descriptor, so exchanging the name afterwards changes nothing. The claim
    // stays Failed, its default.
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        result.strDetail = strPath + ": not a file of this user";
        ::close(m_fd);
        m_fd = -1;
        return result;
    }
    // Closing the file makes Held() false after a refusal and lets a later Claim start afresh.
    auto giveUp = [&](InstanceClaim claim) {
        ::close(m_fd);
        m_fd = -1;
        result.claim = claim;
        return result;
    };
    if (TryLock()) {
        WriteState();
        result.claim = InstanceClaim::Claimed;
        return result;
    }
    HolderState holder = ReadHolder(m_fd);
    result.holderPid = holder.pid;
    std::string self = ProcessExecutable(::getpid());
    // A second SingleInstance in this process would find its own pid here and, without that test,
    // send SIGTERM to itself.
    if (holder.pid <= 0 || holder.pid == ::getpid() || !SameFile(ProcessExecutable(holder.pid), self))
        return giveUp(InstanceClaim::OtherProgram);
    if (holder.busy) return giveUp(InstanceClaim::HolderBusy);

    int pidfd = PidfdOpen(holder.pid);
    // Checked again through the open pidfd's process: the pid cannot be reused
    // from here on, so the signal reaches the process just verified.
    if (pidfd < 0 || !SameFile(ProcessExecutable(holder.pid), self)) {
        if (pidfd >= 0) ::close(pidfd);
        return giveUp(InstanceClaim::OtherProgram);
    }
    if (PidfdSendSignal(pidfd, SIGTERM) != 0) {
        result.strDetail = std::string("pidfd_send_signal: ") + std::strerror(errno);
        ::close(pidfd);
        return giveUp(InstanceClaim::Failed);
    }
    pollfd p{pidfd, POLLIN, 0};
    int left = waitMs;
    bool ended = false;
    while (left > 0) {
        // A pidfd becomes readable when its process ends. Slices of at most 50 ms let the state be
        // read in between: waitMs 120 waits 50, 50 and 20.
        int r = ::poll(&p, 1, left < 50 ? left : 50);
        if (r > 0) {
            ended = true;
            break;
        }
        // A holder that became busy before it saw the request stays.
        if (ReadHolder(m_fd).busy) break;
        left -= 50;
    }
    ::close(pidfd);
    if (!ended) {
        // Tells a holder that started a run from one that merely took too long.
        if (ReadHolder(m_fd).busy) return giveUp(InstanceClaim::HolderBusy);
        result.strDetail = "the running instance did not end";
        return giveUp(InstanceClaim::Failed);
    }
    // Up to 100 pauses of 10 ms, about a second on top of waitMs.
    for (int i = 0; i < 100 && !TryLock(); ++i) SleepMs(10);
    // Locking again through the same descriptor succeeds at once, so this passes if the loop
    // already got the lock.
    if (!TryLock()) {
        result.strDetail = "the instance file stayed locked";
        return giveUp(InstanceClaim::Failed);
    }
    result.endedHolder = true;
    WriteState();
    result.claim = InstanceClaim::Claimed;
    return result;
}

void SingleInstance::SetBusy(bool busy) {
    // Kept even when no file is held: WriteState then does nothing, and a later Claim publishes
    // the value.
    m_busy = busy;
    WriteState();
}

int SingleInstance::StopRequestFd() {
    if (m_signalFd >= 0) return m_signalFd;
    sigset_t blocked;
    // A null new set only reads the calling thread's mask.
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || !sigismember(&blocked, SIGTERM)) return -1;
    const sigset_t set = StopSignals();
    m_signalFd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    return m_signalFd;
}

StopRequest SingleInstance::TakeStopRequest() {
    // Before StopRequestFd has made the descriptor, a blocked signal just stays pending.
    if (m_signalFd < 0) return StopRequest::None;
    signalfd_siginfo info;
    StopRequest request = StopRequest::None;
    // The descriptor is non-blocking, so the loop ends with a failed read once nothing is pending.
    while (::read(m_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        if (request != StopRequest::Interrupt)
            request = info.ssi_signo == SIGINT ? StopRequest::Interrupt : StopRequest::End;
    return request;
}

}  // namespace j45x::platform
