// An optional watcher of one operations object's long operations: the
// attempts and the erase, write and verify progress (in bytes) of the
// firmware procedure, and each generation of a loopback test. It only
// watches: the procedure makes the same accesses, traces and codes with or
// without one. The calls come on the thread running the operation and must
// not call the access library.
#pragma once

#include <cstdint>

namespace j45x {

enum class FirmwareStep : uint8_t { Identify, Erase, Write, Verify };

class IOperationObserver {
public:
    virtual ~IOperationObserver() = default;
    // An attempt of the firmware procedure begins (1, 2, 3).
    virtual void OnAttempt(int attempt) = 0;
    // A step begins with this many bytes ahead (Identify: 0).
    virtual void OnStepBegin(FirmwareStep step, uint32_t totalBytes) = 0;
    // Bytes of the step done so far (after each section).
    virtual void OnProgress(FirmwareStep step, uint32_t doneBytes) = 0;
    // The step ended with this code (0 success).
    virtual void OnStepEnd(FirmwareStep step, int32_t rc) = 0;
    // One generation (1-3) of a loopback test of a port (0, 1).
    virtual void OnLoopbackBegin(uint8_t port, int gen) = 0;
    virtual void OnLoopbackEnd(uint8_t port, int gen, bool pass) = 0;
};

}  // namespace j45x
