// Random identifiers for the run record's lines and runs.
#pragma once

#include <string>

namespace j45x::platform {

// A random UUID (RFC 4122 version 4, variant 1) from the system's
// cryptographic random source, as 36 lower-case characters:
// "xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx" with N one of 8, 9, a, b.
std::string NewUuidV4();

}  // namespace j45x::platform
