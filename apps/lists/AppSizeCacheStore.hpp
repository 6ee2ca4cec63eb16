#pragma once
// The last measured size of every listed item, kept across launches in
// ~/Library/Caches/Moorwick/app-sizes.json so both lists show sizes at once
// and only changed items are measured again. The store only loads and saves
// the whole table; deciding what is still valid is the window's work.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace moorwick {

class SerialQueue;

class AppSizeCacheStore {
public:
    using Date = std::chrono::system_clock::time_point;

    struct Entry {
        std::string size;  // the text shown when it was measured
        int64_t bytes = 0;
        std::optional<Date> mtime;
        bool isLocalPortal = false;  // measured a portal in the local folder, not the application
        bool operator==(const Entry&) const = default;
    };

    struct Snapshot {
        int64_t version = 1;
        std::map<std::string, Entry> entries;  // by standard path of the measured item
        std::optional<Date> updatedAt;
        bool operator==(const Snapshot&) const = default;
    };

    static AppSizeCacheStore& shared();
    explicit AppSizeCacheStore(std::string filePath);
    ~AppSizeCacheStore();

    const std::string& filePath() const { return filePath_; }
    // The table on disk; a fresh one when there is none, it is damaged (one
    // ERROR entry) or of another version. Waits for earlier saves.
    Snapshot load();
    // Queues the write of the whole table; failures are logged only.
    void save(std::map<std::string, Entry> entries, Date updatedAt);

private:
    std::string filePath_;
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace moorwick
