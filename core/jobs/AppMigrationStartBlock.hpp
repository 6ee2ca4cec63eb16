#pragma once
// What the task center expects to find when an application job starts: the
// paths and identities it confirmed and the applications concerned. The job's
// control keeps it for the job's lifetime.
#include "data/records/DataPathIdentity.hpp"
#include "platform/Error.hpp"

#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct AppMigrationStartBlock {
    std::string source;
    std::string destination;
    std::optional<DataPathIdentity> sourceIdentity;
    std::optional<DataPathIdentity> destinationParentIdentity;
    std::optional<DataPathIdentity> destinationIdentity;
    std::vector<std::string> applicationURLs;
    std::vector<std::string> identifiers;

    bool operator==(const AppMigrationStartBlock&) const = default;
};

// The block as the error of a move whose application runs: the move did not
// start and the application is still in its place. The task center keeps the
// block with the failed job and hands it to the retried attempt.
class AppMigrationStartBlockError : public Error {
public:
    static constexpr const char* domain = "Moorwick.AppMigrationStartBlock";
    explicit AppMigrationStartBlockError(AppMigrationStartBlock block)
        : Error(domain, 1, "应用正在运行，迁移尚未开始。应用仍在原位置。"), block_(std::move(block)) {}
    const AppMigrationStartBlock& block() const { return block_; }

private:
    AppMigrationStartBlock block_;
};

}  // namespace moorwick
