#include "line/dashboard/Dashboard.h"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <pqxx/pqxx>

#include "line/dashboard/Pages.h"
#include "line/dashboard/QueryWorkers.h"
#include "platform/Uuid.h"

namespace j45x::line {

namespace {

using Answer = HttpAnswer;

Answer Html(std::string body) { return {200, std::move(body), "text/html; charset=utf-8", {}}; }

// The statement time-out's SQLSTATE (query_canceled).
constexpr const char* kQueryCanceled = "57014";

// Thrown for a bad parameter from inside a page function and turned into a 400 page by
// WithDatabase. It does not derive from std::exception, so the general handler there would not
// catch it.
struct RefusedRequest {
    std::string message;
};

std::string Param(const HttpRequest& req, const char* name) {
    const auto it = req.params.find(name);
    return it == req.params.end() ? std::string() : it->second;
}

// Every answer's headers: what the pages may load, and no caching.
Answer Headed(Answer a) {
    a.headers.emplace_back("Content-Security-Policy",
                           "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                           "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    a.headers.emplace_back("Referrer-Policy", "no-referrer");
    a.headers.emplace_back("Cache-Control", "no-store");
    return a;
}

Answer Message(int status, std::string_view title, std::string_view message) {
    return Headed({status, MessagePage(title, message), "text/html; charset=utf-8", {}});
}

Answer Refusal(int status, const std::string& message) {
    return Message(status, status == 404 ? "Not found" : "Request refused", message);
}

using Page = std::function<Answer(pqxx::transaction_base&, const HttpRequest&)>;

}  // namespace

struct Dashboard::Impl {
    DashboardOptions options;
    QueryWorkers workers;
    std::map<std::string, Page> pages;
    std::unique_ptr<HttpServer> server;
    std::mutex mutex;
    std::condition_variable stopped;
    bool stopping = false;

    explicit Impl(DashboardOptions o)
        : options(std::move(o)),
          workers(QueryWorkersOptions{options.conninfo, options.queryTimeoutMs, 250, options.queryWorkers,
                                      [this] { return Late(); }, [] { return Unreachable(); }}) {}

    int64_t Now() const {
        if (options.now) return options.now();
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    Answer Late() const {
        return Message(503, "Query cancelled",
                       "The line database did not answer within " + std::to_string(options.queryTimeoutMs) +
                           " ms, so the query was cancelled. Choose a shorter period, or try again later.");
    }

    static Answer Unreachable() {
        return Message(503, "Database unreachable", "The line database cannot be reached. Try again later.");
    }

    Period PeriodOf(const HttpRequest& req, const char* byDefault) const {
        PeriodRequest p{Param(req, "period"), Param(req, "from"), Param(req, "to")};
        if (p.kind.empty()) p.kind = byDefault;
        std::string error;
        auto period = ResolvePeriod(p, Now(), error);
        if (!period) throw RefusedRequest{error};
        return *period;
    }

    // Runs a page in a read-only transaction and turns the database's
    // failures into pages that say what happened; a lost connection goes
    // through to the worker, which tries once more on a new one.
    Answer Run(pqxx::connection_base& c, const Page& page, const HttpRequest& req) {
        try {
            pqxx::read_transaction tx(c);
            return page(tx, req);
        } catch (const RefusedRequest& e) {
            return Message(400, "Request refused", e.message);
        } catch (const pqxx::broken_connection&) {
            throw;
        } catch (const pqxx::sql_error& e) {
            if (IsConnectionFailure(e)) throw;
            // Class 22: a value the database would not take (text that is not UTF-8).
            if (e.sqlstate().rfind("22", 0) == 0)
                return Message(400, "Request refused", "The database cannot take the text searched for.");
            if (e.sqlstate() == kQueryCanceled) return Late();
            std::cerr << "j45x-line serve: a query failed: " << e.what() << "\n";
            return Message(500, "Query failed", "The line database refused the query.");
        } catch (const std::exception& e) {
            if (!c.is_open()) throw pqxx::broken_connection(e.what());
            std::cerr << "j45x-line serve: a query failed: " << e.what() << "\n";
            return Message(500, "Query failed", "The line database refused the query.");
        }
    }

    LineData LineOf(pqxx::transaction_base& tx, const HttpRequest& req) {
        LineData d;
        d.period = PeriodOf(req, "today");
        d.now = Now();
        d.silentAfter = options.silentAfter;
        d.refreshSeconds = options.refreshSeconds;
        d.stations = LoadStations(tx);
        d.uploads = LoadUploads(tx);
        d.counts = LoadYield(tx, d.period);
        d.passes = LoadPassYield(tx, d.period);
        d.thresholds = options.thresholds;
        return d;
    }

    static CardFilter FilterOf(const HttpRequest& req) {
        CardFilter f{Param(req, "station"), Param(req, "part"), Param(req, "image")};
        for (const std::string* v : {&f.station, &f.part, &f.image})
            if (v->size() > 200) throw RefusedRequest{"A filter's value is at most 200 bytes."};
        return f;
    }

    YieldData YieldOf(pqxx::transaction_base& tx, const HttpRequest& req) {
        YieldData d;
        d.period = PeriodOf(req, "today");
        d.filter = FilterOf(req);
        d.rows = LoadYield(tx, d.period, d.filter);
        d.passes = LoadPassYield(tx, d.period, d.filter);
        d.choices = LoadFilterChoices(tx, d.period);
        d.thresholds = options.thresholds;
        return d;
    }

    FailuresData FailuresOf(pqxx::transaction_base& tx, const HttpRequest& req) {
        FailuresData d;
        d.period = PeriodOf(req, "today");
        d.filter = FilterOf(req);
        d.counts = LoadFailureCounts(tx, d.period, d.filter);
        d.latest = LoadLatestFailures(tx, d.period, kLatestFailureLimit, d.filter);
        d.choices = LoadFilterChoices(tx, d.period);
        return d;
    }

    CardData CardOf(pqxx::transaction_base& tx, const HttpRequest& req) {
        CardData d;
        const std::string record = Param(req, "record"), serial = Param(req, "serial"), q = Param(req, "q");
        if (!record.empty() || (serial.empty() && platform::IsUuidText(q))) {
            d.query = record.empty() ? q : record;
            if (!platform::IsUuidText(d.query))
                throw RefusedRequest{"A record ID is a UUID (8-4-4-4-12 hexadecimal digits)."};
            d.records = LoadCardByRecord(tx, d.query, kRecordLimit);
        } else {
            d.query = serial.empty() ? q : serial;
            if (!d.query.empty()) d.records = LoadCardBySerial(tx, d.query, kRecordLimit);
        }
        return d;
    }

    // The tables of every page by their names, for the export.
    Answer Export(pqxx::transaction_base& tx, const HttpRequest& req, const std::string& name) {
        std::vector<Table> tables;
        if (name == "stations" || name == "uploads") tables = LineTables(LineOf(tx, req));
        else if (name.rfind("by-", 0) == 0) tables = YieldTables(YieldOf(tx, req));
        else if (name.rfind("pareto-", 0) == 0 || name == "latest-failures") tables = FailuresTables(FailuresOf(tx, req));
        else if (name == "records") tables = CardTables(CardOf(tx, req));
        for (const Table& t : tables) {
            if (t.name == name)
                return Headed({200, TableCsv(t), "text/csv; charset=utf-8",
                               {{"Content-Disposition", "attachment; filename=\"" + name + ".csv\""}}});
        }
        return Message(404, "Not found", "There is no table of that name.");
    }

    // The answers that never touch the database, by path.
    static const Answer* Static(const std::string& path) {
        static const std::map<std::string, Answer> files = {
            {"/dashboard.css", Headed({200, kStyleSheet, "text/css; charset=utf-8", {}})},
            {"/dashboard.js", Headed({200, kRefreshScript, "text/javascript; charset=utf-8", {}})},
            {"/favicon.svg", Headed({200, kIcon, "image/svg+xml", {}})},
            {"/favicon.ico", Headed({200, kIcon, "image/svg+xml", {}})},
            {"/health", Headed({200, "ok\n", "text/plain; charset=utf-8", {}})},
        };
        const auto it = files.find(path);
        return it == files.end() ? nullptr : &it->second;
    }

    bool Handle(const HttpRequest& req, Answer& now, const std::shared_ptr<LaterAnswer>& later) {
        if (const Answer* file = Static(req.path)) {
            now = *file;
            return true;
        }
        Page page;
        const auto it = pages.find(req.path);
        if (it != pages.end()) {
            page = it->second;
        } else if (const std::string name = ExportName(req.path); !name.empty()) {
            page = [this, name](auto& tx, auto& r) { return Export(tx, r, name); };
        } else {
            now = Message(404, "Not found", "There is no such page.");
            return true;
        }
        workers.Submit([this, page, req](pqxx::connection_base& c) { return Run(c, page, req); }, later);
        return false;
    }

    // "/export/NAME.csv" with NAME of letters and dashes: NAME, else empty.
    static std::string ExportName(const std::string& path) {
        const std::string prefix = "/export/", suffix = ".csv";
        if (path.size() <= prefix.size() + suffix.size() || path.rfind(prefix, 0) != 0 ||
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
            return {};
        const std::string name = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
        return name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos ? name : std::string();
    }

    void SetUp() {
        pages["/"] = [this](auto& tx, auto& req) { return Headed(Html(LinePage(LineOf(tx, req)))); };
        pages["/live"] = [this](auto& tx, auto& req) { return Headed(Html(LiveFragment(LineOf(tx, req)))); };
        pages["/yield"] = [this](auto& tx, auto& req) { return Headed(Html(YieldPage(YieldOf(tx, req)))); };
        pages["/failures"] = [this](auto& tx, auto& req) { return Headed(Html(FailuresPage(FailuresOf(tx, req)))); };
        pages["/card"] = [this](auto& tx, auto& req) { return Headed(Html(CardPage(CardOf(tx, req)))); };
        HttpServerOptions http{options.host, options.port, options.publicNames, options.limits};
        server = std::make_unique<HttpServer>(
            http, [this](const HttpRequest& req, Answer& now, const auto& later) { return Handle(req, now, later); },
            Refusal);
    }
};

// SetUp comes after construction because the handlers it registers keep the Impl's address.
Dashboard::Dashboard(DashboardOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) { m_impl->SetUp(); }

Dashboard::~Dashboard() { m_impl->server->Stop(); }

bool Dashboard::Bind(std::string& error) { return m_impl->server->Start(error); }

int Dashboard::Port() const { return m_impl->server->Port(); }

void Dashboard::Run() {
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    m_impl->stopped.wait(lock, [this] { return m_impl->stopping; });
    lock.unlock();
    m_impl->server->Stop();
}

void Dashboard::Stop() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->stopping = true;
    m_impl->stopped.notify_all();
}

}  // namespace j45x::line
