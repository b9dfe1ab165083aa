#include "platform/Host.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace j45x::platform {

std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
    return name;
}

namespace {

std::string UserOf(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return "";
    return found->pw_name;
}

}  // namespace

std::string OperatorName() {
    // Only root's word counts: an ordinary user could set these to anyone.
    if (::getuid() == 0) {
        if (const char* sudo = std::getenv("SUDO_USER"); sudo != nullptr && sudo[0] != '\0') return sudo;
        if (const char* pk = std::getenv("PKEXEC_UID"); pk != nullptr && pk[0] != '\0') {
            char* end = nullptr;
            const unsigned long uid = std::strtoul(pk, &end, 10);
            if (end != pk && *end == '\0') {
                if (std::string name = UserOf(static_cast<uid_t>(uid)); !name.empty()) return name;
            }
        }
    }
    std::string name = UserOf(::getuid());
    return name.empty() ? "unknown" : name;
}

std::string UtcNowIso8601() {
    using namespace std::chrono;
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

}  // namespace j45x::platform
