#pragma once
// The shared daemon state: every handle more than one task needs. Built once
// at start-up and cloned (copied) cheaply into each task; a copy shares every
// handle with the original. Nothing in it is replaced after start-up, only the
// values behind its locks change.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "action_conversation/service.hpp"
#include "composer/service.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "credentials/keys.hpp"
#include "daemon/engine/envelope.hpp"
#include "daemon/history_line.hpp"
#include "daemon/status.hpp"
#include "dictionary/service.hpp"
#include "feedback/service.hpp"
#include "provider_http/client.hpp"
#include "review/service.hpp"
#include "runtime/sync.hpp"
#include "store/repository.hpp"
#include "webapp/open.hpp"

namespace kivo::daemon {

// The two chords of the Hyprland bindings wrapper. The reader throws when the
// wrapper is missing or not readable (shortcuts::read at run time).
struct ShortcutLabels {
    std::string dictation;
    std::string execution;
};
using ShortcutsReader = std::function<ShortcutLabels(const std::filesystem::path& config_dir)>;

// Waits of the socket server and the dispatcher; tests shorten them.
struct Limits {
    std::chrono::milliseconds request_read{2000};
    std::chrono::milliseconds engine_reply{12000};
    // How long the engine's road (a press, a release, a paste) waits for the
    // personal dictionary before it goes on without it.
    std::chrono::milliseconds dictionary_wait{300};
    // How long a shortcut save waits for the restart gate before it gives up
    // and says what keeps Kivo busy: well inside the page's 40 s, which must
    // also hold the rewrite and Hyprland's reload.
    std::chrono::milliseconds shortcut_gate{10000};
    // The web routes that open the settings and setup windows.
    webapp::OpenTimings page_open;
};

// Where the browser's shortcut save stands: a second save is told what the
// first one is doing instead of queueing behind it.
enum class ShortcutSaveStep : std::uint8_t { None, WaitingForGate, Saving };

struct App {
    std::shared_ptr<const config::Paths> paths;
    std::shared_ptr<runtime::FifoMutex> write_lock;  // the personal dictionary file
    // The dictionary file as last read or written, parsed again only when it
    // changed on disk.
    std::shared_ptr<dictionary::FileCache> dictionary_cache = std::make_shared<dictionary::FileCache>();
    store::repository::Repository repository;
    // The sessions issued for saving and not on the disk yet; the start-up's
    // history work put off by another program's lock.
    std::shared_ptr<HistoryLine> history_line = std::make_shared<HistoryLine>();
    std::shared_ptr<runtime::RwLock<config::Settings>> settings;
    std::shared_ptr<runtime::RwLock<Status>> status;
    engine::EngineSender tx;
    std::string token;
    std::uint16_t port = 0;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<runtime::RwLock<credentials::Keys>> keys;
    // The one client of the daemon's provider requests; copies share its
    // connections.
    provider_http::Client http;
    // The correction review, the message composer and the follow-up
    // conversation about a voice action: each one shared record.
    review::ReviewService review;
    composer::ComposerService composer;
    action_conversation::Service conversation;
    // The draft left by the spoken feedback command, and the mutex of the
    // feedback key.
    std::shared_ptr<feedback::SharedState> feedback = std::make_shared<feedback::SharedState>();

    ShortcutsReader shortcuts;  // empty: no bindings wrapper support
    std::shared_ptr<std::atomic<ShortcutSaveStep>> shortcut_save =
        std::make_shared<std::atomic<ShortcutSaveStep>>(ShortcutSaveStep::None);
    Limits limits;

    static App create(config::Paths paths, config::Settings settings, credentials::Keys keys, engine::EngineSender tx,
                      std::uint16_t port, provider_http::Client http = provider_http::Client());

    // A handle on the personal dictionary file; every handle shares the one
    // writer lock, so all dictionary operations of the daemon are serialised,
    // and the one cache.
    dictionary::Service dictionary() const {
        return dictionary::Service(paths->data_dir, write_lock, dictionary_cache);
    }

    feedback::Service feedback_service() const { return feedback::Service(paths->config_dir, feedback); }

    // Snapshots taken under the read lock and released at once.
    runtime::Awaitable<config::Settings> settings_snapshot() const;
    runtime::Awaitable<credentials::Keys> keys_snapshot() const;
};

// The published copy of the live status: the overlay flags from the current
// settings and the shortcut labels from the bindings wrapper. Labels read are
// kept in the shared record, so a wrapper that cannot be read later leaves
// the last ones. Never fails.
runtime::Awaitable<Status> status_snapshot(const App& app);

}  // namespace kivo::daemon
