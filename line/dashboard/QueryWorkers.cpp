/*
 * Runs submitted query tasks on a fixed set of worker threads and answers each request once,
 * through whichever comes first of the task's result, a failure or the deadline. Submit puts a job
 * in both a queue and a time-ordered deadline list; workers take from the queue while one timer
 * thread walks the list. The two sides meet in the job, whose own mutex decides who answers and
 * whether a socket may still be cut. Destruction uses the same expiry path, then joins the
 * threads.
 */
#include "line/dashboard/QueryWorkers.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace j45x::line {

namespace {

using Clock = std::chrono::steady_clock;

// Connects with libpq's non-blocking calls, giving up at the deadline.
class DeadlineConnect : public pqxx::connectionpolicy {
public:
    DeadlineConnect(const std::string& options, Clock::time_point deadline)
        : pqxx::connectionpolicy(options), m_deadline(deadline) {}

    handle do_startconnect(handle orig) override {
        // A handle that already exists is kept, so only the first call starts a connection.
        if (orig) return orig;
        PGconn* c = PQconnectStart(options().c_str());
        if (!c) throw std::bad_alloc();
        // libpq asks that a fresh connection be treated as if the last poll had said "writing", so
        // the first wait is for POLLOUT.
        PostgresPollingStatusType status = PGRES_POLLING_WRITING;
        while (status != PGRES_POLLING_OK) {
            if (PQstatus(c) == CONNECTION_BAD || status == PGRES_POLLING_FAILED) Fail(c, PQerrorMessage(c));
            const auto now = Clock::now();
            if (now >= m_deadline) Fail(c, "the line database did not answer in time");
            // Rounded up: with 0.4 ms left, poll waits 1 ms instead of spinning on a zero
            // time-out.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - now).count();
            // The socket is asked for again in each round, because libpq may change it while
            // connecting, for instance when it moves to another address.
            pollfd p{PQsocket(c), short(status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
            const int ready = poll(&p, 1, int(left));
            if (ready < 0 && errno != EINTR) Fail(c, "cannot wait for the line database");
            // After a time-out or an interrupted wait the status stays as it was, and the next
            // round checks the deadline again.
            if (ready > 0) status = PQconnectPoll(c);
        }
        return c;
    }

private:
    // The message arrives as a std::string, so libpq's error text is already copied when PQfinish
    // frees the connection that owns it.
    [[noreturn]] static void Fail(PGconn* c, const std::string& why) {
        PQfinish(c);
        throw pqxx::broken_connection(why);
    }

    Clock::time_point m_deadline;
};

class Connection : public pqxx::connection_base {
public:
    Connection(const std::string& conninfo, Clock::time_point deadline)
        : pqxx::connection_base(m_policy), m_options(conninfo), m_policy(m_options, deadline) {
        // Called in the body because the base is given a reference to m_policy before that member
        // is constructed; connecting needs the finished policy.
        init();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        // A lost connection is replaced by the worker, never revived in a query.
        inhibit_reactivation(true);
#pragma GCC diagnostic pop
    }
    // Closes while m_policy still exists, since members are destroyed before the base class.
    ~Connection() { close(); }

private:
    std::string m_options;
    DeadlineConnect m_policy;
};

// Quotes a value for a libpq connection string: it's becomes 'it\'s', and an empty value becomes
// '', which keeps the key=value form readable.
std::string Quoted(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// One request: its task, its answer, and the socket to cut at its deadline
// while a worker runs it.
struct Job {
    QueryWorkers::Task task;
    std::shared_ptr<LaterAnswer> later;
    Clock::time_point deadline;

    std::mutex mutex;
    bool finished = false;
    bool cut = false;  // its connection's socket, at the deadline
    int socket = -1;

    // The first caller to set finished gives the answer; a later one gets false and its answer is
    // dropped.
    bool Finish(HttpAnswer answer) {
        std::lock_guard<std::mutex> lock(mutex);
        if (finished) return false;
        finished = true;
        later->Give(std::move(answer));
        return true;
    }
    // False when the job is over (the deadline came first).
    bool Running(int fd) {
        std::lock_guard<std::mutex> lock(mutex);
        // Publishes the descriptor that Expire may shut down; -1 withdraws it.
        socket = fd;
        return !finished;
    }
    bool Finished() {
        std::lock_guard<std::mutex> lock(mutex);
        return finished;
    }
    bool Cut() {
        std::lock_guard<std::mutex> lock(mutex);
        return cut;
    }
    void Expire(const std::function<HttpAnswer()>& late) {
        std::lock_guard<std::mutex> lock(mutex);
        if (socket >= 0) {
            // shutdown wakes a worker blocked on the socket but leaves the descriptor open, as
            // libpq still owns and closes it.
            shutdown(socket, SHUT_RDWR);
            cut = true;
        }
        socket = -1;
        if (finished) return;
        finished = true;
        later->Give(late());
    }
};

bool IsBroken(const std::exception& e) {
    if (dynamic_cast<const pqxx::broken_connection*>(&e)) return true;
    const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e);
    return sql && IsConnectionFailure(*sql);
}

}  // namespace

bool IsConnectionFailure(const pqxx::sql_error& e) {
    // Matched by prefix: 08006 counts as a lost connection, while 57014, a query cancelled by the
    // statement time-out, does not and so is not retried.
    const std::string& state = e.sqlstate();
    // Class 08 (connection exception) and the server's shut-downs (57P01-57P03).
    return state.rfind("08", 0) == 0 || state.rfind("57P", 0) == 0;
}

std::string SessionConninfo(const std::string& conninfo, int timeoutMs) {
    char* error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &error);
    if (!parsed) {
        const std::string why = error ? error : "cannot read the connection string";
        PQfreemem(error);
        throw pqxx::broken_connection(why);
    }
    std::map<std::string, std::string> values;
    for (PQconninfoOption* o = parsed; o->keyword; ++o)
        if (o->val) values[o->keyword] = o->val;
    PQconninfoFree(parsed);
    std::string session = "-c default_transaction_read_only=on -c statement_timeout=" + std::to_string(timeoutMs) +
                          " -c client_connection_check_interval=1000";
    // The session's settings follow the site's own options, because the server lets the later -c
    // win when a setting is given twice.
    values["options"] = values["options"].empty() ? session : values["options"] + " " + session;
    // emplace leaves an existing key alone, so a name, keep-alive or connect time-out set by the
    // site stays.
    values.emplace("application_name", "j45x-line serve");
    for (const auto& [key, value] : std::map<std::string, std::string>{
             {"keepalives", "1"}, {"keepalives_idle", "5"}, {"keepalives_interval", "2"}, {"keepalives_count", "3"},
             {"connect_timeout", "10"}})
        values.emplace(key, value);
    std::string out;
    for (const auto& [key, value] : values) out += (out.empty() ? "" : " ") + key + "=" + Quoted(value);
    return out;
}

struct QueryWorkers::Impl {
    QueryWorkersOptions options;
    std::string conninfo;

    std::mutex mutex;  // guards the queue, the deadlines and stopping
    std::condition_variable work, timer;
    std::deque<std::shared_ptr<Job>> queue;
    // Weak, so that an answered job is not kept alive until its deadline; a multimap, because two
    // jobs may share one.
    std::multimap<Clock::time_point, std::weak_ptr<Job>> deadlines;
    bool stopping = false;
    std::vector<std::thread> threads;

    // conninfo is built from the options member, not from o, which has been moved from; this
    // relies on options being declared first.
    explicit Impl(QueryWorkersOptions o)
        : options(std::move(o)), conninfo(SessionConninfo(options.conninfo, options.timeoutMs)) {}

    std::shared_ptr<Job> Next() {
        std::unique_lock<std::mutex> lock(mutex);
        work.wait(lock, [this] { return stopping || !queue.empty(); });
        // Stopping wins over a filled queue: jobs still waiting are not run, and the destructor
        // answers them through their deadlines.
        if (stopping) return nullptr;
        auto job = std::move(queue.front());
        queue.pop_front();
        return job;
    }

    void Work() {
        // Kept from job to job, and opened only when a job needs it, within that job's deadline.
        std::unique_ptr<Connection> c;
        while (auto job = Next()) {
            for (int attempt = 0; attempt < 2 && !job->Finished(); ++attempt) {
                try {
                    if (!c) c = std::make_unique<Connection>(conninfo, job->deadline);
                    if (!job->Running(c->sock())) break;
                    HttpAnswer answer = job->task(*c);
                    job->Running(-1);
                    job->Finish(std::move(answer));
                } catch (const std::exception& e) {
                    // The socket is withdrawn before the connection closes, or an expiry could
                    // shut down a descriptor number already reused elsewhere.
                    job->Running(-1);
                    c.reset();
                    // At the deadline the database did not answer in time; before it,
                    // anything but a lost connection, and a second loss, end the request.
                    if (Clock::now() >= job->deadline) job->Expire(options.late);
                    else if (!IsBroken(e) || attempt == 1) job->Finish(options.unreachable());
                    // After a first loss before the deadline the job is still unfinished, so the
                    // loop runs it again on a new connection; otherwise Finished() ends the loop.
                    continue;
                }
                break;
            }
            // A connection cut at a deadline is of no further use.
            if (job->Cut()) c.reset();
        }
    }

    void Time() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            if (deadlines.empty()) {
                timer.wait(lock);
                continue;
            }
            const auto first = deadlines.begin();
            if (first->first > Clock::now()) {
                timer.wait_until(lock, first->first);
                continue;
            }
            std::shared_ptr<Job> job = first->second.lock();
            deadlines.erase(first);
            if (!job) continue;
            // Released so that the late answer is made and given without holding up Submit and the
            // workers.
            lock.unlock();
            job->Expire(options.late);
            lock.lock();
        }
    }
};

QueryWorkers::QueryWorkers(QueryWorkersOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) {
    for (int i = 0; i < m_impl->options.workers; ++i) m_impl->threads.emplace_back([this] { m_impl->Work(); });
    m_impl->threads.emplace_back([this] { m_impl->Time(); });
}

QueryWorkers::~QueryWorkers() {
    std::vector<std::shared_ptr<Job>> open;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        // Set under the mutex, so no thread can test the flag, miss the notification and then
        // sleep on.
        m_impl->stopping = true;
        for (auto& [when, weak] : m_impl->deadlines)
            if (auto job = weak.lock()) open.push_back(job);
    }
    // Running queries are cut, so that every worker ends at once.
    for (auto& job : open) job->Expire(m_impl->options.late);
    m_impl->work.notify_all();
    m_impl->timer.notify_all();
    for (auto& t : m_impl->threads) t.join();
}

void QueryWorkers::Submit(Task task, std::shared_ptr<LaterAnswer> later) {
    auto job = std::make_shared<Job>();
    job->task = std::move(task);
    job->later = std::move(later);
    // Counted from submission, so time spent in the queue uses it up: with the defaults, 5000 +
    // 250 gives 5250 ms.
    job->deadline = Clock::now() + std::chrono::milliseconds(m_impl->options.timeoutMs + m_impl->options.graceMs);
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->queue.push_back(job);
        m_impl->deadlines.emplace(job->deadline, job);
    }
    m_impl->work.notify_one();
    // The new deadline may be the earliest, so the timer wakes to work out its wait again.
    m_impl->timer.notify_one();
}

}  // namespace j45x::line
