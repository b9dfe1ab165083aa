// Scheduling of the run's threads.
#pragma once

namespace j45x::platform {

// The run thread and the workers run above normal priority so that flash
// timing and the completion poll are not delayed by other programs: a
// negative nice value for the calling thread alone. Never a real-time class,
// which would starve the machine while a worker polls a flash. Where the
// process may not lower its nice value the thread keeps its priority.
inline constexpr int kRunThreadNice = -5;
inline constexpr int kWorkerThreadNice = -10;

// True when the calling thread now runs at the nice value.
bool RaiseCurrentThreadPriority(int niceValue);

}  // namespace j45x::platform
