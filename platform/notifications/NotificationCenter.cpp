/*
 * Keeps observers under ascending tokens and calls those whose name matches a post, in the order
 * they were added. Registration, removal and matching take the lock; the calls run on copies after
 * its release.
 */
#include "platform/notifications/NotificationCenter.hpp"

#include <vector>

namespace moorwick {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

uint64_t NotificationCenter::addObserver(const std::string& name, Observer observer) {
    // The wrapper drops the object, so both kinds of observer fit one map.
    return addObserver(name, ObjectObserver([observer = std::move(observer)](const std::string& n, const std::string&) {
                           observer(n);
                       }));
}

uint64_t NotificationCenter::addObserver(const std::string& name, ObjectObserver observer) {
    std::lock_guard lock(mutex_);
    uint64_t token = nextToken_++;
    observers_.emplace(token, std::make_pair(name, std::move(observer)));
    return token;
}

void NotificationCenter::removeObserver(uint64_t token) {
    std::lock_guard lock(mutex_);
    // An unknown token is ignored. A post that has already copied the observer still calls it.
    observers_.erase(token);
}

void NotificationCenter::post(const std::string& name, const std::string& object) {
    std::vector<ObjectObserver> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, entry] : observers_) {
            if (entry.first == name) matching.push_back(entry.second);
        }
    }
    for (const auto& observer : matching) observer(name, object);
}

}  // namespace moorwick
