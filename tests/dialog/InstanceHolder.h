// A minimal holder of an instance file: claims it as the dialog program does
// and then waits for end requests; an idle holder ends with 0 at the first,
// a busy one ignores them. Exit status 255 when a busy instance holds the
// file, 3 when another program holds it, 4 when nobody asked within 30 s.
// The instance probe is one; the dialog test binary is another when started
// as "j45x_dialog_tests --hold-instance FILE busy", so that a dialog in the
// test finds a holder of its own program file.
#pragma once

#include <poll.h>

#include <cstdio>
#include <cstring>

#include "platform/SingleInstance.h"

namespace j45x::test {

inline int HoldInstance(const char* pszPath, bool busy) {
    using namespace j45x::platform;
    BlockStopSignal();
    SingleInstance instance;
    InstanceClaimResult r = instance.Claim(pszPath);
    if (r.claim == InstanceClaim::HolderBusy) return 255;
    if (r.claim != InstanceClaim::Claimed) return 3;
    instance.SetBusy(busy);
    std::printf("claimed\n");
    std::fflush(stdout);
    pollfd p{instance.StopRequestFd(), POLLIN, 0};
    for (;;) {
        if (::poll(&p, 1, 30000) <= 0) return 4;
        instance.TakeStopRequest();
        if (!busy) return 0;
    }
}

// "idle" or "busy" as the holder's state; anything else is no state.
inline bool HolderStateArgument(const char* pszState, bool& busy) {
    busy = std::strcmp(pszState, "busy") == 0;
    return busy || std::strcmp(pszState, "idle") == 0;
}

}  // namespace j45x::test
