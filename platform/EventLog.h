// The system log behind the tool's error events (syslog on this platform).
#pragma once

namespace j45x::platform {

bool OpenSystemLog(const char* pszIdentity);
void CloseSystemLog();
// iType 1 is an error event.
bool WriteSystemLog(int iType, const char* pszText);

}  // namespace j45x::platform
