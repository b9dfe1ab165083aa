#include "line/dashboard/Dashboard.h"

#include <httplib.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <pqxx/pqxx>
#include <vector>

#include "line/dashboard/Pages.h"

namespace j45x::line {

namespace {

// Idle connections, each already set to read only and to the time-out.
class ConnectionPool {
public:
    ConnectionPool(std::string conninfo, int timeoutMs) : m_conninfo(std::move(conninfo)), m_timeoutMs(timeoutMs) {}

    std::unique_ptr<pqxx::connection> Take() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_idle.empty()) {
                auto c = std::move(m_idle.back());
                m_idle.pop_back();
                if (c->is_open()) return c;
            }
        }
        auto c = std::make_unique<pqxx::connection>(m_conninfo);
        c->set_variable("default_transaction_read_only", "on");
        c->set_variable("statement_timeout", std::to_string(m_timeoutMs));
        c->set_variable("application_name", "'j45x-line serve'");
        return c;
    }

    void Give(std::unique_ptr<pqxx::connection> c) {
        if (!c || !c->is_open()) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_idle.push_back(std::move(c));
    }

private:
    std::string m_conninfo;
    int m_timeoutMs;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<pqxx::connection>> m_idle;
};

struct Answer {
    int status = 200;
    std::string body;
    std::string type = "text/html; charset=utf-8";
    std::string fileName;  // for a CSV export
};

Answer Html(std::string body) { return {200, std::move(body), "text/html; charset=utf-8", {}}; }

// The statement time-out's SQLSTATE (query_canceled).
constexpr const char* kQueryCanceled = "57014";

struct RefusedRequest {
    std::string message;
};

std::string Param(const httplib::Request& req, const char* name) {
    return req.has_param(name) ? req.get_param_value(name) : std::string();
}

Answer Message(int status, std::string_view title, std::string_view message) {
    return {status, MessagePage(title, message), "text/html; charset=utf-8", {}};
}

void SetHeaders(httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
                   "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
}

}  // namespace

struct Dashboard::Impl {
    DashboardOptions options;
    ConnectionPool pool;
    httplib::Server server;
    int port = 0;

    explicit Impl(DashboardOptions o) : options(std::move(o)), pool(options.conninfo, options.queryTimeoutMs) {}

    int64_t Now() const {
        if (options.now) return options.now();
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    Period PeriodOf(const httplib::Request& req, const char* byDefault) const {
        PeriodRequest p{Param(req, "period"), Param(req, "from"), Param(req, "to")};
        if (p.kind.empty()) p.kind = byDefault;
        std::string error;
        auto period = ResolvePeriod(p, Now(), error);
        if (!period) throw RefusedRequest{error};
        return *period;
    }

    // Runs body in a read-only transaction and turns the database's failures
    // into pages that say what happened.
    Answer WithDatabase(const std::function<Answer(pqxx::transaction_base&)>& body) {
        std::unique_ptr<pqxx::connection> c;
        try {
            c = pool.Take();
            Answer a;
            {
                pqxx::read_transaction tx(*c);
                a = body(tx);
            }
            pool.Give(std::move(c));
            return a;
        } catch (const RefusedRequest& e) {
            pool.Give(std::move(c));
            return Message(400, "Request refused", e.message);
        } catch (const pqxx::sql_error& e) {
            // Class 22: a value the database would not take (text that is not UTF-8).
            if (e.sqlstate().rfind("22", 0) == 0) {
                pool.Give(std::move(c));
                return Message(400, "Request refused", "The database cannot take the text searched for.");
            }
            if (e.sqlstate() != kQueryCanceled) {
                std::cerr << "j45x-line serve: a query failed: " << e.what() << "\n";
                return Message(500, "Query failed", "The line database refused the query.");
            }
            pool.Give(std::move(c));
            return Message(503, "Query cancelled",
                           "The line database did not answer within " + std::to_string(options.queryTimeoutMs) +
                               " ms, so the query was cancelled. Choose a shorter period, or try again later.");
        } catch (const pqxx::broken_connection& e) {
            std::cerr << "j45x-line serve: the line database cannot be reached: " << e.what() << "\n";
            return Message(503, "Database unreachable", "The line database cannot be reached. Try again later.");
        } catch (const std::exception& e) {
            std::cerr << "j45x-line serve: a query failed: " << e.what() << "\n";
            return Message(500, "Query failed", "The line database refused the query.");
        }
    }

    LineData LineOf(pqxx::transaction_base& tx, const httplib::Request& req) {
        LineData d;
        d.period = PeriodOf(req, "today");
        d.now = Now();
        d.silentAfter = options.silentAfter;
        d.refreshSeconds = options.refreshSeconds;
        d.stations = LoadStations(tx);
        d.uploads = LoadUploads(tx);
        d.counts = LoadYield(tx, d.period);
        return d;
    }

    YieldData YieldOf(pqxx::transaction_base& tx, const httplib::Request& req) {
        YieldData d;
        d.period = PeriodOf(req, "today");
        d.rows = LoadYield(tx, d.period);
        return d;
    }

    FailuresData FailuresOf(pqxx::transaction_base& tx, const httplib::Request& req) {
        FailuresData d;
        d.period = PeriodOf(req, "today");
        d.counts = LoadFailureCounts(tx, d.period);
        d.latest = LoadLatestFailures(tx, d.period, kLatestFailureLimit);
        return d;
    }

    CardData CardOf(pqxx::transaction_base& tx, const httplib::Request& req) {
        CardData d;
        const std::string record = Param(req, "record"), serial = Param(req, "serial"), q = Param(req, "q");
        if (!record.empty() || (serial.empty() && IsRecordId(q))) {
            d.query = record.empty() ? q : record;
            if (!IsRecordId(d.query)) throw RefusedRequest{"A record ID is a UUID (8-4-4-4-12 hexadecimal digits)."};
            d.records = LoadCardByRecord(tx, d.query, kRecordLimit);
        } else {
            d.query = serial.empty() ? q : serial;
            if (!d.query.empty()) d.records = LoadCardBySerial(tx, d.query, kRecordLimit);
        }
        return d;
    }

    // The tables of every page by their names, for the export.
    Answer Export(pqxx::transaction_base& tx, const httplib::Request& req, const std::string& name) {
        std::vector<Table> tables;
        if (name == "stations" || name == "uploads") tables = LineTables(LineOf(tx, req));
        else if (name.rfind("by-", 0) == 0) tables = YieldTables(YieldOf(tx, req));
        else if (name.rfind("pareto-", 0) == 0 || name == "latest-failures") tables = FailuresTables(FailuresOf(tx, req));
        else if (name == "records") tables = CardTables(CardOf(tx, req));
        for (const Table& t : tables) {
            if (t.name == name) return {200, TableCsv(t), "text/csv; charset=utf-8", name + ".csv"};
        }
        return Message(404, "Not found", "There is no table of that name.");
    }

    void Route(const char* pattern, std::function<Answer(pqxx::transaction_base&, const httplib::Request&)> page) {
        server.Get(pattern, [this, page](const httplib::Request& req, httplib::Response& res) {
            const Answer a = WithDatabase([&](pqxx::transaction_base& tx) { return page(tx, req); });
            Send(a, res);
        });
    }

    static void Send(const Answer& a, httplib::Response& res) {
        SetHeaders(res);
        res.status = a.status;
        if (!a.fileName.empty())
            res.set_header("Content-Disposition", "attachment; filename=\"" + a.fileName + "\"");
        res.set_content(a.body, a.type.c_str());
    }

    void SetUp() {
        server.set_payload_max_length(kMaxBody);
        server.set_read_timeout(5, 0);
        server.set_write_timeout(5, 0);
        server.set_keep_alive_max_count(100);
        server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
            if (req.target.size() > kMaxTarget) {
                Send(Message(414, "Request refused", "The request's address is too long."), res);
                return httplib::Server::HandlerResponse::Handled;
            }
            if (req.body.size() > kMaxBody) {
                Send(Message(413, "Request refused", "The request's body is too large."), res);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return;
            const bool tooLarge = res.status == 413 || res.status == 414 || res.status == 431;
            Send(Message(res.status, tooLarge ? "Request refused" : "Not found",
                         tooLarge ? "The request is larger than the dashboard takes." : "There is no such page."),
                 res);
        });
        Route("/", [this](auto& tx, auto& req) { return Html(LinePage(LineOf(tx, req))); });
        Route("/live", [this](auto& tx, auto& req) { return Html(LiveFragment(LineOf(tx, req))); });
        Route("/yield", [this](auto& tx, auto& req) { return Html(YieldPage(YieldOf(tx, req))); });
        Route("/failures", [this](auto& tx, auto& req) { return Html(FailuresPage(FailuresOf(tx, req))); });
        Route("/card", [this](auto& tx, auto& req) { return Html(CardPage(CardOf(tx, req))); });
        Route(R"(/export/([a-z-]+)\.csv)", [this](auto& tx, auto& req) { return Export(tx, req, req.matches[1]); });
        server.Get("/dashboard.css", [](const httplib::Request&, httplib::Response& res) {
            Send({200, kStyleSheet, "text/css; charset=utf-8", {}}, res);
        });
        server.Get("/dashboard.js", [](const httplib::Request&, httplib::Response& res) {
            Send({200, kRefreshScript, "text/javascript; charset=utf-8", {}}, res);
        });
    }
};

Dashboard::Dashboard(DashboardOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) { m_impl->SetUp(); }

Dashboard::~Dashboard() = default;

bool Dashboard::Bind(std::string& error) {
    auto& s = m_impl->server;
    const std::string& host = m_impl->options.host;
    if (m_impl->options.port == 0) {
        m_impl->port = s.bind_to_any_port(host);
        if (m_impl->port > 0) return true;
    } else if (s.bind_to_port(host, m_impl->options.port)) {
        m_impl->port = m_impl->options.port;
        return true;
    }
    error = "cannot listen on " + host + ":" + std::to_string(m_impl->options.port);
    return false;
}

int Dashboard::Port() const { return m_impl->port; }

void Dashboard::Run() { m_impl->server.listen_after_bind(); }

void Dashboard::Stop() { m_impl->server.stop(); }

}  // namespace j45x::line
