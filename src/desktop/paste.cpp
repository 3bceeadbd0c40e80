#include "desktop/paste.hpp"

#include <algorithm>
#include <optional>

#include "core/error.hpp"
#include "runtime/task.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/hyprctl.hpp"
#include "desktop/hyprland.hpp"
#include "desktop/window_address.hpp"

namespace kivo::desktop {

namespace {

constexpr auto kSubmitPause = std::chrono::milliseconds(150);
// A submap read no longer needed is killed and reaped within this.
constexpr auto kReadEndLimit = std::chrono::seconds(3);

constexpr std::string_view kModifiers[] = {"", "ALT", "CTRL", "SHIFT", "SUPER"};
constexpr std::string_view kKeys[] = {"V", "Insert", "Return"};

template <class List>
bool listed(const List& list, std::string_view value) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

void check_cancel(const std::atomic<bool>& cancel) {
    if (cancel.load()) throw Error("delivery cancelled");
}

// The part of a paste between the optional submap switches. `written` is
// what the clipboard now holds, once it does.
runtime::Awaitable<void> paste_scoped(const std::string& address, const std::string& text, const Shortcut& shortcut,
                                      bool submit, bool private_paste, const std::atomic<bool>& cancel,
                                      std::optional<WrittenText>& written) {
    check_cancel(cancel);
    written = co_await write_clipboard(text, private_paste);
    check_cancel(cancel);
    co_await send_shortcut(address, shortcut.mods, shortcut.key);
    if (!submit) co_return;
    co_await runtime::sleep_for(kSubmitPause);
    check_cancel(cancel);
    co_await send_shortcut(address, "", "Return");
}

// paste_into once the submap has been read: `current` is its answer.
runtime::Awaitable<void> paste_under_submap(std::string address, std::string text, Shortcut keys, bool submit,
                                            bool private_paste, const std::atomic<bool>& cancel,
                                            std::string current) {
    // The recording bindings must not act on the synthetic keys.
    const bool suppressed = current == "kivo_recording";
    if (suppressed) co_await submap("kivo_suppress");

    std::optional<WrittenText> written;
    std::optional<Error> failure;
    try {
        co_await paste_scoped(address, text, keys, submit, private_paste, cancel, written);
    } catch (const Error& e) {
        failure = e;
    }
    if (written) {
        auto executor = co_await runtime::asio::this_coro::executor;
        // Private text must not stay on the clipboard, however the paste
        // ended. The restore compares the clipboard with what was written,
        // which lacks the text's control characters.
        if (private_paste) schedule_clipboard_restore(executor, std::move(written->text), written->generation);
        // Otherwise the text stays on the clipboard for the user to paste
        // again, and outlives Kivo's unit; kept in the background, as
        // nothing of the paste waits for it.
        else schedule_keep_clipboard(executor, written->server_group);
    }
    if (suppressed) co_await submap("reset");
    if (failure) throw *failure;
}

// The address of an active window as Hyprland describes it ("paste target is
// invalid").
std::string target_address(const Json& window) {
    auto address = window.is_object() ? window.find("address") : window.end();
    if (address == window.end() || !address->is_string() ||
        !valid_target_address(address->get_ref<const std::string&>()))
        throw Error("paste target is invalid");
    return address->get<std::string>();
}

// The focused window's address ("could not identify focused window", "paste
// target is invalid"), read now unless the caller just read the window.
runtime::Awaitable<std::string> focused_address(std::optional<Json> focused = std::nullopt) {
    if (focused) co_return target_address(*focused);
    Json window;
    try {
        window = co_await active_window();
    } catch (const Error& e) {
        throw e.wrap("could not identify focused window");
    }
    co_return target_address(window);
}

struct FocusAndSubmap {
    std::string address;
    std::string submap;
};

}  // namespace

Shortcut parse_shortcut(std::string_view text) {
    std::string normal;
    for (char c : text) {
        if (c == ' ') continue;
        normal += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (normal == "CTRL,V" || normal == "CONTROL,V") return {"CTRL", "V"};
    if (normal == "SHIFT,INSERT") return {"SHIFT", "Insert"};
    throw Error("unsupported paste shortcut");
}

runtime::Awaitable<void> send_shortcut(std::string address, std::string mods, std::string key) {
    if (!valid_target_address(address) || !listed(kModifiers, mods) || !listed(kKeys, key))
        throw Error("invalid synthetic shortcut");
    co_await hypr_dispatch(shortcut_expression(address, mods, key));
}

runtime::Awaitable<void> paste(std::string text, std::string shortcut, bool submit, bool private_paste,
                               const std::atomic<bool>& cancel, std::optional<runtime::Event> ready,
                               std::optional<Json> focused) {
    check_cancel(cancel);
    if (text.empty()) throw Error("cannot paste empty text");
    std::optional<Shortcut> keys;
    try {
        keys = parse_shortcut(shortcut);
    } catch (const Error&) {
        // paste_into refuses it once the window is known, before any submap read.
    }
    if (!keys) {
        auto address = co_await focused_address(std::move(focused));
        if (ready) co_await ready->wait();
        co_await paste_into(std::move(address), std::move(text), std::move(shortcut), submit, private_paste, cancel);
        co_return;
    }

    // A window the caller has just read needs no read beside the submap's,
    // and one without a usable address ends the paste before any read.
    if (focused) {
        auto address = target_address(*focused);
        check_cancel(cancel);
        auto current = co_await current_submap();
        if (ready) co_await ready->wait();
        co_await paste_under_submap(std::move(address), std::move(text), std::move(*keys), submit, private_paste,
                                    cancel, std::move(current));
        co_return;
    }

    // The submap is read beside the active window: both only read the
    // compositor, and one after the other each costs a program's start on
    // the way to the paste. Each answer is taken up where the paste would
    // ask for it, so what ends a paste, and with which error, stays as it
    // was; a paste that ends before that point only read the submap in vain.
    auto reads = [&cancel](runtime::TaskScope& scope) -> runtime::Awaitable<FocusAndSubmap> {
        auto submap_read = scope.spawn(current_submap());
        FocusAndSubmap out;
        out.address = co_await focused_address();
        check_cancel(cancel);
        out.submap = co_await submap_read.join();
        co_return out;
    };
    auto read = runtime::scoped(kReadEndLimit, std::move(reads));
    auto found = co_await std::move(read);
    if (ready) co_await ready->wait();
    co_await paste_under_submap(std::move(found.address), std::move(text), std::move(*keys), submit, private_paste,
                                cancel, std::move(found.submap));
}

runtime::Awaitable<void> paste_into(std::string address, std::string text, std::string shortcut, bool submit,
                                    bool private_paste, const std::atomic<bool>& cancel) {
    check_cancel(cancel);
    if (text.empty()) throw Error("cannot paste empty text");
    if (!valid_target_address(address)) throw Error("paste target is invalid");
    Shortcut keys = parse_shortcut(shortcut);
    auto current = co_await current_submap();
    co_await paste_under_submap(std::move(address), std::move(text), std::move(keys), submit, private_paste, cancel,
                                std::move(current));
}

}  // namespace kivo::desktop
