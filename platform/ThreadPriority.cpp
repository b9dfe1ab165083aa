#include "platform/ThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace j45x::platform {

// On Linux a nice value belongs to a thread: PRIO_PROCESS with a thread id
// changes that thread only.
bool RaiseCurrentThreadPriority(int niceValue) {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    return ::setpriority(PRIO_PROCESS, tid, niceValue) == 0;
}

}  // namespace j45x::platform
