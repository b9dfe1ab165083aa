// Random identifiers for the run record's lines and runs, and their text form.
#pragma once

#include <string>

namespace j45x::platform {

// A random UUID (RFC 4122 version 4, variant 1) from the system's
// cryptographic random source, as 36 lower-case characters:
// "xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx" with N one of 8, 9, a, b.
std::string NewUuidV4();

// The text form of any UUID: 8-4-4-4-12 hexadecimal digits of either case.
bool IsUuidText(const std::string& strText);

}  // namespace j45x::platform
