#pragma once
// The task center's job list across launches: one JSON array in
// ~/Library/Application Support/Moorwick/migration-task-history.json, one
// element per job in list order. The store keeps no state besides its file;
// the task center reads it once at creation and rewrites it after every
// change.
#include "tasks/MigrationJob.hpp"
#include "tasks/MigrationResources.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class MigrationTaskHistoryStore {
public:
    struct Entry {
        std::string id;
        DisplayText title;
        MigrationCategory category = MigrationCategory::apps;
        MigrationResources resources;
        MigrationJob::Status status = MigrationJob::Status::queued;
        DisplayText message;
        // Seconds since 2001-01-01 00:00:00 UTC.
        std::optional<double> startedAt;
        double elapsed = 0;
        double fraction = 0;
        bool paused = false;
        std::optional<std::string> observedKey;
        std::optional<MigrationJob::ObservedResult> observedResult;
        bool rolledBackCleanly = false;
        bool cutShort = false;

        Entry() = default;
        // The entry of a job as it stands now.
        explicit Entry(const MigrationJob& job);

        bool operator==(const Entry&) const = default;
        nlohmann::json encoded() const;
        // Throws nlohmann::json::exception for a missing key or a value that does not fit.
        static Entry decode(const nlohmann::json& value);
    };

    static std::string defaultFilePath();
    explicit MigrationTaskHistoryStore(std::string filePath = defaultFilePath());

    const std::string& filePath() const { return filePath_; }

    // Never fails: a missing file is an empty history; an unreadable file, or
    // unreadable entries, are logged and skipped, and the damaged file is kept
    // aside beside it before it can be written over.
    std::vector<Entry> load() const;
    // Replaces the whole file atomically; failures are logged, the old file stays.
    void save(const std::vector<Entry>& entries) const;

    // Where a damaged history is kept aside.
    static constexpr const char* asidePrefix = "migration-task-history.unreadable-";

private:
    void keepAside() const;

    std::string filePath_;
};

// Seconds since the 2001 reference date, as the history stores dates.
double secondsSinceReferenceDate(MigrationJob::Clock::time_point time);
MigrationJob::Clock::time_point dateFromReferenceSeconds(double seconds);

}  // namespace moorwick
