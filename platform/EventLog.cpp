#include "platform/EventLog.h"

#include <syslog.h>

#include <string>

namespace j45x::platform {

namespace {
// openlog keeps the pointer it is given, so the identity must outlive the log.
std::string g_identity;
}  // namespace

bool OpenSystemLog(const char* pszIdentity) {
    g_identity = pszIdentity;
    openlog(g_identity.c_str(), LOG_PID, LOG_USER);
    return true;
}

void CloseSystemLog() { closelog(); }

bool WriteSystemLog(int iType, const char* pszText) {
    int priority = iType == 1 ? LOG_ERR : LOG_INFO;
    syslog(priority, "%s", pszText);
    return true;
}

}  // namespace j45x::platform
