// The worker's stop: the one exception the core lets travel through an
// operation. A worker's access library and clock throw it once the worker
// has been told to stop (run/Stop.h); operations that turn faults into codes
// let it pass, and the worker catches it at its top, never further out.
#pragma once

namespace j45x {

struct WorkerStopped {};

}  // namespace j45x
