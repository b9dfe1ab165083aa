// The one lock that keeps two programs from driving the same station at once.
//
// A simulated station has one lock per state folder, the real hardware one per
// machine. The lock is an exclusive flock, so the kernel drops it when the
// holding process dies, however it dies; the file's text only names the holder
// for the message of the program that was refused.
#pragma once

#include <string>

namespace j45x::platform {

// An exclusive flock on a lock file, held until Release or destruction and
// released by the kernel when the process dies. The file holds "PROGRAM PID\n"
// of the holder.
class StationLock {
public:
    StationLock() = default;
    ~StationLock();  // releases
    StationLock(const StationLock&) = delete;
    StationLock& operator=(const StationLock&) = delete;

    // True when held. wait: block until free. On false, holder says
    // "PROGRAM (pid N)" (or why the lock file could not be opened).
    bool Acquire(const std::string& lockPath, const std::string& program, bool wait, std::string& holder);
    void Release();
    bool Held() const;

private:
    int m_fd = -1;
};

// The lock file of a simulated station: ".station.lock" inside its state folder.
std::string SimulatedStationLockPath(const std::string& stateFolder);

// The lock file of the real hardware (one per machine): /run/lock/j45x-mp-tool.lock,
// or /tmp/j45x-mp-tool.lock where /run/lock does not exist.
std::string HardwareLockPath();

}  // namespace j45x::platform
