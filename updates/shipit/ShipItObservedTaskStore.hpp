#pragma once
// The observed update tasks: every state a takeover or rollback of the
// guardian shows is also written as a small file "<key>.task.json" in the
// recovery folder, which the main program mirrors into its task list. Each
// write replaces a file whole, so a reader in another process sees the old
// or the new state, never a part.
#include "core/locks/WriterProcessIdentity.hpp"
#include "tasks/MigrationJob.hpp"
#include "updates/shipit/ShipItUpdateRecovery.hpp"

#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class ShipItObservedTaskStore {
public:
    static constexpr size_t maximumEntrySize = 262144;
    static constexpr const char* suffix = ".task.json";

    struct Entry {
        ShipItUpdateRecovery::Candidate candidate;
        MigrationJob::Status status = MigrationJob::Status::queued;
        std::string message;
        std::optional<MigrationJob::ObservedResult> result;
        bool offersRollback = false;
        std::string revision;  // upper-case UUID, new at every write
        std::optional<WriterProcessIdentity> worker;
        bool operator==(const Entry&) const = default;
    };

    // ~/Library/Application Support/Moorwick/shipit-recovery
    static std::string defaultDirectory();
    explicit ShipItObservedTaskStore(std::string directory = defaultDirectory());

    const std::string& directory() const { return directory_; }
    std::string entryPath(const ShipItUpdateRecovery::Candidate& candidate) const;

    // The writer's admission for the data folder, then the folder itself.
    void prepare() const;
    // Every valid entry of the folder, in listing order; throws only when the folder cannot be listed.
    std::vector<Entry> entries() const;
    // Writes one state; a failure is logged, never thrown.
    void write(const ShipItUpdateRecovery::Candidate& candidate, MigrationJob::Status status, const std::string& message,
               std::optional<MigrationJob::ObservedResult> result, bool offersRollback) const;

    static std::string encode(const Entry& entry);
    static Entry decode(const std::string& bytes);

private:
    std::string directory_;
};

}  // namespace moorwick
