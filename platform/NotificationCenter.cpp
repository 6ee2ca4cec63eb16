/*
 * Keeps observers in one mutex-guarded list and calls those matching a posted name in the order
 * they were added.
 */
#include "platform/NotificationCenter.hpp"

#include <algorithm>

namespace moorwick {

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never deleted, so tokens released while the process exits still find a live center.
    static NotificationCenter* center = new NotificationCenter();
    return *center;
}

std::shared_ptr<void> NotificationCenter::addObserver(const std::string& name, Observer observer) {
    auto shared = std::make_shared<Observer>(std::move(observer));
    {
        std::lock_guard lock(mutex_);
        registrations_.push_back({name, shared});
    }
    std::weak_ptr<Observer> weak = shared;
    // The deleter runs when the last copy of the token goes, even though its pointer is null.
    return std::shared_ptr<void>(nullptr, [this, weak](void*) {
        std::lock_guard lock(mutex_);
        auto held = weak.lock();
        registrations_.erase(std::remove_if(registrations_.begin(), registrations_.end(),
                                            [&](const Registration& r) { return r.observer == held; }),
                             registrations_.end());
    });
}

void NotificationCenter::post(const std::string& name, const void* object) {
    // These copies keep each observer alive past the lock; one unregistered meanwhile may still be
    // called once.
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& r : registrations_)
            if (r.name == name) targets.push_back(r.observer);
    }
    for (const auto& observer : targets) (*observer)(name, object);
}

}  // namespace moorwick
