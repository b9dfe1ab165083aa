// The station's identity and wall-clock time, for records a line keeps.
#pragma once

#include <string>

namespace j45x::platform {

// This machine's host name; "unknown" when the system does not say.
std::string HostName();

// The current time in UTC as ISO 8601 with milliseconds: "2026-12-22T05:16:11.042Z".
std::string UtcNowIso8601();

// The login name of the person who started the program. Run through sudo or
// pkexec (the real user is root), the invoking user: SUDO_USER when its uid is
// SUDO_UID, or the name of PKEXEC_UID. Otherwise, and for a process that is
// not root (whose environment anyone may set), the real uid's login name; the
// uid as a number when it has no name.
std::string OperatorName();

// The rule of OperatorName over given facts; an unset variable is null.
std::string OperatorNameFrom(unsigned realUid, const char* sudoUser, const char* sudoUid, const char* pkexecUid);

}  // namespace j45x::platform
