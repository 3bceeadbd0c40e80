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

// A scripted stand-in program of tests/stand-ins running in the background
// with a directory of its own: its script <name>.json, read again at each
// connection or request, and its event log <name>.log.
class ScriptedStandIn {
public:
    virtual ~ScriptedStandIn();
    ScriptedStandIn(const ScriptedStandIn&) = delete;
    ScriptedStandIn& operator=(const ScriptedStandIn&) = delete;

    const fs::path& dir() const { return dir_.path(); }

    // Replaces the script; the program reads it at each connection or request.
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
    explicit ScriptedStandIn(std::string name);
    // Starts `argv` and waits until `ready_file` (in dir()) appears; throws
    // with the program's standard error when it does not.
    void start(const std::vector<std::string>& argv, const std::string& ready_file);

private:
    TempDir dir_;
    std::string name_;
    std::unique_ptr<BackgroundProcess> process_;
};

class StandInServer : public ScriptedStandIn {
public:
    std::uint16_t port() const { return port_; }
    // scheme://host:port, without a trailing slash.
    const std::string& base() const { return base_; }
    // The certificate authority to trust; empty without TLS.
    fs::path ca_file() const;

protected:
    StandInServer(std::string program, std::string name, std::string plain_scheme, std::string tls_scheme,
                  std::vector<std::string> default_variables, StandInServerOptions options);

private:
    std::optional<TestCertificates> certificates_;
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

// The request line of a chat completion, as the stand-ins log and script it.
inline constexpr const char* kChat = "POST /v1/chat/completions";

// The provider HTTP API: chat completions and the model lists of both
// providers, and the feedback service under /kivo-feedback. Sets
// KIVO_CEREBRAS_API_BASE, KIVO_SONIOX_API_BASE and KIVO_FEEDBACK_API_BASE.
class ChatStandIn : public StandInServer {
public:
    explicit ChatStandIn(StandInServerOptions options = {});
    // The logged requests, in order of arrival.
    std::vector<Json> requests() const { return events("request"); }
    // A logged request's header values of `name` (any case).
    static std::vector<std::string> header(const Json& request, std::string_view name);
    // A chat completion whose one message has `content`, ended for `finish`.
    static Json completion(const Json& content, std::string_view finish = "stop");
};

// The local OCR service (tests/stand-ins/ocr_service.py) listening on
// `socket_path`, whose directory it creates.
class OcrStandIn : public ScriptedStandIn {
public:
    struct Options {
        // Run as the user nobody (only possible as root): a service of
        // another user. The socket's directory is made writable for it.
        bool as_nobody = false;
    };
    explicit OcrStandIn(fs::path socket_path, Options options);
    explicit OcrStandIn(fs::path socket_path) : OcrStandIn(std::move(socket_path), Options{}) {}
    const fs::path& socket_path() const { return socket_path_; }

private:
    fs::path socket_path_;
};

// A port of 127.0.0.1 on which nothing listens: bound, read and released
// (a connection to it is refused).
std::uint16_t closed_loopback_port();

// Runs tests/stand-ins/soniox_client.py against `url` (see that script).
RunResult run_soniox_client(const std::string& url, const std::vector<std::string>& arguments);

}  // namespace kivo::test
