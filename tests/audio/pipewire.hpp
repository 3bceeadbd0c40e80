#pragma once
// A private PipeWire for tests: its own session bus, pipewire, wireplumber and
// pipewire-pulse in a temporary tree, with no real devices, a 16 kHz graph, a
// mono null sink `kivo_spk` and a source `kivo_mic` fed by that sink's
// monitor (the default source). What is played into kivo_spk is what a
// recorder of kivo_mic hears. PATH starts with a wrapper of the real pw-record
// (see real-pw-record/pw-record), whose calls are logged.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.hpp"
#include "core/json.hpp"
#include "support/support.hpp"

namespace kivo::audio::test_support {

class PipeWire {
public:
    // The programs the fixture needs (scripts/setup installs them).
    static bool installed() {
        for (const char* p : {"pipewire", "wireplumber", "pipewire-pulse", "pw-record", "pw-play", "pactl",
                              "pw-metadata", "dbus-daemon"})
            if (!std::filesystem::exists(std::filesystem::path("/usr/bin") / p)) return false;
        return true;
    }

    // With `start` false only the environment is set up: no daemon runs.
    explicit PipeWire(bool start = true) {
        auto root = dir_.path();
        std::filesystem::create_directories(root / "run");
        ::chmod((root / "run").c_str(), 0700);
        std::filesystem::create_directories(root / "cfg" / "wireplumber" / "main.lua.d");
        std::filesystem::create_directories(root / "cfg" / "wireplumber" / "bluetooth.lua.d");
        std::filesystem::create_directories(root / "cfg" / "pipewire" / "pipewire.conf.d");
        // Sorted between 50- and 90-enable-all.lua: no ALSA, camera or Bluetooth devices.
        kivo::test::write_file(root / "cfg/wireplumber/main.lua.d/51-test.lua",
                               "alsa_monitor.enabled=false v4l2_monitor.enabled=false libcamera_monitor.enabled=false\n");
        kivo::test::write_file(root / "cfg/wireplumber/bluetooth.lua.d/51-test.lua", "bluez_monitor.enabled=false\n");
        // A 16 kHz graph gives the samples back within 1 LSB, no resampling.
        kivo::test::write_file(root / "cfg/pipewire/pipewire.conf.d/16k.conf",
                               "context.properties = { default.clock.rate = 16000 "
                               "default.clock.allowed-rates = [ 16000 ] }\n");
        const char* path = std::getenv("PATH");
        std::vector<std::pair<std::string, std::optional<std::string>>> vars = {
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            {"XDG_CONFIG_HOME", (root / "cfg").string()},
            {"XDG_STATE_HOME", (root / "state").string()},
            {"HOME", root.string()},
            {"PULSE_SERVER", "unix:" + (root / "run/pulse/native").string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "run/bus").string()},
            {"PIPEWIRE_REMOTE", std::nullopt},
            {"PIPEWIRE_RUNTIME_DIR", std::nullopt},
            {"PULSE_RUNTIME_PATH", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"KIVO_PW_RECORD_LOG", (root / "pw-record.calls").string()},
            {"PATH", std::string(KIVO_REAL_PW_RECORD_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
        };
        for (auto& [name, value] : vars) env_.push_back(std::make_unique<kivo::test::ScopedEnv>(name, value));
        if (!start) return;

        daemon("dbus", {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                        "--address=unix:path=" + (root / "run/bus").string()});
        wait_for([&] { return std::filesystem::exists(root / "run/bus"); }, "the session bus");
        daemon("pipewire", {"pipewire"});
        wait_for([&] { return std::filesystem::exists(root / "run/pipewire-0"); }, "pipewire");
        daemon("wireplumber", {"wireplumber"});
        daemon("pipewire-pulse", {"pipewire-pulse"});
        wait_for([&] { return ok({"pactl", "info"}); }, "pipewire-pulse");
        wait_for([&] { return run({"pw-metadata", "-n", "default", "0", "default.audio.sink"}).find("value") !=
                              std::string::npos; },
                 "wireplumber");
        must({"pactl", "load-module", "module-null-sink", "sink_name=kivo_spk", "channels=1", "channel_map=mono",
              "rate=16000"});
        must({"pactl", "load-module", "module-remap-source", "master=kivo_spk.monitor", "source_name=kivo_mic",
              "channels=1", "channel_map=mono"});
        wait_for([&] { return source_index("kivo_mic") >= 0; }, "kivo_mic");
        must({"pactl", "set-default-source", "kivo_mic"});
    }

    ~PipeWire() {
        // Newest first: pipewire-pulse and wireplumber before pipewire, the bus last.
        for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) (*it)->terminate(std::chrono::seconds(5));
    }

    const std::filesystem::path& dir() const { return dir_.path(); }

    // The arguments of each pw-record the product started, one line per call.
    std::string recorder_calls() const {
        auto log = dir() / "pw-record.calls";
        return std::filesystem::exists(log) ? kivo::test::read_file(log) : "";
    }

    // The index of a source, or -1.
    int source_index(const std::string& name) const {
        auto sources = parsed(run({"pactl", "-f", "json", "list", "sources"}));
        for (const auto& s : sources)
            if (s.value("name", "") == name) return s.value("index", -1);
        return -1;
    }

    // How many pw-record streams are linked to `source`.
    int recorders_on(const std::string& source) const {
        int index = source_index(source);
        int count = 0;
        auto outputs = parsed(run({"pactl", "-f", "json", "list", "source-outputs"}));
        for (const auto& o : outputs) {
            auto props = o.value("properties", kivo::Json::object());
            if (o.value("source", -2) == index && props.value("application.name", "") == "pw-record") ++count;
        }
        return count;
    }

    // Plays `wav` into kivo_spk in the background.
    std::unique_ptr<kivo::test::BackgroundProcess> play(const std::filesystem::path& wav) const {
        return std::make_unique<kivo::test::BackgroundProcess>(
            std::vector<std::string>{"timeout", "30", "pw-play", "--target", "kivo_spk", wav.string()},
            dir() / "pw-play.err", dir() / "pw-play.out");
    }

    // A second recorder of `source`, started beside the product's: what
    // PipeWire delivers, written into a file that never holds it up. A
    // stretch the product's recording lacks and this one holds was lost on
    // the product's side; one both lack never reached the recorders (the
    // player underran, say).
    class Beside {
    public:
        Beside(const std::filesystem::path& dir, const std::string& source) : raw_(dir / "beside.raw") {
            // The real recorder itself (not the logging wrapper), as the
            // product runs it, its output unbuffered.
            process_ = std::make_unique<kivo::test::BackgroundProcess>(
                std::vector<std::string>{"stdbuf", "-o0", "/usr/bin/pw-record", "--rate", "16000", "--channels", "1",
                                         "--format", "s16", "--latency", "40ms", "--target", source, "-"},
                dir / "beside.err", raw_);
        }
        ~Beside() { stop(); }

        // The samples recorded so far, from the `from`th on.
        std::vector<std::int16_t> samples(std::size_t from = 0) const {
            std::string bytes = std::filesystem::exists(raw_) ? kivo::test::read_file(raw_) : "";
            std::vector<std::int16_t> out;
            for (std::size_t at = from * 2; at + 1 < bytes.size(); at += 2)
                out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                                        static_cast<std::uint8_t>(bytes[at + 1]) << 8));
            return out;
        }
        std::size_t size() const {
            std::error_code ec;
            auto bytes = std::filesystem::file_size(raw_, ec);
            return ec ? 0 : static_cast<std::size_t>(bytes / 2);
        }
        void stop() {
            if (!process_) return;
            process_->signal(SIGINT);
            if (process_->wait(std::chrono::seconds(5)) < 0) process_->terminate();
            process_.reset();
        }

    private:
        std::filesystem::path raw_;
        std::unique_ptr<kivo::test::BackgroundProcess> process_;
    };
    std::unique_ptr<Beside> record_beside(const std::string& source) const {
        return std::make_unique<Beside>(dir(), source);
    }

    // How full the pipe between a recorder the product started and the
    // product's reader got while it was watched. pw-record writes each graph
    // cycle whole; only a pipe too full for a cycle holds it up, and a
    // recorder held up misses the cycles that come meanwhile. A recorder that
    // was never held up and still lacks audio lost it to PipeWire (its
    // process missed graph cycles on a busy machine): not the product's loss.
    class PipeWatch {
    public:
        explicit PipeWatch(int recorder_pid) {
            // The product's end of the pipe is in this process: the one open
            // for reading on the pipe the recorder writes its output into.
            std::error_code ec;
            auto pipe = std::filesystem::read_symlink("/proc/" + std::to_string(recorder_pid) + "/fd/1", ec);
            if (ec || !pipe.string().starts_with("pipe:"))
                throw std::runtime_error("the recorder's output is not a pipe");
            for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
                int fd = std::atoi(entry.path().filename().c_str());
                if (std::filesystem::read_symlink(entry.path(), ec) != pipe || ec) continue;
                if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY) continue;
                // A reference of our own, so the number cannot be reused under us.
                fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
                break;
            }
            if (fd_ < 0) throw std::runtime_error("the product's end of the recorder's pipe was not found");
            capacity_ = ::fcntl(fd_, F_GETPIPE_SZ);
            sampler_ = std::thread([this] {
                while (!done_.load()) {
                    int n = 0;
                    if (::ioctl(fd_, FIONREAD, &n) == 0) most_ = std::max(most_.load(), n);
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            });
        }
        PipeWatch(const PipeWatch&) = delete;
        PipeWatch& operator=(const PipeWatch&) = delete;
        ~PipeWatch() {
            done_ = true;
            sampler_.join();
            ::close(fd_);
        }
        // The most the pipe held, in bytes, and what it can hold.
        int most() const { return most_.load(); }
        int capacity() const { return capacity_; }
        // Whether the recorder may have waited for the product: the pipe got
        // within a quarter of full (a cycle is 1 KiB of the 64).
        bool held_up() const { return most() > capacity_ - capacity_ / 4; }

    private:
        int fd_ = -1;
        int capacity_ = 0;
        std::atomic<int> most_{0};
        std::atomic<bool> done_{false};
        std::thread sampler_;
    };

    // Ends the PipeWire daemon itself, as a crash would.
    void kill_pipewire() { daemons_.at(1)->signal(SIGKILL); }

    // A 16 kHz mono WAV of a sine tone.
    static void write_tone(const std::filesystem::path& path, double seconds, double hertz = 440, double amplitude = 8000) {
        auto wav = WavWriter::create(path);
        auto n = static_cast<std::size_t>(std::lround(seconds * 16000));
        for (std::size_t i = 0; i < n; ++i)
            wav.write(static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * hertz * static_cast<double>(i) / 16000)));
        wav.finish();
    }

private:
    void daemon(const std::string& name, const std::vector<std::string>& argv) {
        daemons_.push_back(std::make_unique<kivo::test::BackgroundProcess>(argv, dir() / (name + ".log"),
                                                                           dir() / (name + ".out")));
    }
    static kivo::Json parsed(const std::string& text) {
        auto value = kivo::try_parse_json(text, kivo::DuplicateKeys::KeepLast);
        return value && value->is_array() ? *value : kivo::Json::array();
    }
    static std::string run(const std::vector<std::string>& argv) {
        kivo::test::RunOptions o;
        o.timeout_ms = 10000;
        auto r = kivo::test::run(argv, o);
        return r.status == 0 ? r.out : "";
    }
    static bool ok(const std::vector<std::string>& argv) {
        kivo::test::RunOptions o;
        o.timeout_ms = 10000;
        return kivo::test::run(argv, o).status == 0;
    }
    static void must(const std::vector<std::string>& argv) {
        kivo::test::RunOptions o;
        o.timeout_ms = 10000;
        auto r = kivo::test::run(argv, o);
        if (r.status != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + r.err);
    }
    void wait_for(const std::function<bool()>& ready, const std::string& what) const {
        if (!kivo::test::eventually(ready, std::chrono::seconds(20)))
            throw std::runtime_error("private PipeWire: " + what + " did not come up (logs in " + dir().string() + ")");
    }

    kivo::test::TempDir dir_;
    std::vector<std::unique_ptr<kivo::test::ScopedEnv>> env_;
    std::vector<std::unique_ptr<kivo::test::BackgroundProcess>> daemons_;
};

}  // namespace kivo::audio::test_support
