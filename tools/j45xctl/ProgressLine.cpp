/*
 * Keeps one line of text on standard error current while an item of work runs. Begin closes a line
 * still open and takes the start time, Show rewrites the line from it, and End or the destructor
 * finishes it. m_bOpen says that a newline is still owed, which makes a repeated End harmless.
 */
#include "ProgressLine.h"

#include <unistd.h>

#include <cstdio>

#include "run/TimeRemaining.h"

namespace j45x::ctl {

ProgressLine::ProgressLine(IClock& clock, bool enabled) : m_clock(clock), m_bEnabled(enabled) {}

ProgressLine::~ProgressLine() { End(); }

bool ProgressLine::StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void ProgressLine::Begin(const std::string& label) {
    End();
    m_label = label;
    m_startMs = m_clock.NowMs();
}

void ProgressLine::Show(uint64_t doneBytes, uint64_t totalBytes, std::optional<uint64_t> remainingMs) {
    if (!m_bEnabled) return;
    const std::string text =
        Format(m_label, doneBytes, totalBytes, m_clock.NowMs() - m_startMs, remainingMs);
    // The padding to 60 columns covers what a longer earlier text left behind.
    std::fprintf(stderr, "\r%-60s", text.c_str());
    std::fflush(stderr);
    m_bOpen = true;
}

void ProgressLine::End() {
    if (!m_bOpen) return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    m_bOpen = false;
}

std::string ProgressLine::Format(const std::string& label, uint64_t doneBytes, uint64_t totalBytes,
                                 uint64_t elapsedMs, std::optional<uint64_t> remainingMs) {
    const unsigned percent = totalBytes == 0 ? 0 : unsigned(doneBytes * 100 / totalBytes);
    char rate[32];
    // No time has passed yet, so there is no rate to divide out. Otherwise 51200 bytes in 2000 ms
    // give "25.0 KB/s".
    if (elapsedMs == 0) std::snprintf(rate, sizeof rate, "-- KB/s");
    else std::snprintf(rate, sizeof rate, "%.1f KB/s", double(doneBytes) / 1024.0 / (double(elapsedMs) / 1000.0));
    char left[24];
    FormatRemaining(remainingMs, left);
    char line[160];
    std::snprintf(line, sizeof line, "%s  %3u%%  %s  %s left", label.c_str(), percent, rate, left);
    return line;
}

}  // namespace j45x::ctl
