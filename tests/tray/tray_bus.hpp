/*
 * Fetches the tray's menu over D-Bus, flattens it into rows that tests can compare, and sends
 * clicks by item id. Nothing is cached: each read or lookup by label asks for the layout again, so
 * an id is only as fresh as the call that found it. Calls are made on the test's thread while
 * signals arrive on the connection's event loop thread, and the two share an atomic counter.
 */
#pragma once
// Test helpers for the tray on a private session bus (stand-ins/private_bus.hpp):
// a client that reads and clicks the menu the way a tray host does.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "stand-ins/private_bus.hpp"
#include "support/support.hpp"

namespace kivo::test {

// Item ids are left out, so rows still compare equal when a new layout renumbers its items.
struct MenuRow {
    std::string type;
    std::string label;
    bool enabled;
    friend bool operator==(const MenuRow&, const MenuRow&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const MenuRow& r) {
    return os << "{" << r.type << ", \"" << r.label << "\", " << (r.enabled ? "enabled" : "disabled") << "}";
}

// The tray's fixed rows above its dictations.
inline std::vector<MenuRow> fixed_menu_rows() {
    return {
        {"standard", "Settings\u2026", true},     {"standard", "History\u2026", true},
        {"standard", "Feedback\u2026", true},     {"separator", "", true},
        {"standard", "Recent dictations", false}, {"separator", "", true},
    };
}

// Reads and clicks the dbusmenu of one item, and counts its LayoutUpdated signals.
class MenuClient {
public:
    using Properties = std::map<std::string, sdbus::Variant>;
    using Layout = sdbus::Struct<int32_t, Properties, std::vector<sdbus::Variant>>;
    static constexpr const char* kInterface = "com.canonical.dbusmenu";

    MenuClient(const std::string& bus_address, const std::string& item_name)
        : connection_(sdbus::createSessionBusConnectionWithAddress(bus_address)) {
        proxy_ = sdbus::createProxy(*connection_, item_name, "/MenuBar");
        // Parent 0 is the root, so an update of a submenu alone is not counted.
        proxy_->uponSignal("LayoutUpdated").onInterface(kInterface).call([this](uint32_t, int32_t parent) {
            if (parent == 0) ++layout_updates_;
        });
        proxy_->finishRegistration();
        connection_->enterEventLoopAsync();
    }
    // Stops the loop thread first so that no handler runs during teardown. The proxy then goes
    // before layout_updates_, which its handler writes and which would otherwise be destroyed
    // first, being declared last.
    ~MenuClient() {
        connection_->leaveEventLoop();
        proxy_.reset();
    }

    int layout_updates() const { return layout_updates_.load(); }

    Layout layout() {
        uint32_t revision;
        Layout root;
        // From the root, to unlimited depth, with no property filter.
        proxy_->callMethod("GetLayout")
            .onInterface(kInterface)
            .withArguments(0, -1, std::vector<std::string>{})
            .storeResultsTo(revision, root);
        return root;
    }

    std::vector<MenuRow> rows() {
        std::vector<MenuRow> out;
        auto root = layout();
        for (auto& child : std::get<2>(root)) {
            auto item = child.get<Layout>();
            auto& props = std::get<1>(item);
            auto text = [&](const char* key, std::string fallback) {
                auto it = props.find(key);
                return it == props.end() ? fallback : it->second.get<std::string>();
            };
            // A property the item omits takes its dbusmenu default: a bare label gives a standard,
            // enabled row.
            auto enabled = props.find("enabled");
            out.push_back(
                {text("type", "standard"), text("label", ""), enabled == props.end() || enabled->second.get<bool>()});
        }
        return out;
    }

    // The id of the first item labelled `label`.
    int32_t id_of(const std::string& label) {
        // Compares the label as sent, so an underscore must be given doubled, as in my__function.
        auto root = layout();
        for (auto& child : std::get<2>(root)) {
            auto item = child.get<Layout>();
            auto it = std::get<1>(item).find("label");
            if (it != std::get<1>(item).end() && it->second.get<std::string>() == label) return std::get<0>(item);
        }
        throw std::runtime_error("no menu item " + label);
    }

    void click(int32_t id) {
        // Waits for the reply, so an error from the tray, such as for a stale id, is thrown here
        // as sdbus::Error.
        proxy_->callMethod("Event")
            .onInterface(kInterface)
            .withArguments(id, std::string("clicked"), sdbus::Variant(std::string()), uint32_t{0});
    }
    void click(const std::string& label) { click(id_of(label)); }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
    std::atomic<int> layout_updates_{0};
};

}  // namespace kivo::test
