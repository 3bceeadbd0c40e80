// The daemon beside a session bus that misbehaves: one that accepts and never
// answers, a bus daemon that is stopped (SIGSTOP), one that refuses, one
// whose manager is slow, one restarted between copies. Dictations, `status`
// and the pages answer as they do with no bus at all, the clipboard is kept
// where a manager answers, and a stop ends within its bound.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "desktop_daemon.hpp"
#include "stand-ins/private_bus.hpp"
#include "stand-ins/user_manager.hpp"
#include "support/http_client.hpp"
#include "support/support.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::client;
using test::eventually;
using test::final_tokens;

// Far below the 90 s sd-bus waits on its own for a bus that accepted the
// connection: an answer that took this long waited on the bus.
constexpr auto kUnbounded = 20s;

class HostileBus : public test::DesktopDaemon {
protected:
    HostileBus() {
        desktop.clients({client("0x1a", "foot")});
        desktop.active("0x1a");
        // Each copy forks a server that serves the clipboard, as wl-copy does.
        desktop.fixture("wl-copy.serve", "");
        soniox.script(final_tokens("Hello world."));
    }
    // How long `act` took, with the failure when it took longer than kUnbounded.
    static void answers_in_time(const char* what, const std::function<void()>& act) {
        const auto start = std::chrono::steady_clock::now();
        act();
        EXPECT_LT(std::chrono::steady_clock::now() - start, kUnbounded) << what;
    }
    Json page(const std::string& target) {
        const auto port = static_cast<std::uint16_t>(std::stoi(test::read_file(home.runtime_dir() / "port")));
        auto reply = test::http_exchange(
            port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        return reply.status == 200 ? Json::parse(reply.body) : Json();
    }
};

TEST_F(HostileBus, DictationsStatusAndPagesAnswerAsWithoutABusAndAStopEndsInItsBound) {
    std::optional<test::UserManager> manager;
    std::optional<test::BrokenBusSocket> socket;
    struct Case {
        const char* name;
        std::function<std::string()> bus;  // arranges it; its address
        std::function<void()> between;     // between two copies
        bool kept;                         // the copies are kept
        const char* cause;                 // what clipboard_not_kept says otherwise
    };
    const Case cases[] = {
        {"accepts and never answers",
         [&] {
             socket.emplace(home.home() / "hung", true);
             return socket->address();
         },
         {}, false, "the session bus did not answer within 2 s"},
        {"a bus daemon that is stopped",
         [&] {
             manager.emplace(desktop.state_dir());
             manager->bus().pause();
             return manager->address();
         },
         {}, false, "the session bus did not answer within 2 s"},
        {"refuses",
         [&] {
             manager.reset();
             socket.emplace(home.home() / "refusing", false);
             return socket->address();
         },
         {}, false, "the session bus refused the connection (Connection refused)"},
        {"a manager that answers slowly",
         [&] {
             manager.emplace(desktop.state_dir());
             desktop.fixture("systemd.job_delay_ms", "1200");
             return manager->address();
         },
         {}, true, ""},
        {"restarted between copies",
         [&] {
             desktop.remove_fixture("systemd.job_delay_ms");
             manager.emplace(desktop.state_dir());
             return manager->address();
         },
         [&] { manager->restart_bus(); }, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(log_path(), "");
        test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.bus());
        // Plain pastes: each leaves its text on the clipboard to keep.
        start(Json{{"private_clipboard_enabled", false}});
        // With a manager, each hand-over is awaited before the next copy,
        // which would end the clipboard's server before it was kept.
        std::size_t handed = 0;
        auto kept = [&] {
            if (!c.kept) return;
            ++handed;
            ASSERT_TRUE(eventually([&] { return events("clipboard_kept").size() == handed; }, kUnbounded)) << log();
            if (c.between) c.between();
        };
        // Two: the copies below copy the one before the last.
        answers_in_time("a dictation", [&] {
            dictate();
            EXPECT_EQ(finished(1)["phase"], "idle");
        });
        kept();
        answers_in_time("a second dictation", [&] {
            dictate();
            EXPECT_EQ(finished(2)["phase"], "idle");
        });
        kept();
        // Without a manager, more copies than the blocking pool has
        // threads, each handed over in the background.
        const int copies = c.kept ? 3 : 12;
        for (int i = 0; i < copies; ++i) {
            answers_in_time("a copy", [&] {
                auto copy = test::run_kivo({"copy-last-transcription"});
                EXPECT_EQ(copy.out, "{\"ok\":true}\n") << copy.err;
            });
            kept();
        }
        answers_in_time("status", [&] { EXPECT_EQ(status()["phase"], "idle"); });
        answers_in_time("the history page", [&] { EXPECT_TRUE(page("/api/history")["items"].is_array()); });
        answers_in_time("a dictation after them", [&] {
            dictate();
            EXPECT_EQ(finished(3)["phase"], "idle");
        });
        if (c.kept) {
            kept();
            EXPECT_TRUE(events("clipboard_not_kept").empty()) << log();
        } else {
            EXPECT_TRUE(events("clipboard_kept").empty());
            // The first says why; those asked for while it waited were given up.
            auto not_kept = events("clipboard_not_kept");
            ASSERT_FALSE(not_kept.empty());
            EXPECT_EQ(not_kept.front()["error"], std::string("could not reach the service manager: ") + c.cause)
                << log();
            for (const auto& e : not_kept)
                EXPECT_TRUE(e["error"] == not_kept.front()["error"] ||
                            e["error"] == "an earlier hand-over to the service manager is still running")
                    << e.dump();
        }
        answers_in_time("the stop", [&] { EXPECT_EQ(daemon->terminate(kUnbounded), 0) << log(); });
        daemon.reset();
        fs::remove(home.runtime_dir() / "port");
        if (manager) manager->bus().resume();
    }
}

}  // namespace
}  // namespace kivo
