/*
 * Supplies the host name, a UTC time stamp and the operator's login name as plain strings. The
 * operator's name comes from the real uid and three environment variables, which are checked
 * against the password database before they count. Lookups that fail fall back to a plainer answer
 * instead of reporting an error.
 */
#include "platform/Host.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace j45x::platform {

std::string HostName() {
    char name[256] = {};
    // The last byte stays zero, so a name cut to fit is still terminated.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
    return name;
}

std::string UtcNowIso8601() {
    using namespace std::chrono;
    // Seconds and milliseconds come from one reading, so they belong to the same instant.
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
    return text;
}

namespace {

// A uid in decimal, all digits; false for anything else.
bool ParseUid(const char* text, uid_t& out) {
    if (text == nullptr || *text == '\0') return false;
    unsigned long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9' || v > 0xFFFFFFFFul / 10) return false;
        v = v * 10 + unsigned(*p - '0');
    }
    // 4294967295 is refused because, as uid_t, it is -1, which means "no user".
    if (v > 0xFFFFFFFEul) return false;
    out = static_cast<uid_t>(v);
    return true;
}

bool NameOfUid(uid_t uid, std::string& out) {
    std::vector<char> buf(4096);
    passwd pw{};
    passwd* found = nullptr;
    // An entry too large for the buffer counts as not found.
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
    out = found->pw_name;
    return true;
}

bool UidOfName(const char* name, uid_t& out) {
    std::vector<char> buf(4096);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
    out = found->pw_uid;
    return true;
}

}  // namespace

std::string OperatorNameFrom(unsigned realUid, const char* sudoUser, const char* sudoUid, const char* pkexecUid) {
    std::string name;
    if (realUid == 0) {
        uid_t uid = 0;
        if (ParseUid(pkexecUid, uid) && NameOfUid(uid, name)) return name;
        uid_t named = 0;
        // Name and uid must agree: SUDO_UID 1000 with a SUDO_USER whose uid is 1001 falls through
        // to the real uid's name.
        if (sudoUser != nullptr && ParseUid(sudoUid, uid) && UidOfName(sudoUser, named) && named == uid)
            return sudoUser;
    }
    if (NameOfUid(static_cast<uid_t>(realUid), name)) return name;
    return std::to_string(realUid);
}

std::string OperatorName() {
    return OperatorNameFrom(::getuid(), std::getenv("SUDO_USER"), std::getenv("SUDO_UID"), std::getenv("PKEXEC_UID"));
}

}  // namespace j45x::platform
