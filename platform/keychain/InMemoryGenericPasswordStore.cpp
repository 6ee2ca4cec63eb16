#include "platform/keychain/GenericPasswordStore.hpp"

namespace moorwick::keychain {

Status InMemoryGenericPasswordStore::add(const ItemQuery& query, const std::string& secret, const std::string& label) {
    std::lock_guard lock(mutex_);
    if (writeFailure_ != status::success) return writeFailure_;
    if (locked_) return status::interactionNotAllowed;
    if (items_.count(query)) return status::duplicateItem;
    items_[query] = {secret, label};
    return status::success;
}

Status InMemoryGenericPasswordStore::update(const ItemQuery& query, const std::string& secret,
                                            const std::string& label) {
    std::lock_guard lock(mutex_);
    if (writeFailure_ != status::success) return writeFailure_;
    if (locked_) return status::interactionNotAllowed;
    auto it = items_.find(query);
    if (it == items_.end()) return status::itemNotFound;
    it->second = {secret, label};
    return status::success;
}

Status InMemoryGenericPasswordStore::copy(const ItemQuery& query, std::string& secret) {
    std::lock_guard lock(mutex_);
    auto it = items_.find(query);
    if (it == items_.end()) return status::itemNotFound;
    if (locked_) return status::interactionNotAllowed;
    secret = it->second.first;
    return status::success;
}

Status InMemoryGenericPasswordStore::remove(const ItemQuery& query) {
    std::lock_guard lock(mutex_);
    if (locked_) return status::interactionNotAllowed;
    return items_.erase(query) ? status::success : status::itemNotFound;
}

void InMemoryGenericPasswordStore::setLocked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
}

void InMemoryGenericPasswordStore::failWritesWith(Status s) {
    std::lock_guard lock(mutex_);
    writeFailure_ = s;
}

std::optional<std::pair<std::string, std::string>> InMemoryGenericPasswordStore::item(const ItemQuery& query) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(query);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

size_t InMemoryGenericPasswordStore::count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

namespace {
std::mutex defaultMutex;
std::shared_ptr<GenericPasswordStore>& defaultSlot() {
    static std::shared_ptr<GenericPasswordStore> store;
    return store;
}
}  // namespace

std::shared_ptr<GenericPasswordStore> defaultStore() {
    std::lock_guard lock(defaultMutex);
    if (!defaultSlot()) defaultSlot() = secretServiceStore();
    return defaultSlot();
}

void setDefaultStore(std::shared_ptr<GenericPasswordStore> store) {
    std::lock_guard lock(defaultMutex);
    defaultSlot() = std::move(store);
}

}  // namespace moorwick::keychain
