#include "support/stand_in_servers.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace kivo::test {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
}

}  // namespace

TestCertificates::TestCertificates(std::string host) : host_(std::move(host)) {
    auto result = run({(stand_ins_dir() / "make-certs").string(), dir_.path().string(), host_});
    if (result.status != 0) throw std::runtime_error("make-certs failed: " + result.err);
}

ScriptedStandIn::ScriptedStandIn(std::string name) : name_(std::move(name)) {}

ScriptedStandIn::~ScriptedStandIn() = default;

void ScriptedStandIn::start(const std::vector<std::string>& argv, const std::string& ready_file) {
    process_ = std::make_unique<BackgroundProcess>(argv, dir() / "stderr", dir() / "stdout");
    // The ready file appears, whole, once the program serves.
    bool ready = eventually(
        [&] {
            std::error_code ec;
            return fs::exists(dir() / ready_file, ec);
        },
        std::chrono::seconds(30));
    if (!ready) {
        std::string err;
        try {
            err = read_file(dir() / "stderr");
        } catch (...) {
        }
        throw std::runtime_error(name_ + " stand-in did not start: " + err);
    }
}

StandInServer::StandInServer(std::string program, std::string name, std::string plain_scheme,
                             std::string tls_scheme, std::vector<std::string> default_variables,
                             StandInServerOptions options)
    : ScriptedStandIn(name) {
    std::vector<std::string> argv{KIVO_PYTHON, (stand_ins_dir() / program).string(), "--dir", dir().string()};
    if (options.tls_host) {
        certificates_.emplace(*options.tls_host);
        argv.insert(argv.end(), {"--tls-cert", certificates_->cert_file().string(), "--tls-key",
                                 certificates_->key_file().string()});
    }
    start(argv, name + ".port");
    port_ = static_cast<std::uint16_t>(std::stoi(read_file(dir() / (name + ".port"))));

    std::string host = options.base_host ? *options.base_host : options.tls_host ? "localhost" : "127.0.0.1";
    base_ = (options.tls_host ? tls_scheme : plain_scheme) + "://" + host + ":" + std::to_string(port_);
    if (options.set_environment) {
        auto variables = options.base_variables.empty() ? default_variables : options.base_variables;
        for (const auto& variable : variables) environment_.push_back(std::make_unique<ScopedEnv>(variable, base_));
        if (certificates_)
            environment_.push_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", certificates_->ca_file().string()));
    }
}

std::uint16_t closed_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (!bound) throw std::runtime_error("could not bind a loopback port");
    return ntohs(address.sin_port);
}

fs::path StandInServer::ca_file() const { return certificates_ ? certificates_->ca_file() : fs::path(); }

void ScriptedStandIn::script(const Json& script) const { script_text(script.dump()); }

void ScriptedStandIn::script_text(std::string_view text) const {
    // Written beside the target and renamed over it: the server never reads
    // half a script.
    auto target = dir() / (name_ + ".json");
    auto temporary = dir() / (name_ + ".json.tmp");
    write_file(temporary, text);
    fs::rename(temporary, target);
}

std::vector<Json> ScriptedStandIn::log() const {
    std::vector<Json> out;
    std::error_code ec;
    auto path = dir() / (name_ + ".log");
    if (!fs::exists(path, ec)) return out;
    auto text = read_file(path);
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line still being written
        out.push_back(Json::parse(text.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

std::vector<Json> ScriptedStandIn::events(std::string_view name) const {
    std::vector<Json> out;
    for (auto& event : log())
        if (event["event"] == name) out.push_back(std::move(event));
    return out;
}

std::vector<std::string> ScriptedStandIn::violations() const {
    std::vector<std::string> out;
    for (const auto& event : events("violation")) out.push_back(event["what"].get<std::string>());
    return out;
}

bool ScriptedStandIn::wait_for(const std::function<bool(const std::vector<Json>&)>& condition,
                             std::chrono::milliseconds limit) const {
    return eventually([&] { return condition(log()); }, limit);
}

bool ScriptedStandIn::wait_for_event(std::string_view name, std::size_t count, std::chrono::milliseconds limit) const {
    return eventually([&] { return events(name).size() >= count; }, limit);
}

SonioxStandIn::SonioxStandIn(StandInServerOptions options)
    : StandInServer("soniox_server.py", "soniox", "ws", "wss", {"KIVO_SONIOX_STREAM_BASE"}, std::move(options)) {}

std::vector<Json> SonioxStandIn::connection(int number) const {
    std::vector<Json> out;
    for (auto& event : log())
        if (event["conn"] == number) out.push_back(std::move(event));
    return out;
}

ChatStandIn::ChatStandIn(StandInServerOptions options)
    : StandInServer("chat_server.py", "chat", "http", "https",
                    {"KIVO_CEREBRAS_API_BASE", "KIVO_SONIOX_API_BASE", "KIVO_FEEDBACK_API_BASE"}, std::move(options)) {}

OcrStandIn::OcrStandIn(fs::path socket_path, Options options)
    : ScriptedStandIn("ocr"), socket_path_(std::move(socket_path)) {
    std::vector<std::string> argv{KIVO_PYTHON, (stand_ins_dir() / "ocr_service.py").string(), "--dir",
                                  dir().string(), "--socket", socket_path_.string()};
    if (options.as_nobody) {
        // nobody writes its log here and binds its socket there.
        fs::create_directories(socket_path_.parent_path());
        fs::permissions(socket_path_.parent_path(), fs::perms::all);
        fs::permissions(dir(), fs::perms::all);
        argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    }
    start(argv, "ocr.ready");
}

std::vector<std::string> ChatStandIn::header(const Json& request, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& pair : request["headers"])
        if (lower(pair[0].get<std::string>()) == lower(name)) out.push_back(pair[1].get<std::string>());
    return out;
}

Json ChatStandIn::completion(const Json& content, std::string_view finish) {
    return Json{{"choices", Json::array({Json{{"finish_reason", finish},
                                              {"index", 0},
                                              {"message", {{"content", content}, {"role", "assistant"}}}}})}};
}

RunResult run_soniox_client(const std::string& url, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{KIVO_PYTHON, (stand_ins_dir() / "soniox_client.py").string(), url};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv);
}

}  // namespace kivo::test
