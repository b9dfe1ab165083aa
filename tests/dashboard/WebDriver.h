// Headless Chromium driven over the WebDriver protocol (W3C) by
// chromedriver, both started by the test and ended with it.
#pragma once

#include <httplib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Child.h"
#include "TempDir.h"

namespace j45x::test {

// Each public call becomes one or more HTTP requests to the driver: Session adds the session's
// path, Call sends the request and throws on anything but status 200, so a failed step ends the
// test with the driver's message. The constructor must obtain the session ID before any other call
// makes sense. One browser window is shared by all calls, so a page, a window size or a script
// variable stays until a later call changes it.
class Browser {
public:
    using Json = nlohmann::json;

    // Port 0 lets the driver choose a free port, which is then read from its own output, so
    // several tests can run side by side.
    Browser(int width = 1366, int height = 768)
        : m_driver({"/usr/bin/chromedriver", "--port=0"}),
          m_port(std::stoi(m_driver.WaitFor("was started successfully on port ([0-9]+)"))),
          m_http("127.0.0.1", m_port) {
        m_http.set_read_timeout(60, 0);
        Json args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + m_profile.Path(), "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
        // Chromium refuses to start as root with its sandbox on.
        if (geteuid() == 0) args.push_back("--no-sandbox");
        const Json caps = {{"capabilities", {{"alwaysMatch", {{"browserName", "chrome"},
            {"goog:chromeOptions", {{"binary", "/usr/bin/chromium"}, {"args", args}}}}}}}};
        // If this throws, the destructor does not run, but the members already built are still
        // destroyed, which stops the driver and removes the profile.
        m_session = Call("POST", "/session", caps)["sessionId"].get<std::string>();
    }
    ~Browser() {
        try {
            // Ends the session while the driver still runs; an exception must not leave a
            // destructor, so a failure here is dropped and the Child member ends the processes
            // anyway.
            if (!m_session.empty()) m_http.Delete(("/session/" + m_session).c_str());
        } catch (...) {
        }
    }

    void Go(const std::string& url) { Session("POST", "/url", {{"url", url}}); }
    // The value of a script's return (arguments as in WebDriver's execute/sync).
    Json Run(const std::string& script, const Json& args = Json::array()) {
        return Session("POST", "/execute/sync", {{"script", script}, {"args", args}});
    }
    std::string Text(const std::string& css) {
        // A selector without a match gives null and so an empty string, not an exception, which
        // lets a caller poll for an element that is yet to appear.
        const Json text = Run("var e = document.querySelector(arguments[0]); return e ? e.innerText : null;", {css});
        return text.is_null() ? std::string() : text.get<std::string>();
    }
    // A table's body cells as texts, row by row.
    Json TableCells(const std::string& id) {
        // Heading rows come along because th cells are taken too: with one heading row, the data
        // starts at index 1. A placeholder row with a td of class none is left out.
        return Run("var t = document.getElementById(arguments[0]); var out = [];"
                   "t.querySelectorAll('tr').forEach(function (r) { var row = [];"
                   "  r.querySelectorAll('th,td').forEach(function (c) { row.push(c.textContent); });"
                   "  if (!r.querySelector('td.none')) out.push(row); });"
                   "return out;", {id});
    }
    void Type(const std::string& css, const std::string& text) {
        const std::string element = Element(css);
        // Without the clear, the new text would be added to what the field already holds.
        Session("POST", "/element/" + element + "/clear", Json::object());
        Session("POST", "/element/" + element + "/value", {{"text", text}});
    }
    void Click(const std::string& css) { Session("POST", "/element/" + Element(css) + "/click", Json::object()); }
    void Resize(int width, int height) { Session("POST", "/window/rect", {{"width", width}, {"height", height}}); }
    // A PNG of the whole page (its full height), as bytes.
    std::string Screenshot() {
        const int height = Run("return document.documentElement.scrollHeight;").get<int>();
        const int width = Run("return window.innerWidth;").get<int>();
        // A WebDriver screenshot covers only the visible part, so the window first grows to the
        // page: a height of 1000 gives 1140, one of 200 gives the minimum of 400. The window keeps
        // that size afterwards.
        Resize(width, std::max(height + 140, 400));
        return Base64(Session("GET", "/screenshot", nullptr).get<std::string>());
    }
    // WebDriver's error name of the last call that failed ("no such alert").
    std::string AlertError() {
        // Goes around Call, which would throw: here the error reply is the expected answer. An
        // open alert gives its text after "alert: " instead.
        const auto r = m_http.Get(("/session/" + m_session + "/alert/text").c_str());
        if (!r) throw std::runtime_error("chromedriver did not answer");
        const Json j = Json::parse(r->body);
        return j["value"].contains("error") ? j["value"]["error"].get<std::string>() : "alert: " + j["value"].dump();
    }

private:
    Json Call(const std::string& method, const std::string& path, const Json& body) {
        httplib::Result r = method == "GET" ? m_http.Get(path.c_str())
                                            : m_http.Post(path.c_str(), body.dump(), "application/json");
        if (!r) throw std::runtime_error("chromedriver did not answer " + path);
        const Json j = Json::parse(r->body);
        if (r->status != 200) throw std::runtime_error("WebDriver " + path + ": " + r->body.substr(0, 600));
        if (path == "/session") return j["value"];
        return j["value"];
    }
    Json Session(const std::string& method, const std::string& path, const Json& body) {
        return Call(method, "/session/" + m_session + path, body);
    }
    std::string Element(const std::string& css) {
        const Json e = Session("POST", "/element", {{"using", "css selector"}, {"value", css}});
        // The reply is an object with a single member whose key is a fixed identifier of the
        // standard; its value is the element's ID, taken without naming the key.
        return e.begin().value().get<std::string>();
    }
    static std::string Base64(const std::string& in) {
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        int bits = 0, value = 0;
        for (char c : in) {
            const char* p = std::strchr(kAlphabet, c);
            // strchr also finds the terminating zero, hence the extra test. Padding and line
            // breaks are skipped.
            if (!p || c == 0) continue;
            value = (value << 6) | int(p - kAlphabet);
            bits += 6;
            // Each character adds 6 bits and a byte leaves as soon as 8 are there. For "TWFu", T
            // (19) and W (22) make 1238 with 12 bits; shifted right by 4 that is 77, "M", and 4
            // bits stay for the next byte.
            if (bits >= 8) {
                bits -= 8;
                out += char((value >> bits) & 0xFF);
            }
        }
        return out;
    }

    // The order of the members matters: the profile folder exists before the browser uses it, and
    // the driver's group is stopped before the folder is removed. The port is read from the
    // running driver, and the client needs the port.
    TempDir m_profile;
    Child m_driver;
    int m_port;
    httplib::Client m_http;
    std::string m_session;
};

}  // namespace j45x::test
