// The station's identity and wall-clock time, for records a line keeps.
#pragma once

#include <string>

namespace j45x::platform {

// This machine's host name; "unknown" when the system does not say.
std::string HostName();

// The login name of the person who started the program: under sudo or pkexec
// the invoking user, not root; "unknown" when the system does not say.
std::string OperatorName();

// The current time in UTC as ISO 8601 with milliseconds: "2026-12-22T05:16:11.042Z".
std::string UtcNowIso8601();

}  // namespace j45x::platform
