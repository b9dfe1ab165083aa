// The dashboard's HTTP server: event driven (one thread waits on every
// socket), so a slow or idle client holds no worker. It enforces the limits
// on what a client may send and for how long, answers only to the names it
// was given, and hands each request to one handler, which answers at once
// or later from another thread (the connection waits, costing nothing).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace j45x::line {

struct HttpLimits {
    size_t maxTarget = 2048;      // bytes of the request's path and query
    size_t maxHeaders = 8192;     // bytes of all header lines together
    size_t maxBody = 1024;        // a larger body is refused, whatever the method
    unsigned connections = 512;   // open at once, in all
    unsigned perAddress = 64;     // open at once from one client address
    unsigned headerSeconds = 10;  // from waiting for a request to its last header line
    unsigned idleSeconds = 5;     // without a byte, between or inside requests
};

struct HttpRequest {
    std::string method, path;
    std::map<std::string, std::string> params;  // the query's values, decoded; the first of a name
};

struct HttpAnswer {
    int status = 200;
    std::string body;
    std::string type = "text/html; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
};

// An answer that comes later: Give may be called from any thread, and only
// the first call counts.
class LaterAnswer {
public:
    virtual ~LaterAnswer() = default;
    virtual void Give(HttpAnswer answer) = 0;
};

// A refusal of the server's own (a bad or oversized request, a foreign
// host); the page of the dashboard that says why.
using RefusalPage = std::function<HttpAnswer(int status, const std::string& message)>;

// Returns true when it answered at once (into now); false when it kept
// later and will Give an answer through it.
using HttpHandler = std::function<bool(const HttpRequest&, HttpAnswer& now, const std::shared_ptr<LaterAnswer>& later)>;

struct HttpServerOptions {
    std::string host = "127.0.0.1";  // a numeric IPv4 or IPv6 address
    int port = 8080;                 // 0: any free port
    std::vector<std::string> publicNames;  // names besides the listen address's own that clients may use
    HttpLimits limits;
};

class HttpServer {
public:
    HttpServer(HttpServerOptions options, HttpHandler handler, RefusalPage refusal);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens and serves (on threads of its own); false with the reason in error.
    bool Start(std::string& error);
    int Port() const;
    // Answers what still waits, and stops.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Whether a Host header names this server: the listen address itself,
// "localhost" when that is a loopback address, any address literal when it
// is a wildcard, or one of the public names; a port, when given, must be
// the server's. Exposed for its tests.
bool HostAllowed(const std::string& hostHeader, const std::string& listenHost, int port,
                 const std::vector<std::string>& publicNames);

}  // namespace j45x::line
