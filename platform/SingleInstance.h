// One running instance of the dialog program per user.
//
// The instance file (in the user's runtime folder, or /tmp) is held under an
// exclusive flock by the running instance and holds "PID STATE\n", STATE being
// "idle" or "busy" (a production run in progress). A new instance that finds
// the file held ends the holder only when the holder is the same program file
// and idle: SIGTERM through a pidfd, then it waits for the file to come free.
// A busy holder is left alone; a process of any other program is never
// signalled. The kernel releases the flock when the holder dies.
#pragma once

#include <sys/types.h>

#include <string>

namespace j45x::platform {

enum class InstanceClaim {
    Claimed,         // no other instance ran, or an idle one was ended
    HolderBusy,      // the running instance is in the middle of a run: leave it alone
    OtherProgram,    // the file is held by another program file: not ours to end
    Failed,          // the file could not be used, or the holder did not end in time
};

struct InstanceClaimResult {
    InstanceClaim claim = InstanceClaim::Failed;
    pid_t holderPid = 0;   // the instance found running, when there was one
    bool endedHolder = false;
    std::string strDetail;  // what went wrong, for the error event
};

// The instance file of a program named strProgramName: $XDG_RUNTIME_DIR or,
// without it, /tmp (with the user id in the name).
std::string InstanceFilePath(const std::string& strProgramName);

// Blocks SIGTERM and SIGINT in the calling thread, so every thread started
// afterwards inherits the mask and an end request arrives through
// StopRequestFd. Call first thing in main.
void BlockStopSignal();

// What a pending request asks: SIGTERM (a newer instance, or the system) to
// end, SIGINT (the terminal) to interrupt.
enum class StopRequest { None, End, Interrupt };

class SingleInstance {
public:
    SingleInstance() = default;
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the instance file, ending an idle holder of the same program file.
    // waitMs bounds the wait for an ended holder to let go.
    InstanceClaimResult Claim(const std::string& strPath, int waitMs = 5000);
    bool Held() const { return m_fd >= 0; }

    // Publishes whether a run is in progress; a held instance only.
    void SetBusy(bool busy);

    // Readable when another instance asked this one to end (SIGTERM), or an
    // interrupt came (SIGINT); -1 when they are not blocked (BlockStopSignal
    // was not called).
    int StopRequestFd();
    // Consumes the pending requests; an interrupt among them wins.
    StopRequest TakeStopRequest();

private:
    bool TryLock();
    void WriteState();

    int m_fd = -1;
    int m_signalFd = -1;
    bool m_busy = false;
};

// The program file behind a process ("" when it cannot be read).
std::string ProcessExecutable(pid_t pid);

}  // namespace j45x::platform
