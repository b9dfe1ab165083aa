// A plain TCP client of the dashboard for what a well-behaved client never
// sends: partial, slow, oversized or malformed requests, from a chosen
// loopback source address (127.0.0.0/8 is all loopback, so the server sees
// as many client addresses as a test wants).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace j45x::test {

class RawHttp {
public:
    RawHttp(int port, const std::string& from = "127.0.0.1") {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            connect(m_fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
            throw std::runtime_error("cannot connect from " + from);
    }
    ~RawHttp() { close(m_fd); }
    RawHttp(const RawHttp&) = delete;
    RawHttp& operator=(const RawHttp&) = delete;

    // The client's own port, by which the server's side knows it.
    int LocalPort() const {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &size);
        return ntohs(local.sin_port);
    }

    // False when the server closed the connection (or reset it).
    bool Send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += size_t(n);
        }
        return true;
    }

    // The status of one whole answer (its body read by Content-Length), or
    // 0 when none came within limit.
    int Answer(std::chrono::milliseconds limit = std::chrono::seconds(5), std::string* body = nullptr) {
        const auto end = std::chrono::steady_clock::now() + limit;
        size_t headerEnd;
        while ((headerEnd = m_in.find("\r\n\r\n")) == std::string::npos)
            if (!Read(end)) return 0;
        const std::string head = m_in.substr(0, headerEnd);
        size_t length = 0;
        const size_t at = Lower(head).find("\r\ncontent-length:");
        if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
        while (m_in.size() < headerEnd + 4 + length)
            if (!Read(end)) return 0;
        if (body) *body = m_in.substr(headerEnd + 4, length);
        m_in.erase(0, headerEnd + 4 + length);
        return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
    }

    // Whether the server closed the connection within limit (anything it
    // sent before is dropped).
    bool ClosedWithin(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (Read(end)) m_in.clear();
        return m_closed;
    }

    // One GET on this connection, kept alive; its status.
    int Get(const std::string& path, const std::string& host) {
        if (!Send("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) return 0;
        return Answer();
    }

private:
    static std::string Lower(std::string s) {
        for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    // Reads what came until end; false on the server's close or at end.
    bool Read(std::chrono::steady_clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0) return false;
        char buf[8192];
        const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) {
            m_closed = true;
            return false;
        }
        m_in.append(buf, size_t(n));
        return true;
    }

    int m_fd = -1;
    bool m_closed = false;
    std::string m_in;
};

}  // namespace j45x::test
