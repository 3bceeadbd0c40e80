#pragma once
// The stand-in provider servers of tests/stand-ins for GoogleTest: each runs
// as a child process on an ephemeral 127.0.0.1 port, scripted through a file
// and logging every event as a JSON line (see tests/stand-ins/README.md).
// A server points its provider's base-address variable at itself for its
// lifetime (and SSL_CERT_FILE at its certificate authority when it serves
// TLS), so code under test and kivo children started meanwhile reach it.
// Destroying it kills only the process it started.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "support/support.hpp"

namespace kivo::test {

// A throwaway certificate authority and a server certificate it signed for
// `host` (a name or an IP address), made with openssl for this test only.
class TestCertificates {
public:
    explicit TestCertificates(std::string host = "localhost");
    const std::string& host() const { return host_; }
    fs::path ca_file() const { return dir_.path() / "ca.pem"; }
    fs::path cert_file() const { return dir_.path() / "server.pem"; }
    fs::path key_file() const { return dir_.path() / "server.key"; }

private:
    TempDir dir_;
    std::string host_;
};

struct StandInServerOptions {
    // Serve TLS with a certificate for this host name.
    std::optional<std::string> tls_host;
    // The host in base(): by default 127.0.0.1, or localhost with TLS.
    std::optional<std::string> base_host;
    // Variables set to base() for the server's lifetime; empty: the
    // provider's own (see each server). SSL_CERT_FILE follows with TLS.
    std::vector<std::string> base_variables;
    bool set_environment = true;
};

class StandInServer {
public:
    virtual ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    std::uint16_t port() const { return port_; }
    // scheme://host:port, without a trailing slash.
    const std::string& base() const { return base_; }
    const fs::path& dir() const { return dir_.path(); }
    // The certificate authority to trust; empty without TLS.
    fs::path ca_file() const;

    // Replaces the script; the server reads it at each connection or request.
    void script(const Json& script) const;
    void script_text(std::string_view text) const;

    // Every logged event, in order.
    std::vector<Json> log() const;
    std::vector<Json> events(std::string_view name) const;
    // The "what" of every violation.
    std::vector<std::string> violations() const;
    // Polls the log until `condition` holds; false after `limit`.
    bool wait_for(const std::function<bool(const std::vector<Json>&)>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
    bool wait_for_event(std::string_view name, std::size_t count = 1,
                        std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

protected:
    StandInServer(std::string program, std::string name, std::string plain_scheme, std::string tls_scheme,
                  std::vector<std::string> default_variables, StandInServerOptions options);

private:
    TempDir dir_;
    std::string name_;
    std::optional<TestCertificates> certificates_;
    std::unique_ptr<BackgroundProcess> process_;
    std::vector<std::unique_ptr<ScopedEnv>> environment_;
    std::uint16_t port_ = 0;
    std::string base_;
};

// The Soniox real-time service: WebSocket at /transcribe-websocket. Sets
// KIVO_SONIOX_STREAM_BASE.
class SonioxStandIn : public StandInServer {
public:
    explicit SonioxStandIn(StandInServerOptions options = {});
    std::string url() const { return base() + "/transcribe-websocket"; }
    // The events of connection `number` (counted from 1).
    std::vector<Json> connection(int number) const;
};

// The provider HTTP API: chat completions and the model lists of both
// providers. Sets KIVO_CEREBRAS_API_BASE and KIVO_SONIOX_API_BASE.
class ChatStandIn : public StandInServer {
public:
    explicit ChatStandIn(StandInServerOptions options = {});
    // The logged requests, in order of arrival.
    std::vector<Json> requests() const { return events("request"); }
    // A logged request's header values of `name` (any case).
    static std::vector<std::string> header(const Json& request, std::string_view name);
};

// A port of 127.0.0.1 on which nothing listens: bound, read and released
// (a connection to it is refused).
std::uint16_t closed_loopback_port();

// Runs tests/stand-ins/soniox_client.py against `url` (see that script).
RunResult run_soniox_client(const std::string& url, const std::vector<std::string>& arguments);

}  // namespace kivo::test
