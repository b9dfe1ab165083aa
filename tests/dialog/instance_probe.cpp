// instance_probe INSTANCE_FILE idle|busy
// Claims the instance file like the dialog program does and then waits for an
// end request: idle ends with 0, busy ignores it. Exit status 255 when a busy
// instance holds the file, 3 when another program holds it.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/SingleInstance.h"

int main(int argc, char** argv) {
    using namespace j45x::platform;
    if (argc != 3) return 2;
    BlockStopSignal();
    SingleInstance instance;
    InstanceClaimResult r = instance.Claim(argv[1]);
    if (r.claim == InstanceClaim::HolderBusy) return 255;
    if (r.claim != InstanceClaim::Claimed) return 3;
    bool busy = std::strcmp(argv[2], "busy") == 0;
    instance.SetBusy(busy);
    std::printf("claimed\n");
    std::fflush(stdout);
    pollfd p{instance.StopRequestFd(), POLLIN, 0};
    for (;;) {
        if (::poll(&p, 1, 30000) <= 0) return 4;  // nobody asked within 30 s
        instance.TakeStopRequest();
        if (!busy) return 0;
    }
}
