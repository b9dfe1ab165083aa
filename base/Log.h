// Trace lines and error events.
//
// Every line starts "\r\n%s:%d:^": the class-qualified function name and a
// fixed number of the call site, then the message. A formatted line is at
// most 1023 characters; longer text is cut there.
//
// Code writes them through Trace and LogError with a trace point, never by
// spelling the prefix:
//     Trace({kScan, 74}, " Find J45xController[%d], ...", count, ...);
// writes "\r\nCInterctl::ScanPciBus:74:^ Find J45xController[0], ...".
//
// Numbering rule: each call site has its own number, written as a literal at
// the call. It is unique among the points of its function name and fixed for
// good: never __LINE__ (which moves with every edit, so a trace from the field
// would point nowhere), never changed when code moves, never reused after a
// point is removed. A new point takes the next number above the highest its
// function uses. Where the behaviour fixes a number for a line, that number is
// the point's. Lines written in a loop share their call site's point.
// scripts/check-trace-points holds every file to this rule.
//
// Trace lines are progress points of the operations. They are discarded unless
// the environment variable J45X_TRACE is "stderr" or a file path, or a
// ScopedLogCapture is alive (tests). Nothing in the tool depends on them.
// A trace file is appended to only once the program has judged it by the
// write rule with the files it knows (StartTrace): never one of them, nor
// through a link to one.
//
// Error events go to the event log writer (syslog on this platform).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/WriteRule.h"

namespace j45x {

inline constexpr size_t kLogLineMax = 1023;
inline constexpr int kEventTypeError = 1;

// Formats like vsnprintf into at most kLogLineMax characters.
std::string FormatLogLine(const char* pszFormat, va_list args);

// The first two arguments after the format are the function name and the line
// number that "\r\n%s:%d:^" consumes; the compiler checks them with the rest.
void vTraceMessage(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
void vLogEvent(int iType, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));

// Where a trace line or error event comes from: the class-qualified name of
// the function ("CInterctl::ScanPciBus") and the call site's fixed number.
struct TracePoint {
    const char* m_function;
    int m_number;
};

// The trace line / error event (type 1) "\r\n<function>:<number>:^" followed by
// the message; format is the message's part after the caret, checked with its
// arguments by the compiler.
void Trace(TracePoint point, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogError(TracePoint point, const char* format, ...) __attribute__((format(printf, 2, 3)));

// J45X_TRACE names a file (not "stderr"): the program is to StartTrace it.
bool TraceNamesFile();
// Decides the trace file J45X_TRACE names, once, by the write rule with the
// files no output may replace: accepted, it gets the lines traced so far
// (up to 256 KB of them) and every line after; refused, none, and the
// one-line reason is returned for the program to say. Empty when accepted or
// when there is no file to decide.
std::string StartTrace(const platform::ProtectedFiles& protect);

// The event log writer. One object for the process, reached through g_pEventLog.
class CEventLog {
public:
    CEventLog();
    ~CEventLog();
    CEventLog(const CEventLog&) = delete;
    CEventLog& operator=(const CEventLog&) = delete;

    bool bOpenEventSource();
    bool bInstallEventSource(const char* pszName);
    bool bWriteEvent(int iType, const char* pszText);

    bool m_hEventSource = false;  // the log is open
    char* m_pszSourceName = nullptr;  // 520-byte buffer, "ZELT J45X MP Tool"
};

// Created before anything else runs and never destroyed; null until then.
extern CEventLog* g_pEventLog;

// Opens the program's event source once; safe to call again.
CEventLog& EnsureEventLog();

// Collects every trace line and error event, from any thread, while alive.
class ScopedLogCapture {
public:
    ScopedLogCapture();
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    std::vector<std::string> Traces() const;
    std::vector<std::string> Events() const;
    // Lines whose text contains the given piece.
    size_t CountTraces(const std::string& piece) const;
    size_t CountEvents(const std::string& piece) const;
    void Clear();

    void AddTrace(const std::string& line);
    void AddEvent(const std::string& line);

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_traces;
    std::vector<std::string> m_events;
};

}  // namespace j45x
