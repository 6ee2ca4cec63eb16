#pragma once
// The portal records: for every local portal of a relocated application, the
// external copy it stands for, the volume that held it, whether a portal is
// expected at the local place and whether the application was moved out or
// back. Moves, links, deletions and the search exclusion write it; scans,
// portal upkeep and the update guardian read it to find a portal's external
// copy and to tell a portal the user deleted from one that is merely missing.
//
// One JSON file; every change is a whole-file read-modify-write under a lock
// that every store of the same file in this process shares, and the file is
// replaced atomically, so a reader in another process never sees half of it.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

enum class AppSearchLifecycle { migrated, restored };

struct AppSearchRecord {
    std::string name;
    std::string localPath;     // standardized path of the local portal; the record's identity
    std::string externalPath;  // standardized path of the real application
    std::optional<std::string> volumeUUID;
    bool expectsLocalEntry = true;
    std::optional<AppSearchLifecycle> lifecycle;
    std::optional<bool> remainingExternal;
    std::optional<std::string> targetBundleIdentifier;

    const std::string& id() const { return localPath; }
    bool operator==(const AppSearchRecord&) const = default;
};

class AppSearchRecordStore {
public:
    static constexpr const char* fileName = "app-search-records.json";

    enum class Presence { present, absent, undetermined };

    // The store on ~/Library/Application Support/Moorwick/app-search-records.json.
    static AppSearchRecordStore& shared();
    // No path: the default file.
    explicit AppSearchRecordStore(std::optional<std::string> fileURL = std::nullopt);

    const std::string& fileURL() const { return fileURL_; }
    // Held while the file is read or written; shared by every store of the file.
    std::mutex& lock() const { return *lock_; }

    // Every record in file order; no file is an empty list. Read and decoding
    // errors are thrown (the store never repairs or resets a damaged file).
    std::vector<AppSearchRecord> loadRecords() const;
    // The same, for a caller that already holds lock().
    std::vector<AppSearchRecord> loadRecordsLocked() const;

    // Inserts or updates the record of a portal. An existing record for
    // another external copy is re-paired only by an explicit operation (a
    // move, a link), never by a scan that merely found the portal.
    void record(const std::string& name, const std::string& localURL, const std::string& externalURL,
                bool expectsLocalEntry, bool explicitOperation) const;
    void setExpectedPresence(const std::string& localURL, bool present) const;
    void markRestored(const std::string& localURL, bool remainingExternal) const;
    // Moves the records of one external copy to a new path, refusing with
    // "应用记录已改变，请重新扫描后重试。" when they differ from `snapshots`.
    void retarget(const std::string& from, const std::string& to, const std::vector<AppSearchRecord>& snapshots) const;

    // What the folder listings show at a portal path: a link is judged by its
    // own name, a missing folder by its first existing ancestor.
    static Presence observedLocalPresence(const std::string& url);
    // Brings every expectsLocalEntry in line with what is observed.
    void reconcileLocalPresence() const;

    static std::vector<AppSearchRecord> decode(const std::string& bytes);
    static std::string encode(const std::vector<AppSearchRecord>& records);

private:
    void mutate(const std::function<void(std::vector<AppSearchRecord>&)>& change) const;
    static std::shared_ptr<std::mutex> lockFor(const std::string& path);

    std::string fileURL_;
    std::shared_ptr<std::mutex> lock_;
};

}  // namespace moorwick
