#pragma once
// The last look at a data folder before it is migrated. The data screen shows
// rows as they were when it last scanned, possibly minutes ago; right before
// a migration by link, onto a data volume or as a WeChat split, the job hands
// the chosen row to `refresh`, which rescans the application from scratch,
// finds the same folder again, insists that it is still a local, movable
// folder with the same WeChat split members, measures it afresh and returns
// that row for the migration. Whenever the folder changed, cannot be read
// completely, or the program lacks the access it needs, it throws and the
// migration does not start. Nothing is moved, made or deleted here.
#include "apps/model/AppItem.hpp"
#include "data/discovery/DataDirScanner.hpp"
#include "data/model/DataDirItem.hpp"
#include "data/model/DirectorySizeResult.hpp"
#include "data/policy/PartialWeChatMigrationPolicy.hpp"
#include "platform/portable/Error.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class DataTransferProgress;

struct AppDataMigrationPreparation {
    // The folder is no longer what the user chose: nothing was migrated.
    class Failure : public Error {
    public:
        enum class Case { changed = 1 };
        static constexpr const char* domain = "Moorwick.AppDataMigrationPreparation.Failure";
        static Failure changed() { return Failure(Case::changed); }
        Case failureCase() const { return case_; }
        bool operator==(const Failure& other) const { return case_ == other.case_; }

    private:
        explicit Failure(Case c) : Error(domain, static_cast<int>(c), "目录状态已变化，请重新选择后再迁移。"), case_(c) {}
        Case case_;
    };

    using Measure = std::function<DirectorySizeResult(const DataDirItem& item)>;

    // What the refresh reads of the world; left out, the program's own.
    struct Environment {
        // The running program's bundle (absent: not started from a bundle).
        std::function<std::optional<std::string>()> bundlePath;
        // The scan of the application with a scanner made of these settings.
        std::function<DataDirScanResult(const DataDirScanner::Options& options, const AppItem& app,
                                        const std::optional<std::string>& externalRoot)>
            scan;
    };

    AppItem app;
    std::optional<std::string> externalRoot;
    bool splitMode = false;
    std::optional<PartialWeChatMigrationPolicy::SplitGroup> preferredSplitGroup;
    std::string containerIdentifier = PartialWeChatMigrationPolicy::defaultContainerIdentifier;

    // The refreshed row for the migration. Runs its work on a thread of its
    // own and waits for it; the calling job's control (pause, cancel) and a
    // cancellation of the caller reach that work. Throws
    // AppInstallationLocationFailure, DataOperationSafetyFailure
    // (accessDenied, inspection), Failure::changed or CancellationError.
    DataDirItem refresh(const DataDirItem& item, DataTransferProgress& progress,
                        const Environment& environment = {}) const;

    // The pure step: the chosen row found again among the top-level rows of
    // the scan, still local and movable with the same split members, and
    // measured by `measure`; its read issues refuse the migration.
    static DataDirItem refreshedItem(const DataDirItem& item, const DataDirScanResult& result, const Measure& measure);
};

}  // namespace moorwick
