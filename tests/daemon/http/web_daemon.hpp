#pragma once
// A real daemon process (`kivo daemon [--headless] --port 0`) in a temporary
// home, and requests to its web server as a browser or curl sends them.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/support.hpp"

namespace kivo::daemon::testing {

namespace fs = std::filesystem;

class WebDaemon {
public:
    enum class Mode { Headless, Desktop };

    // `prepare` runs in the daemon's home before the daemon starts.
    explicit WebDaemon(const std::function<void(const test::TempHome&)>& prepare = {}, Mode mode = Mode::Headless) {
        if (prepare) prepare(home_);
        std::vector<std::string> argv{KIVO_DAEMON_LAUNCHER, "--port", "0"};
        if (mode == Mode::Headless) argv.push_back("--headless");
        process_.emplace(argv, err_);
        auto port_file = home_.runtime_dir() / "port";
        if (!test::eventually([&] { return fs::exists(port_file); })) throw std::runtime_error(test::read_file(err_));
        port = static_cast<std::uint16_t>(std::stoi(test::read_file(port_file)));
        auto reply = get("/api/token");
        token = Json::parse(reply.body).at("token").get<std::string>();
    }
    // A clean stop, also for the sanitizers, whose findings change the status.
    ~WebDaemon() { EXPECT_EQ(process_->terminate(), 0) << log(); }

    // A request with the right host (unless `host` says otherwise) and the
    // given extra header lines.
    std::string request(const std::string& method, const std::string& target, const std::string& headers = "",
                        const std::string& body = "", std::optional<std::string> host = std::nullopt) const {
        std::string out = method + " " + target + " HTTP/1.1\r\n";
        out += "Host: " + host.value_or("127.0.0.1:" + std::to_string(port)) + "\r\n";
        out += headers;
        if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return out + "\r\n" + body;
    }
    std::string with_token() const { return "x-kivo-token: " + token + "\r\n"; }
    test::HttpReply get(const std::string& target) const { return test::http_exchange(port, request("GET", target)); }
    test::HttpReply post_action(const std::string& body, const std::string& type = "application/json") const {
        return test::http_exchange(port, request("POST", "/api/action", with_token() + "Content-Type: " + type + "\r\n", body));
    }
    std::string log() const { return test::read_file(err_); }

    std::uint16_t port = 0;
    std::string token;

private:
    test::TempHome home_;
    fs::path err_ = home_.home() / "daemon.err";
    std::optional<test::BackgroundProcess> process_;
};

}  // namespace kivo::daemon::testing
