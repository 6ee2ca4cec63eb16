#pragma once
// Tells the main window that a volume was mounted or unmounted, so it can
// refresh what depends on the external library. It does not look at which
// volume changed. Calls are made on the main thread; the callback always runs
// later on the main queue, and only while the observation that registered it
// is still the current one (a restart or stop makes queued deliveries stale).
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace moorwick {

class NotificationCenter;

class AppLibraryVolumeObserver {
public:
    // Runs a task on the main thread later (the interface's event loop).
    using MainQueue = std::function<void(std::function<void()>)>;

    AppLibraryVolumeObserver(NotificationCenter& center, MainQueue mainQueue);
    ~AppLibraryVolumeObserver();
    AppLibraryVolumeObserver(const AppLibraryVolumeObserver&) = delete;
    AppLibraryVolumeObserver& operator=(const AppLibraryVolumeObserver&) = delete;

    // `true` for a mount, `false` for an unmount. Replaces an earlier observation.
    void start(std::function<void(bool mounted)> onChange);
    void stop();
    bool isObserving() const { return !observers_.empty(); }

private:
    struct Life {
        std::string generation;
    };

    NotificationCenter& center_;
    MainQueue mainQueue_;
    std::vector<uint64_t> observers_;
    std::shared_ptr<Life> life_;
};

}  // namespace moorwick
