/*
 * Formats trace lines and error events and hands them to their receivers. Trace and LogError
 * format the message, then pass it on with the call site's prefix to vTraceMessage or vLogEvent.
 * Traces go to the route chosen by J45X_TRACE, events to the process's CEventLog, and both also to
 * each live ScopedLogCapture. The route, the list of captures and each capture have their own
 * mutex, so worker threads may log at the same time.
 */
#include "base/Log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/EventLog.h"

namespace j45x {

CEventLog* g_pEventLog = nullptr;

namespace {

constexpr char kSourceName[] = "ZELT J45X MP Tool";
constexpr size_t kSourceNameBuffer = 520;

// What the lines of a trace file not yet decided may hold in memory.
constexpr size_t kHeldTraceBytes = 256 * 1024;

// Where trace lines go, from J45X_TRACE: standard error at once; a file
// only once StartTrace has judged it by the write rule, the lines before
// held until then.
class TraceRoute {
public:
    // Unset or empty leaves both m_file and m_path empty, and Send then drops its lines. For
    // stderr m_owned stays false, so the destructor does not close a stream it did not open.
    TraceRoute() {
        const char* target = std::getenv("J45X_TRACE");
        if (target == nullptr || *target == '\0') return;
        if (std::strcmp(target, "stderr") == 0) m_file = stderr;
        else m_path = target;
    }
    ~TraceRoute() {
        if (m_owned) std::fclose(m_file);
    }
    bool NamesFile() const { return !m_path.empty(); }
    // Holds the mutex throughout, so no line from another thread can slip in between the held
    // lines and the new ones.
    std::string Start(const platform::ProtectedFiles& protect) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_path.empty() || m_bDecided) return {};
        // Set before the file is opened: a refused file is not tried again, and a second call
        // returns an empty reason.
        m_bDecided = true;
        std::string why;
        const int fd = platform::OpenForAppendChecked(m_path, protect, why);
        m_file = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
        // fdopen takes over the descriptor only when it succeeds; otherwise it must be closed
        // here.
        if (fd >= 0 && m_file == nullptr) ::close(fd);
        m_owned = m_file != nullptr;
        if (m_file != nullptr) Write(m_held);
        m_held.clear();
        m_held.shrink_to_fit();
        if (m_file != nullptr) return {};
        return "J45X_TRACE: no trace is written to " + m_path + ": " + (why.empty() ? "it cannot be opened" : why);
    }
    void Send(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A line is held whole or dropped. With 262,100 bytes held, a 100-byte line would pass the
        // limit of 262,144 and is dropped, while a 40-byte line still fits.
        if (m_file != nullptr) Write(line);
        else if (NamesFile() && !m_bDecided && m_held.size() + line.size() <= kHeldTraceBytes) m_held += line;
    }

private:
    // The caller holds m_mutex and has checked m_file. Flushing each time gets the text out of the
    // stdio buffer even if the process then ends abruptly.
    void Write(const std::string& text) {
        std::fputs(text.c_str(), m_file);
        std::fflush(m_file);
    }

    std::mutex m_mutex;
    std::FILE* m_file = nullptr;
    bool m_owned = false;
    std::string m_path;     // the file J45X_TRACE names
    bool m_bDecided = false;
    std::string m_held;     // its lines until it is decided
};

// Built on first use, which is when J45X_TRACE is read; later changes to the variable have no
// effect.
TraceRoute& Route() {
    static TraceRoute route;
    return route;
}

// The live captures; guarded because workers trace from their own threads.
std::mutex g_captureMutex;
std::vector<ScopedLogCapture*> g_captures;

template <typename Add>
void ToCaptures(Add add) {
    // Held while add runs, so a capture cannot be destroyed by another thread in the middle of a
    // call. The callback must not trace or log itself, as it would wait for this same mutex.
    std::lock_guard<std::mutex> lock(g_captureMutex);
    for (ScopedLogCapture* c : g_captures) add(*c);
}

}  // namespace

bool TraceNamesFile() { return Route().NamesFile(); }

std::string StartTrace(const platform::ProtectedFiles& protect) { return Route().Start(protect); }

std::string FormatLogLine(const char* pszFormat, va_list args) {
    char buf[kLogLineMax + 1];
    int n = std::vsnprintf(buf, sizeof buf, pszFormat, args);
    // Only a formatting error is negative. For text that is too long n is the full length, say
    // 1500, and buf holds the first 1023 characters.
    if (n < 0) return std::string();
    return std::string(buf);
}

void vTraceMessage(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    std::string line = FormatLogLine(pszFormat, args);
    va_end(args);
    Route().Send(line);
    ToCaptures([&](ScopedLogCapture& c) { c.AddTrace(line); });
}

void vLogEvent(int iType, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    std::string line = FormatLogLine(pszFormat, args);
    va_end(args);
    // Captures get the event even when no event log exists yet or its source could not be opened.
    ToCaptures([&](ScopedLogCapture& c) { c.AddEvent(line); });
    if (g_pEventLog != nullptr) g_pEventLog->bWriteEvent(iType, line.c_str());
}

// The prefix of a trace point's line, followed by its formatted message.
constexpr char kPointFormat[] = "\r\n%s:%d:^%s";

// The finished message is passed on as a %s argument, so percent signs in it are not interpreted
// again. The joined line is cut a second time: the prefix for CInterctl::ScanPciBus:74 takes 28
// characters, which leaves 995 for the message.
void Trace(TracePoint point, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = FormatLogLine(format, args);
    va_end(args);
    vTraceMessage(kPointFormat, point.m_function, point.m_number, message.c_str());
}

void LogError(TracePoint point, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = FormatLogLine(format, args);
    va_end(args);
    vLogEvent(kEventTypeError, kPointFormat, point.m_function, point.m_number, message.c_str());
}

CEventLog::CEventLog() = default;

CEventLog::~CEventLog() {
    if (m_hEventSource) platform::CloseSystemLog();
    delete[] m_pszSourceName;
}

// May be called again: an open log is closed first and the name buffer is reused.
bool CEventLog::bOpenEventSource() {
    if (m_hEventSource) {
        platform::CloseSystemLog();
        m_hEventSource = false;
    }
    if (m_pszSourceName == nullptr) m_pszSourceName = new char[kSourceNameBuffer];
    std::memset(m_pszSourceName, 0, kSourceNameBuffer);
    // Copies at most 518 of the 520 zeroed bytes, so the name is terminated whatever its length.
    std::strncpy(m_pszSourceName, kSourceName, kSourceNameBuffer - 2);
    if (bInstallEventSource(m_pszSourceName)) m_hEventSource = true;
    return m_hEventSource;
}

// There is no registry entry to create here: opening the system log with the
// source name is the whole registration.
bool CEventLog::bInstallEventSource(const char* pszName) {
    if (pszName == nullptr || *pszName == '\0') return false;
    return platform::OpenSystemLog(pszName);
}

bool CEventLog::bWriteEvent(int iType, const char* pszText) {
    if (!m_hEventSource || pszText == nullptr || *pszText == '\0') return false;
    return platform::WriteSystemLog(iType, pszText);
}

CEventLog& EnsureEventLog() {
    // The language runs this initialiser once, even when threads arrive together. The pointer is
    // published after the open attempt; if that failed, the object is still installed and its
    // bWriteEvent returns false.
    static CEventLog* log = [] {
        auto* created = new CEventLog();  // lives for the whole process
        created->bOpenEventSource();
        g_pEventLog = created;
        return created;
    }();
    return *log;
}

ScopedLogCapture::ScopedLogCapture() {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    g_captures.push_back(this);
}

// Unregisters before the members are destroyed, so no thread can add a line to a capture that is
// going away.
ScopedLogCapture::~ScopedLogCapture() {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    std::erase(g_captures, this);
}

// Returns a copy made under the lock, so the caller can walk it while other threads keep adding
// lines.
std::vector<std::string> ScopedLogCapture::Traces() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_traces;
}

std::vector<std::string> ScopedLogCapture::Events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

namespace {
// Counts lines, not occurrences: a line with the piece twice counts once, and an empty piece
// matches every line. The caller holds the capture's mutex.
size_t CountContaining(const std::vector<std::string>& lines, const std::string& piece) {
    size_t n = 0;
    for (const std::string& l : lines) n += l.find(piece) != std::string::npos ? 1 : 0;
    return n;
}
}  // namespace

size_t ScopedLogCapture::CountTraces(const std::string& piece) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountContaining(m_traces, piece);
}

size_t ScopedLogCapture::CountEvents(const std::string& piece) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountContaining(m_events, piece);
}

void ScopedLogCapture::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_traces.clear();
    m_events.clear();
}

// Reached through ToCaptures with g_captureMutex already held. The order is that mutex first, then
// m_mutex; taking them the other way round could deadlock.
void ScopedLogCapture::AddTrace(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_traces.push_back(line);
}

void ScopedLogCapture::AddEvent(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(line);
}

}  // namespace j45x
