// The few threads that run the dashboard's queries, each with a connection
// of its own. Every request has a deadline (the query time-out and a little
// more, from its arrival): when it passes, the request is answered that the
// database did not answer, and the worker's connection is cut so that the
// worker is free again, even when the database is frozen or cut off (the
// server's own statement time-out ends the query of a server that still
// runs). A connection that fails is replaced and the request tried once more.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <pqxx/pqxx>
#include <string>

#include "line/dashboard/HttpServer.h"

namespace j45x::line {

struct QueryWorkersOptions {
    std::string conninfo;
    int timeoutMs = 5000;  // the server's statement time-out
    int graceMs = 250;     // the deadline's margin over it, so that a running server's own cancel comes first
    int workers = 4;
    // The answers when the deadline passed, and when the database could not
    // be reached twice.
    std::function<HttpAnswer()> late, unreachable;
};

// A failure of the connection, not of the query: the request is tried again
// on a new connection. Tasks let these through (or rethrow them).
bool IsConnectionFailure(const pqxx::sql_error& e);

// The libpq connection string of a worker's session: the site's own, with
// the session made read only under the statement time-out, and TCP
// keep-alives that notice a cut network and a connect time-out (for a
// blocking connect; the workers' own deadline is shorter).
std::string SessionConninfo(const std::string& conninfo, int timeoutMs);

class QueryWorkers {
public:
    using Task = std::function<HttpAnswer(pqxx::connection_base&)>;

    explicit QueryWorkers(QueryWorkersOptions options);
    ~QueryWorkers();
    QueryWorkers(const QueryWorkers&) = delete;
    QueryWorkers& operator=(const QueryWorkers&) = delete;

    // Runs task on the next free worker; later gets its answer, or the late
    // one at the deadline, whichever comes first.
    void Submit(Task task, std::shared_ptr<LaterAnswer> later);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace j45x::line
