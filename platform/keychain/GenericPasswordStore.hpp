#pragma once
// The user's keychain as the program uses it: generic-password items found by
// service and account, never read with user interaction. Statuses carry the
// values the program's callers and stored diagnostics know.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace moorwick::keychain {

using Status = int32_t;
namespace status {
inline constexpr Status success = 0;
inline constexpr Status itemNotFound = -25300;
inline constexpr Status duplicateItem = -25299;
inline constexpr Status interactionNotAllowed = -25308;
inline constexpr Status authFailed = -25293;
inline constexpr Status notAvailable = -25291;
inline constexpr Status io = -36;
}  // namespace status

struct ItemQuery {
    std::string service;
    std::string account;
    bool synchronizable = false;  // never synchronized to other devices
    bool operator<(const ItemQuery& o) const { return std::tie(service, account) < std::tie(o.service, o.account); }
};

class GenericPasswordStore {
public:
    virtual ~GenericPasswordStore() = default;
    // Adds a new item; duplicateItem when one exists for the query.
    virtual Status add(const ItemQuery& query, const std::string& secret, const std::string& label) = 0;
    virtual Status update(const ItemQuery& query, const std::string& secret, const std::string& label) = 0;
    // Reads without interaction: a locked keychain answers interactionNotAllowed.
    virtual Status copy(const ItemQuery& query, std::string& secret) = 0;
    virtual Status remove(const ItemQuery& query) = 0;
};

// The Secret Service of the user's session, reached through libsecret.
std::shared_ptr<GenericPasswordStore> secretServiceStore();

// The store the program uses; tests replace it.
std::shared_ptr<GenericPasswordStore> defaultStore();
void setDefaultStore(std::shared_ptr<GenericPasswordStore> store);

// A store in memory, for tests: it can be locked and made to fail.
class InMemoryGenericPasswordStore : public GenericPasswordStore {
public:
    Status add(const ItemQuery& query, const std::string& secret, const std::string& label) override;
    Status update(const ItemQuery& query, const std::string& secret, const std::string& label) override;
    Status copy(const ItemQuery& query, std::string& secret) override;
    Status remove(const ItemQuery& query) override;

    void setLocked(bool locked);
    void failWritesWith(Status status);
    std::optional<std::pair<std::string, std::string>> item(const ItemQuery& query) const;  // secret, label
    size_t count() const;

private:
    mutable std::mutex mutex_;
    std::map<ItemQuery, std::pair<std::string, std::string>> items_;
    bool locked_ = false;
    Status writeFailure_ = status::success;
};

}  // namespace moorwick::keychain
