#include "tray/status_notifier.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <sdbus-c++/sdbus-c++.h>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace kivo::tray {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr auto kConstant = sdbus::Flags::CONST_PROPERTY_VALUE;
// Hosts learn of these through NewTitle, NewIcon and NewToolTip.
constexpr auto kFollowsModel = sdbus::Flags::EMITS_NO_SIGNAL;
constexpr const char* kUnknownId = "com.canonical.dbusmenu.Error.UnknownId";

using Pixmap = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;
using Pixmaps = std::vector<Pixmap>;
using WireToolTip = sdbus::Struct<std::string, Pixmaps, std::string, std::string>;
using Properties = std::map<std::string, sdbus::Variant>;
// dbusmenu's recursive (ia{sv}av): children travel as variants of the same struct.
using Layout = sdbus::Struct<int32_t, Properties, std::vector<sdbus::Variant>>;

std::atomic<unsigned> instance_counter{0};

// dbusmenu reads "_x" as an access key and "__" as one underscore.
std::string escape_label(const std::string& label) {
    std::string out;
    out.reserve(label.size());
    for (char c : label) {
        out.push_back(c);
        if (c == '_') out.push_back('_');
    }
    return out;
}

template <class T>
void constant(sdbus::IObject& object, const char* interface, const char* name, T value) {
    object.registerProperty(name).onInterface(interface).withUpdateBehavior(kConstant).withGetter(
        [value = std::move(value)] { return value; });
}

bool same_layout(const std::vector<MenuItem>& a, const std::vector<MenuItem>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].label != b[i].label || a[i].enabled != b[i].enabled) return false;
    }
    return true;
}

}  // namespace

struct StatusNotifierItem::Impl {
    std::unique_ptr<TrayModel> model;
    std::string name;
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IObject> item;
    std::unique_ptr<sdbus::IObject> menu_object;
    std::unique_ptr<sdbus::IProxy> watcher;
    sdbus::Slot watcher_match;

    // Menu as last published. Every layout change gets fresh item ids, so a
    // click that the host sends for an item of an older layout can't run the
    // action of whatever now sits at that position.
    std::vector<MenuItem> items;
    int32_t first_id = 1;
    uint32_t revision = 1;
    std::string title;
    std::string icon_name;
    ToolTip tool_tip;

    UniqueFd wake;
    std::mutex mutex;
    std::deque<std::function<void(TrayModel&)>> updates;
    bool stop_requested = false;
    bool stopped = false;
    std::thread thread;

    // ---- menu -----------------------------------------------------------

    const MenuItem* find(int32_t id) const {
        if (id < first_id) return nullptr;
        auto index = static_cast<std::size_t>(id - first_id);
        return index < items.size() ? &items[index] : nullptr;
    }

    static Properties filtered(Properties all, const std::vector<std::string>& names) {
        if (names.empty()) return all;
        Properties out;
        for (const auto& n : names) {
            auto it = all.find(n);
            if (it != all.end()) out.emplace(n, it->second);
        }
        return out;
    }

    Properties properties_of(int32_t id) const {
        if (id == 0) return {{"children-display", sdbus::Variant(std::string("submenu"))}};
        const MenuItem* entry = find(id);
        if (!entry) throw sdbus::Error(kUnknownId, "Unknown menu item id " + std::to_string(id));
        if (entry->kind == MenuItem::Kind::Separator)
            return {{"type", sdbus::Variant(std::string("separator"))}, {"visible", sdbus::Variant(true)}};
        return {
            {"type", sdbus::Variant(std::string("standard"))},
            {"label", sdbus::Variant(escape_label(entry->label))},
            {"enabled", sdbus::Variant(entry->enabled)},
            {"visible", sdbus::Variant(true)},
        };
    }

    std::vector<int32_t> all_ids() const {
        std::vector<int32_t> ids{0};
        for (std::size_t i = 0; i < items.size(); ++i) ids.push_back(first_id + static_cast<int32_t>(i));
        return ids;
    }

    std::tuple<uint32_t, Layout> get_layout(int32_t parent, int32_t depth, const std::vector<std::string>& names) {
        Layout layout{parent, filtered(properties_of(parent), names), {}};
        if (parent == 0 && depth != 0) {
            for (std::size_t i = 0; i < items.size(); ++i) {
                int32_t id = first_id + static_cast<int32_t>(i);
                std::get<2>(layout).emplace_back(Layout{id, filtered(properties_of(id), names), {}});
            }
        }
        return {revision, std::move(layout)};
    }

    std::vector<sdbus::Struct<int32_t, Properties>> group_properties(std::vector<int32_t> ids,
                                                                     const std::vector<std::string>& names) {
        if (ids.empty()) ids = all_ids();
        std::vector<sdbus::Struct<int32_t, Properties>> out;
        for (int32_t id : ids) {
            if (id != 0 && !find(id)) continue;
            out.emplace_back(id, filtered(properties_of(id), names));
        }
        return out;
    }

    sdbus::Variant property(int32_t id, const std::string& name) {
        auto all = properties_of(id);
        auto it = all.find(name);
        if (it == all.end()) throw sdbus::Error(kUnknownId, "Unknown menu item property " + name);
        return it->second;
    }

    // False when the id names no item.
    bool event(int32_t id, const std::string& event_id) {
        const MenuItem* entry = find(id);
        if (id != 0 && !entry) return false;
        if (entry && event_id == "clicked" && entry->enabled && entry->activate) entry->activate();
        return true;
    }

    // Re-reads the model; tells the host only about what changed.
    void republish(bool announce) {
        auto fresh = model->menu();
        bool layout_changed = !same_layout(items, fresh);
        if (layout_changed) {
            int64_t next = static_cast<int64_t>(first_id) + static_cast<int64_t>(items.size());
            if (next + static_cast<int64_t>(fresh.size()) > INT32_MAX) next = 1;
            first_id = static_cast<int32_t>(next);
            ++revision;
        }
        items = std::move(fresh);

        auto new_title = model->title();
        auto new_icon = model->icon_name();
        auto new_tip = model->tool_tip();
        bool title_changed = new_title != title, icon_changed = new_icon != icon_name,
             tip_changed = new_tip != tool_tip;
        title = std::move(new_title);
        icon_name = std::move(new_icon);
        tool_tip = std::move(new_tip);
        if (!announce) return;

        if (layout_changed)
            menu_object->emitSignal("LayoutUpdated").onInterface(kMenuInterface).withArguments(revision, int32_t{0});
        if (title_changed) item->emitSignal("NewTitle").onInterface(kItemInterface);
        if (icon_changed) item->emitSignal("NewIcon").onInterface(kItemInterface);
        if (tip_changed) item->emitSignal("NewToolTip").onInterface(kItemInterface);
    }

    // ---- registration ---------------------------------------------------

    void register_objects() {
        item = sdbus::createObject(*connection, kItemPath);
        const std::string none;
        constant(*item, kItemInterface, "Category", std::string("ApplicationStatus"));
        constant(*item, kItemInterface, "Id", model->id());
        constant(*item, kItemInterface, "Status", std::string("Active"));
        constant(*item, kItemInterface, "WindowId", int32_t{0});
        constant(*item, kItemInterface, "IconThemePath", none);
        constant(*item, kItemInterface, "Menu", sdbus::ObjectPath(kMenuPath));
        // The menu is the item's only interaction: hosts open it on a primary click too.
        constant(*item, kItemInterface, "ItemIsMenu", true);
        constant(*item, kItemInterface, "IconPixmap", Pixmaps{});
        constant(*item, kItemInterface, "OverlayIconName", none);
        constant(*item, kItemInterface, "OverlayIconPixmap", Pixmaps{});
        constant(*item, kItemInterface, "AttentionIconName", none);
        constant(*item, kItemInterface, "AttentionIconPixmap", Pixmaps{});
        constant(*item, kItemInterface, "AttentionMovieName", none);
        item->registerProperty("Title")
            .onInterface(kItemInterface)
            .withUpdateBehavior(kFollowsModel)
            .withGetter([this] { return title; });
        item->registerProperty("IconName")
            .onInterface(kItemInterface)
            .withUpdateBehavior(kFollowsModel)
            .withGetter([this] { return icon_name; });
        item->registerProperty("ToolTip")
            .onInterface(kItemInterface)
            .withUpdateBehavior(kFollowsModel)
            .withGetter([this] {
                return WireToolTip{tool_tip.icon_name, Pixmaps{}, tool_tip.title, tool_tip.description};
            });
        for (const char* m : {"ContextMenu", "Activate", "SecondaryActivate"}) {
            item->registerMethod(m)
                .onInterface(kItemInterface)
                .withInputParamNames("x", "y")
                .implementedAs([](int32_t, int32_t) {});
        }
        item->registerMethod("Scroll")
            .onInterface(kItemInterface)
            .withInputParamNames("delta", "orientation")
            .implementedAs([](int32_t, const std::string&) {});
        for (const char* s : {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"})
            item->registerSignal(s).onInterface(kItemInterface);
        item->registerSignal("NewStatus").onInterface(kItemInterface).withParameters<std::string>("status");
        item->finishRegistration();

        menu_object = sdbus::createObject(*connection, kMenuPath);
        constant(*menu_object, kMenuInterface, "Version", uint32_t{3});
        constant(*menu_object, kMenuInterface, "TextDirection", std::string("ltr"));
        constant(*menu_object, kMenuInterface, "Status", std::string("normal"));
        constant(*menu_object, kMenuInterface, "IconThemePath", std::vector<std::string>{});
        menu_object->registerMethod("GetLayout")
            .onInterface(kMenuInterface)
            .withInputParamNames("parentId", "recursionDepth", "propertyNames")
            .withOutputParamNames("revision", "layout")
            .implementedAs([this](int32_t parent, int32_t depth, const std::vector<std::string>& names) {
                return get_layout(parent, depth, names);
            });
        menu_object->registerMethod("GetGroupProperties")
            .onInterface(kMenuInterface)
            .withInputParamNames("ids", "propertyNames")
            .withOutputParamNames("properties")
            .implementedAs([this](const std::vector<int32_t>& ids, const std::vector<std::string>& names) {
                return group_properties(ids, names);
            });
        menu_object->registerMethod("GetProperty")
            .onInterface(kMenuInterface)
            .withInputParamNames("id", "name")
            .withOutputParamNames("value")
            .implementedAs([this](int32_t id, const std::string& name) { return property(id, name); });
        menu_object->registerMethod("Event")
            .onInterface(kMenuInterface)
            .withInputParamNames("id", "eventId", "data", "timestamp")
            .implementedAs([this](int32_t id, const std::string& event_id, const sdbus::Variant&, uint32_t) {
                if (!event(id, event_id)) throw sdbus::Error(kUnknownId, "Unknown menu item id " + std::to_string(id));
            });
        menu_object->registerMethod("EventGroup")
            .onInterface(kMenuInterface)
            .withInputParamNames("events")
            .withOutputParamNames("idErrors")
            .implementedAs(
                [this](const std::vector<sdbus::Struct<int32_t, std::string, sdbus::Variant, uint32_t>>& events) {
                    std::vector<int32_t> unknown;
                    for (const auto& e : events) {
                        if (!event(std::get<0>(e), std::get<1>(e))) unknown.push_back(std::get<0>(e));
                    }
                    return unknown;
                });
        menu_object->registerMethod("AboutToShow")
            .onInterface(kMenuInterface)
            .withInputParamNames("id")
            .withOutputParamNames("needUpdate")
            .implementedAs([](int32_t) { return false; });
        menu_object->registerMethod("AboutToShowGroup")
            .onInterface(kMenuInterface)
            .withInputParamNames("ids")
            .withOutputParamNames("updatesNeeded", "idErrors")
            .implementedAs([this](const std::vector<int32_t>& ids) {
                std::vector<int32_t> unknown;
                for (int32_t id : ids) {
                    if (id != 0 && !find(id)) unknown.push_back(id);
                }
                return std::tuple<std::vector<int32_t>, std::vector<int32_t>>(std::vector<int32_t>{}, unknown);
            });
        menu_object->registerSignal("ItemsPropertiesUpdated")
            .onInterface(kMenuInterface)
            .withParameters<std::vector<sdbus::Struct<int32_t, Properties>>,
                            std::vector<sdbus::Struct<int32_t, std::vector<std::string>>>>("updatedProps",
                                                                                           "removedProps");
        menu_object->registerSignal("LayoutUpdated")
            .onInterface(kMenuInterface)
            .withParameters<uint32_t, int32_t>("revision", "parent");
        menu_object->registerSignal("ItemActivationRequested")
            .onInterface(kMenuInterface)
            .withParameters<int32_t, uint32_t>("id", "timestamp");
        menu_object->finishRegistration();
    }

    void register_with_watcher() {
        // Asynchronous: a watcher that is slow or absent must not hold up the bus.
        watcher->callMethodAsync("RegisterStatusNotifierItem")
            .onInterface(kWatcherName)
            .withArguments(name)
            .uponReplyInvoke([](const sdbus::Error*) {});
    }

    void watch_for_watcher() {
        watcher = sdbus::createProxy(*connection, kWatcherName, kWatcherPath);
        std::string rule = std::string(
                               "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                               "member='NameOwnerChanged',path='/org/freedesktop/DBus',arg0='") +
                           kWatcherName + "'";
        watcher_match = connection->addMatch(rule, [this](sdbus::Message& message) {
            std::string watched, old_owner, new_owner;
            message >> watched >> old_owner >> new_owner;
            if (!new_owner.empty()) register_with_watcher();
        });
        register_with_watcher();
    }

    // ---- bus thread -----------------------------------------------------

    void post(std::function<void(TrayModel&)> change) {
        {
            std::lock_guard lock(mutex);
            if (stop_requested) return;
            updates.push_back(std::move(change));
        }
        wake_up();
    }

    void wake_up() {
        uint64_t one = 1;
        while (::write(wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    // True when the thread should end.
    bool run_updates() {
        uint64_t count;
        while (::read(wake.get(), &count, sizeof count) < 0 && errno == EINTR) {
        }
        std::deque<std::function<void(TrayModel&)>> pending;
        bool stop;
        {
            std::lock_guard lock(mutex);
            pending.swap(updates);
            stop = stop_requested;
        }
        for (auto& change : pending) {
            change(*model);
            try {
                republish(true);
            } catch (const sdbus::Error&) {
                // A host that misses one change catches up at the next GetLayout.
            }
        }
        return stop;
    }

    void loop() {
        while (true) {
            sdbus::IConnection::PollData data;
            try {
                while (connection->processPendingRequest()) {
                }
                data = connection->getEventLoopPollData();
            } catch (const sdbus::Error&) {
                // The bus went away: keep taking updates so callers never block,
                // and end when asked to.
                data = {-1, 0, UINT64_MAX};
            }
            pollfd fds[2] = {{wake.get(), POLLIN, 0}, {data.fd, data.events, 0}};
            int timeout = -1;
            if (auto relative = data.getRelativeTimeout()) {
                auto ms = (relative->count() + 999) / 1000;
                timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
            }
            int ready = ::poll(fds, data.fd >= 0 ? 2 : 1, timeout);
            if (ready < 0 && errno != EINTR) return;
            if (ready > 0 && (fds[0].revents & POLLIN) && run_updates()) return;
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
            stopped = true;
            stop_requested = true;
        }
        wake_up();
        if (thread.joinable()) thread.join();
        try {
            watcher_match.reset();
            connection->releaseName(name);
            menu_object.reset();
            item.reset();
            watcher.reset();
            connection.reset();  // flushes what is still queued
        } catch (const sdbus::Error&) {
            // Withdrawn anyway: the bus drops our name when the connection closes.
        }
    }
};

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StatusNotifierItem::~StatusNotifierItem() {
    if (impl_) impl_->stop();
}

std::unique_ptr<StatusNotifierItem> StatusNotifierItem::publish(std::unique_ptr<TrayModel> model,
                                                                const PublishOptions& options) {
    auto impl = std::make_unique<Impl>();
    impl->model = std::move(model);
    impl->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++instance_counter);
    impl->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl->wake) throw system_error("could not create the tray's wake-up descriptor", errno);
    try {
        impl->connection = options.bus_address ? sdbus::createSessionBusConnectionWithAddress(*options.bus_address)
                                               : sdbus::createSessionBusConnection();
        impl->republish(false);
        impl->register_objects();
        impl->connection->requestName(impl->name);
        impl->watch_for_watcher();
    } catch (const sdbus::Error& e) {
        throw Error(e.getMessage().empty() ? e.getName() : e.getMessage() + " (" + e.getName() + ")");
    }
    auto* raw = impl.get();
    impl->thread = std::thread([raw] { raw->loop(); });
    return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(impl)));
}

void StatusNotifierItem::update(std::function<void(TrayModel&)> change) { impl_->post(std::move(change)); }

void StatusNotifierItem::shutdown() { impl_->stop(); }

const std::string& StatusNotifierItem::bus_name() const { return impl_->name; }

}  // namespace kivo::tray
