/*
 * Runs a libmicrohttpd daemon whose single epoll thread reads requests, checks them and sends the
 * answers. Each request passes through Access several times: the first call checks the headers,
 * later ones count the body, and the last asks the handler, then queues the answer or suspends the
 * connection until Pending::Give resumes it. Completed drops the request's state and restarts the
 * connection's header clock, which a second thread, Sweep, watches. Impl's mutex guards what these
 * threads share with Stop, which has to answer every pending request before it stops the daemon.
 */
#include "line/dashboard/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace j45x::line {

namespace {

using Clock = std::chrono::steady_clock;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 0x7F become where char is signed.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool IsV4(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool IsV6(const std::string& text) {
    in6_addr a{};
    return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool IsLoopback(const std::string& host) {
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
    in6_addr b{};
    return inet_pton(AF_INET6, host.c_str(), &b) == 1 && IN6_IS_ADDR_LOOPBACK(&b);
}

bool IsWildcard(const std::string& host) { return host == "0.0.0.0" || host == "::"; }

// One TCP connection: when it began waiting for a request's headers (from
// its start, or since its last answer), for the header time-out.
struct Connection {
    int fd = -1;
    bool waiting = true;
    // Set once Sweep has shut the socket down, so that later passes skip the entry until the close
    // notification removes it.
    bool cut = false;
    Clock::time_point since = Clock::now();
    // Written by the URI callback and read by Check, both on the server's thread, so it needs no
    // lock.
    size_t targetSize = 0;  // of the request being read
};

}  // namespace

// Splits the header into name and port, then compares the name without regard to case.
// "[::1]:8080" gives "::1" and "8080"; "example:8080" gives "example" and "8080". A header without
// a port is accepted for any server port, but a colon with nothing after it is refused.
bool HostAllowed(const std::string& hostHeader, const std::string& listenHost, int port,
                 const std::vector<std::string>& publicNames) {
    std::string name, portText;
    if (!hostHeader.empty() && hostHeader.front() == '[') {
        const size_t close = hostHeader.find(']');
        if (close == std::string::npos) return false;
        name = hostHeader.substr(1, close - 1);
        if (!IsV6(name)) return false;
        const std::string rest = hostHeader.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        if (!rest.empty()) portText = rest.substr(1);
        if (!rest.empty() && portText.empty()) return false;
    } else {
        const size_t colon = hostHeader.find(':');
        // An IPv6 address must come in brackets: in a bare "::1" the address could not be told
        // from a port.
        if (colon != std::string::npos && hostHeader.find(':', colon + 1) != std::string::npos) return false;
        name = hostHeader.substr(0, colon);
        if (colon != std::string::npos) {
            portText = hostHeader.substr(colon + 1);
            if (portText.empty()) return false;
        }
    }
    if (name.empty()) return false;
    if (!portText.empty()) {
        // Digits only and at most five of them keep std::stoi from throwing; the largest value,
        // 99999, fits an int.
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return false;
        if (std::stoi(portText) != port) return false;
    }
    name = Lower(name);
    if (name == Lower(listenHost)) return true;
    if (name == "localhost" && IsLoopback(listenHost)) return true;
    if (IsWildcard(listenHost) && (IsV4(name) || IsV6(name))) return true;
    for (const std::string& n : publicNames)
        if (name == Lower(n)) return true;
    return false;
}


namespace {

// An answer a handler gives later: the connection is suspended until then.
class Pending : public LaterAnswer {
public:
    explicit Pending(MHD_Connection* c) : m_connection(c) {}

    // Resumes the connection only if TakeOrSuspend has already suspended it; an earlier answer is
    // just stored and found there. After a resume the library calls Access again, which takes the
    // answer. m_given stays set once the answer is taken, so a late second call does nothing.
    void Give(HttpAnswer answer) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_given) return;
        m_given = true;
        m_answer = std::move(answer);
        if (m_suspended) {
            m_suspended = false;
            MHD_resume_connection(m_connection);
        }
    }

    // On the server's thread: the answer when there is one; otherwise the
    // connection is suspended until Give.
    std::optional<HttpAnswer> TakeOrSuspend() {
        // The look at m_answer and the suspension happen under one lock. If Give could run between
        // them, it would see no suspended connection to resume, and the client would wait forever.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_answer) {
            std::optional<HttpAnswer> out = std::move(m_answer);
            // A moved-from optional still holds a value, so it is emptied explicitly.
            m_answer.reset();
            return out;
        }
        MHD_suspend_connection(m_connection);
        m_suspended = true;
        return std::nullopt;
    }

private:
    // Give touches this only while the connection is suspended, and the library keeps a suspended
    // connection alive. A handler may thus hold the Pending longer than the request lasts.
    MHD_Connection* m_connection;
    std::mutex m_mutex;
    std::optional<HttpAnswer> m_answer;
    bool m_given = false;
    bool m_suspended = false;
};

// One request: checked once its headers are in, its body counted.
struct Request {
    size_t body = 0;
    bool tooLarge = false;
    // Null until the handler has been asked; afterwards it tells Access that this call follows a
    // resume.
    std::shared_ptr<Pending> pending;
};

}  // namespace

struct HttpServer::Impl {
    HttpServerOptions options;
    HttpHandler handler;
    RefusalPage refusal;
    MHD_Daemon* daemon = nullptr;
    int listenFd = -1;
    // The port actually bound, which differs from options.port when that is 0. Host headers are
    // compared with this one.
    int port = 0;

    std::mutex mutex;  // guards everything below
    std::condition_variable wake;
    // Owned here: Notify creates each entry and erases it under the mutex before deleting it, so
    // Sweep never meets a freed one.
    std::set<Connection*> connections;
    // Requests handed to the handler and not yet completed; Stop waits for this to become empty.
    std::set<std::shared_ptr<Pending>> pendings;
    bool stopping = false;
    std::thread sweeper;

    Impl(HttpServerOptions o, HttpHandler h, RefusalPage r)
        : options(std::move(o)), handler(std::move(h)), refusal(std::move(r)) {}

    static Connection* ConnectionOf(MHD_Connection* c) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Connection*>(info->socket_context) : nullptr;
    }

    // Restarts the clock on each change, so on a kept-alive connection every further request gets
    // the full headerSeconds, counted from the end of the last one.
    void SetWaiting(MHD_Connection* c, bool waiting) {
        Connection* conn = ConnectionOf(c);
        if (!conn) return;
        std::lock_guard<std::mutex> lock(mutex);
        conn->waiting = waiting;
        conn->since = Clock::now();
    }

    // The body is copied because the caller's HttpAnswer may be gone before the bytes are sent.
    // MHD_destroy_response gives up only this function's reference; the queued response keeps its
    // own. Returning MHD_NO makes the library close the connection.
    static MHD_Result Queue(MHD_Connection* c, const HttpAnswer& a) {
        MHD_Response* r = MHD_create_response_from_buffer(a.body.size(), const_cast<char*>(a.body.data()),
                                                          MHD_RESPMEM_MUST_COPY);
        if (!r) return MHD_NO;
        MHD_add_response_header(r, "Content-Type", a.type.c_str());
        for (const auto& [name, value] : a.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
        const MHD_Result result = MHD_queue_response(c, unsigned(a.status), r);
        MHD_destroy_response(r);
        return result;
    }

    // The refusals that need only the request's headers, or nothing.
    std::optional<HttpAnswer> Check(MHD_Connection* c, const char* method) {
        const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        // The length test comes first and refuses ten or more digits unparsed. A body sent without
        // a Content-Length passes here and is counted in Access instead.
        if (length && (std::strlen(length) > 9 || std::strtoull(length, nullptr, 10) > options.limits.maxBody))
            return refusal(413, "The request's body is larger than the dashboard takes.");
        // Adds up each header as its line's size: "Host: a" counts 4 + 1 + 4 = 9, the last 4 being
        // the colon, the space and the line break.
        size_t headers = 0;
        MHD_get_connection_values(
            c, MHD_HEADER_KIND,
            [](void* cls, MHD_ValueKind, const char* key, const char* value) {
                *static_cast<size_t*>(cls) += std::strlen(key) + (value ? std::strlen(value) : 0) + 4;
                return MHD_YES;
            },
            &headers);
        if (headers > options.limits.maxHeaders)
            return refusal(431, "The request's headers are larger than the dashboard takes.");
        const Connection* conn = ConnectionOf(c);
        if (conn && conn->targetSize > options.limits.maxTarget)
            return refusal(414, "The request's address is too long.");
        // A request with no Host header is refused like one with a foreign name.
        const char* host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        if (!host || !HostAllowed(host, options.host, port, options.publicNames))
            return refusal(421, "The dashboard does not answer to that host name.");
        if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
            HttpAnswer a = refusal(405, "The dashboard only shows pages (GET).");
            a.headers.emplace_back("Allow", "GET, HEAD");
            return a;
        }
        return std::nullopt;
    }

    HttpRequest RequestOf(MHD_Connection* c, const char* url, const char* method) {
        HttpRequest r{method, url, {}};
        MHD_get_connection_values(
            c, MHD_GET_ARGUMENT_KIND,
            [](void* cls, MHD_ValueKind, const char* key, const char* value) {
                // emplace keeps the first value of a repeated name: "?a=1&a=2" gives "1". A name
                // without "=" arrives with a null value and is stored as an empty string.
                static_cast<std::map<std::string, std::string>*>(cls)->emplace(key, value ? value : "");
                return MHD_YES;
            },
            &r.params);
        return r;
    }

    // The library calls this repeatedly for one request, with *cls carrying the Request between
    // calls: once after the headers, once for each piece of body, once at the end of the body, and
    // again after a resume.
    MHD_Result Access(MHD_Connection* c, const char* url, const char* method, size_t* uploadSize, void** cls) {
        auto* r = static_cast<Request*>(*cls);
        if (!r) {
            r = new Request;
            *cls = r;
            // Stops the header clock, so that Sweep does not cut the connection while the body
            // arrives or a slow handler works.
            SetWaiting(c, false);
            if (auto refused = Check(c, method)) return Queue(c, *refused);
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            // Setting *uploadSize to 0 reports the bytes as consumed; otherwise the library would
            // offer them again.
            r->body += *uploadSize;
            *uploadSize = 0;
            // No response can be queued while a body is still arriving, so the excess is only
            // noted and the 413 follows at its end. With maxBody at 1024, up to 65536 bytes are
            // read and dropped; beyond that the connection is closed without an answer.
            r->tooLarge = r->body > options.limits.maxBody;
            // A body sent without its length is read no further than this.
            return r->body > 64 * options.limits.maxBody ? MHD_NO : MHD_YES;
        }
        if (r->tooLarge) return Queue(c, refusal(413, "The request's body is larger than the dashboard takes."));
        // Skipped after a resume, so the handler is asked once per request.
        if (!r->pending) {
            r->pending = std::make_shared<Pending>(c);
            HttpAnswer now;
            {
                // Testing stopping and inserting under one lock means that a request is either
                // refused here or included in the copy Stop takes.
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping) return Queue(c, refusal(503, "The dashboard is stopping."));
                pendings.insert(r->pending);
            }
            // An immediate answer goes through Give too, so both kinds are picked up by the
            // TakeOrSuspend below; nothing is suspended when the answer is already there.
            if (handler(RequestOf(c, url, method), now, r->pending)) r->pending->Give(std::move(now));
        }
        if (auto answer = r->pending->TakeOrSuspend()) return Queue(c, *answer);
        return MHD_YES;
    }

    // Runs at the end of every request, answered or aborted, and frees what Access allocated. The
    // lock's scope has to end before SetWaiting, which takes the same mutex.
    void Completed(MHD_Connection* c, void** cls) {
        auto* r = static_cast<Request*>(*cls);
        if (r) {
            if (r->pending) {
                std::lock_guard<std::mutex> lock(mutex);
                pendings.erase(r->pending);
            }
            delete r;
            *cls = nullptr;
        }
        SetWaiting(c, true);
        // Stop may be waiting for pendings to empty. Sweep waits on the same condition variable,
        // hence notify_all; for it this is merely an extra pass.
        wake.notify_all();
    }

    void Notify(MHD_Connection* c, void** context, MHD_ConnectionNotificationCode code) {
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* conn = new Connection;
            const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            conn->fd = info ? info->connect_fd : -1;
            // Answers go out at once, not after the client's delayed ACK.
            const int one = 1;
            if (conn->fd >= 0) setsockopt(conn->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            *context = conn;
            // Inserted only once fd is set, so Sweep sees a finished entry.
            std::lock_guard<std::mutex> lock(mutex);
            connections.insert(conn);
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            auto* conn = static_cast<Connection*>(*context);
            if (!conn) return;
            {
                std::lock_guard<std::mutex> lock(mutex);
                connections.erase(conn);
            }
            delete conn;
            *context = nullptr;
        }
    }

    // Connections that took longer than the header time-out to send a
    // request are cut (the server's thread then closes them).
    void Sweep() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            // Releases the mutex while waiting. An early wake-up does no harm, since each pass
            // works out the limit afresh.
            wake.wait_for(lock, std::chrono::milliseconds(200));
            const auto limit = Clock::now() - std::chrono::seconds(options.limits.headerSeconds);
            for (Connection* conn : connections) {
                // With headerSeconds at 10, a connection waiting since second 12 is cut by the
                // first pass at or after second 22.
                if (!conn->waiting || conn->cut || conn->since > limit || conn->fd < 0) continue;
                // Shut down, not closed: the library still owns the descriptor, and closing it
                // here would free its number for another socket.
                shutdown(conn->fd, SHUT_RDWR);
                conn->cut = true;
            }
        }
    }

    bool Listen(std::string& error) {
        sockaddr_storage addr{};
        socklen_t size = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
        if (inet_pton(AF_INET, options.host.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(uint16_t(options.port));
            size = sizeof *v4;
        } else if (inet_pton(AF_INET6, options.host.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(uint16_t(options.port));
            size = sizeof *v6;
        } else {
            error = "the listen address " + options.host + " is not a numeric IPv4 or IPv6 address";
            return false;
        }
        listenFd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        // Lets a restarted server bind while connections of the previous run are still in
        // TIME_WAIT.
        if (listenFd >= 0) setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || listen(listenFd, 512) != 0) {
            // The message is built before close, which may overwrite errno.
            error = "cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " + std::strerror(errno);
            if (listenFd >= 0) close(listenFd);
            listenFd = -1;
            return false;
        }
        sockaddr_storage bound{};
        socklen_t boundSize = sizeof bound;
        // Asks the system for the bound address, the only way to learn the port when options.port
        // is 0.
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &boundSize);
        port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
        return true;
    }
};

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler, RefusalPage refusal)
    : m_impl(std::make_unique<Impl>(std::move(options), std::move(handler), std::move(refusal))) {}

// Stop returns at once if the server never started or has already stopped.
HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(std::string& error) {
    Impl& s = *m_impl;
    if (!s.Listen(error)) return false;
    const HttpLimits& l = s.options.limits;
    using AccessFn = MHD_Result (*)(void*, MHD_Connection*, const char*, const char*, const char*, const char*,
                                    size_t*, void**);
    // Lambdas without captures convert to the C function pointers the library wants; the Impl
    // comes back through cls. Its address is stable because m_impl holds it on the heap.
    const AccessFn access = [](void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                               const char*, size_t* uploadSize, void** conCls) {
        return static_cast<Impl*>(cls)->Access(c, url, method, uploadSize, conCls);
    };
    const MHD_RequestCompletedCallback completed = [](void* cls, MHD_Connection* c, void** conCls,
                                                      MHD_RequestTerminationCode) {
        static_cast<Impl*>(cls)->Completed(c, conCls);
    };
    const MHD_NotifyConnectionCallback notify = [](void* cls, MHD_Connection* c, void** context,
                                                   MHD_ConnectionNotificationCode code) {
        static_cast<Impl*>(cls)->Notify(c, context, code);
    };
    using UriFn = void* (*)(void*, const char*, MHD_Connection*);
    // Called when the request line has been read, before Access, so Check finds the length ready.
    // The returned null becomes the request's initial *conCls, by which Access recognises its
    // first call.
    const UriFn uri = [](void*, const char* target, MHD_Connection* c) -> void* {
        if (Connection* conn = Impl::ConnectionOf(c)) conn->targetSize = std::strlen(target);
        return nullptr;
    };
    // The port argument is 0 because the socket is already bound and passed in.
    // MHD_ALLOW_SUSPEND_RESUME is required for Pending to work. The options are variadic, so each
    // value must have exactly the type the library reads, hence the casts.
    s.daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, access, &s,
        MHD_OPTION_LISTEN_SOCKET, MHD_socket(s.listenFd), MHD_OPTION_CONNECTION_LIMIT, l.connections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, l.perAddress, MHD_OPTION_CONNECTION_TIMEOUT, l.idleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(32 * 1024), MHD_OPTION_NOTIFY_COMPLETED, completed, &s,
        MHD_OPTION_NOTIFY_CONNECTION, notify, &s, MHD_OPTION_URI_LOG_CALLBACK, uri, &s, MHD_OPTION_END);
    if (!s.daemon) {
        error = "cannot start the HTTP server on " + s.options.host;
        close(s.listenFd);
        s.listenFd = -1;
        return false;
    }
    // Started last, so that the failure returns above leave no thread to join.
    s.sweeper = std::thread([&s] { s.Sweep(); });
    return true;
}

int HttpServer::Port() const { return m_impl->port; }

void HttpServer::Stop() {
    Impl& s = *m_impl;
    if (!s.daemon) return;
    // Stops accepting new connections and hands the listening socket back, to be closed below once
    // the daemon has stopped.
    const int fd = MHD_quiesce_daemon(s.daemon);
    std::set<std::shared_ptr<Pending>> waiting;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopping = true;
        // A copy, so that Give runs without this mutex while Completed, on the server's thread,
        // takes it and erases from the original set. Requests already answered keep their answer,
        // as only the first Give counts.
        waiting = s.pendings;
    }
    s.wake.notify_all();
    for (const auto& p : waiting) p->Give(s.refusal(503, "The dashboard is stopping."));
    // The suspended connections must be resumed and answered before the
    // server may stop (at most a few seconds for a slow reader).
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.wake.wait_for(lock, std::chrono::seconds(3), [&s] { return s.pendings.empty(); });
    }
    if (s.sweeper.joinable()) s.sweeper.join();
    MHD_stop_daemon(s.daemon);
    // Makes a second Stop, such as the destructor's, return at once.
    s.daemon = nullptr;
    if (fd >= 0) close(fd);
    s.listenFd = -1;
}

}  // namespace j45x::line
