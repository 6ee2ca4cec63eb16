#pragma once
// The process's default notification center: named notifications posted by
// one part of the program and delivered synchronously, on the posting thread,
// to every observer of that name. Posting takes no lock while observers run,
// so an observer may post or read the poster's state again.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace moorwick {

class NotificationCenter {
public:
    using Observer = std::function<void(const std::string& name, const void* object)>;

    static NotificationCenter& defaultCenter();

    // Observes `name` until the returned token is released.
    [[nodiscard]] std::shared_ptr<void> addObserver(const std::string& name, Observer observer);
    void post(const std::string& name, const void* object = nullptr);

private:
    struct Registration {
        std::string name;
        std::shared_ptr<Observer> observer;
    };
    std::mutex mutex_;
    std::vector<Registration> registrations_;
};

}  // namespace moorwick
