/*
 * Runs a small D-Bus service on its own connection, whose event loop has its own thread, so a test
 * can exercise tray code and then block until its registrations arrive. The registration handler
 * appends to a list under the mutex and wakes the waiter; the items property and wait_for read
 * that same list under the same mutex.
 */
#pragma once
// Stand-in StatusNotifierWatcher for tray tests: claims
// org.kde.StatusNotifierWatcher on a bus and records every item registration
// (the service argument and the caller's unique name).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace kivo::test {

class StandInWatcher {
public:
    struct Registration {
        std::string service;
        std::string sender;
    };

    explicit StandInWatcher(const std::string& bus_address)
        : connection_(sdbus::createSessionBusConnectionWithAddress(bus_address)) {
        // The object is completed before the name is requested, so a client that sees the name
        // finds the methods and properties there. The loop starts last.
        object_ = sdbus::createObject(*connection_, "/StatusNotifierWatcher");
        const char* iface = "org.kde.StatusNotifierWatcher";
        object_->registerMethod("RegisterStatusNotifierItem")
            .onInterface(iface)
            .implementedAs([this](const std::string& service) {
                std::lock_guard lock(mutex_);
                // The sender must be read here, as the message being processed is available only
                // while its handler runs.
                registrations_.push_back({service, object_->getCurrentlyProcessedMessage()->getSender()});
                changed_.notify_all();
            });
        object_->registerMethod("RegisterStatusNotifierHost").onInterface(iface).implementedAs([](const std::string&) {
        });
        object_->registerProperty("RegisteredStatusNotifierItems").onInterface(iface).withGetter([this] {
            std::lock_guard lock(mutex_);
            std::vector<std::string> services;
            for (auto& r : registrations_) services.push_back(r.service);
            return services;
        });
        object_->registerProperty("IsStatusNotifierHostRegistered").onInterface(iface).withGetter([] { return true; });
        object_->registerProperty("ProtocolVersion").onInterface(iface).withGetter([] { return int32_t{0}; });
        object_->finishRegistration();
        connection_->requestName("org.kde.StatusNotifierWatcher");
        connection_->enterEventLoopAsync();
    }

    ~StandInWatcher() {
        // Leaving the loop comes first: a handler still running would use the object, mutex and
        // list while they are destroyed.
        connection_->leaveEventLoop();
        object_.reset();
    }

    // Waits until at least `count` registrations arrived; returns them all.
    std::vector<Registration> wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        // The wait's result is dropped, so after the limit the caller gets however many arrived,
        // perhaps fewer than `count`, and must check the size.
        changed_.wait_for(lock, limit, [&] { return registrations_.size() >= count; });
        return registrations_;
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Registration> registrations_;
};

}  // namespace kivo::test
