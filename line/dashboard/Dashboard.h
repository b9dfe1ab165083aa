// The dashboard's HTTP server: GET pages over the line database, read only.
// Each request takes a connection from a small pool (one per serving
// thread at most), runs its queries in a read-only transaction under the
// statement time-out, and answers with a page, a fragment or a CSV file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace j45x::line {

struct DashboardOptions {
    std::string conninfo;
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: any free port
    int64_t silentAfter = 600;    // seconds
    int refreshSeconds = 10;      // the line page's live part
    int queryTimeoutMs = 5000;    // each statement; longer ones are cancelled
    std::function<int64_t()> now; // UTC seconds; empty: the system clock
};

// Limits on what a client may send.
constexpr size_t kMaxTarget = 2048;   // bytes of the request's path and query
constexpr size_t kMaxBody = 1024;     // the dashboard takes no bodies; a little is tolerated
constexpr int kRecordLimit = 500;     // records of one card shown
constexpr int kLatestFailureLimit = 100;

class Dashboard {
public:
    explicit Dashboard(DashboardOptions options);
    ~Dashboard();
    Dashboard(const Dashboard&) = delete;
    Dashboard& operator=(const Dashboard&) = delete;

    // Binds the listening socket; false with the reason in error.
    bool Bind(std::string& error);
    int Port() const;
    // Serves until Stop (from another thread).
    void Run();
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace j45x::line
