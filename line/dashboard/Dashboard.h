// The dashboard: GET pages over the line database, read only. The style
// sheet, the script, the icon and /health are answered at once and never
// touch the database; every other page runs its queries on a query worker
// (QueryWorkers.h) in a read-only transaction under the statement time-out
// and the request's deadline, and answers with a page, a fragment or a CSV
// file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "line/dashboard/HttpServer.h"
#include "line/dashboard/Pages.h"

namespace j45x::line {

struct DashboardOptions {
    std::string conninfo;
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: any free port
    int64_t silentAfter = 600;    // seconds
    int refreshSeconds = 10;      // the line page's live part
    YieldThresholds thresholds;   // of the tiles' colours
    int queryTimeoutMs = 5000;    // each statement; longer ones are cancelled
    int queryWorkers = 4;         // queries running at once
    std::vector<std::string> publicNames;  // host names clients may use besides the listen address
    HttpLimits limits;
    std::function<int64_t()> now; // UTC seconds; empty: the system clock
};

constexpr int kRecordLimit = 500;     // records of one card shown
constexpr int kLatestFailureLimit = 100;

class Dashboard {
public:
    explicit Dashboard(DashboardOptions options);
    ~Dashboard();
    Dashboard(const Dashboard&) = delete;
    Dashboard& operator=(const Dashboard&) = delete;

    // Listens and serves; false with the reason in error.
    bool Bind(std::string& error);
    int Port() const;
    // Waits until Stop (from another thread), then stops serving.
    void Run();
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace j45x::line
