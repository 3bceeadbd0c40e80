#pragma once
// A StatusNotifierItem with a `com.canonical.dbusmenu` menu on the D-Bus
// session bus, for any model that supplies its properties and a flat menu.
//
// The item owns the model and serves the bus from a thread of its own; the
// model is read and changed only on that thread (callers go through
// `update`), so models need no locking.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::tray {

struct ToolTip {
    std::string icon_name;
    std::string title;
    std::string description;

    friend bool operator==(const ToolTip&, const ToolTip&) = default;
};

struct MenuItem {
    enum class Kind { Standard, Separator };
    Kind kind = Kind::Standard;
    std::string label;  // shown as is (underscores are not access keys)
    bool enabled = true;
    // Runs on the bus thread when the item is chosen: start work, don't do it.
    std::function<void()> activate;

    static MenuItem separator() { return MenuItem{Kind::Separator, {}, true, {}}; }
};

class TrayModel {
public:
    virtual ~TrayModel() = default;
    virtual std::string id() const = 0;
    virtual std::string title() const = 0;
    virtual std::string icon_name() const = 0;
    virtual ToolTip tool_tip() const = 0;
    // Built afresh whenever the menu is (re)published.
    virtual std::vector<MenuItem> menu() const = 0;
};

struct PublishOptions {
    // Bus to publish on; nullopt: the session bus named by the environment.
    std::optional<std::string> bus_address;
};

// Published item. The well-known name "org.kde.StatusNotifierItem-<pid>-<n>"
// is claimed for it and registered with the StatusNotifierWatcher now and
// whenever a watcher appears; a missing watcher or host is not an error.
class StatusNotifierItem {
public:
    // Throws kivo::Error (the bus library's failure as its message) when there
    // is no bus or the bus refuses the object or its name.
    static std::unique_ptr<StatusNotifierItem> publish(std::unique_ptr<TrayModel> model,
                                                       const PublishOptions& options = {});
    ~StatusNotifierItem();  // shuts down when not done yet
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // Queues `change` to run on the bus thread; afterwards the properties and
    // menu are read again and the host is told what changed. Returns at once;
    // ignored after shutdown.
    void update(std::function<void(TrayModel&)> change);

    // Runs the queued updates, withdraws the item from the bus and waits for
    // the bus thread to end.
    void shutdown();

    const std::string& bus_name() const;

    struct Impl;

private:
    explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::tray
