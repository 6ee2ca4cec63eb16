// Removing every retained copy of a folder's lineage, oldest first. Nothing
// is removed here: each record goes to the cleanup of its own mode, which
// proves, books and reports its own failure. One failed record does not stop
// the others; a cancellation does.
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "data/links/DataDirMover.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

namespace moorwick {

namespace {

// This migrator, as the link mover sees the volume layer: the mount-mode
// members it meets and the proof of a mount-mode location come back here.
class MigratorAsRetainedMountService : public DataDirMover::RetainedMountService {
public:
    explicit MigratorAsRetainedMountService(ContainerVolumeMigrator::Volumes& migrator) : migrator_(migrator) {}
    void cleanupRetainedTransfer(const std::string& operationID) override {
        ContainerVolumeMigrator::RetainedCleanup(migrator_).cleanupRetainedTransfer(operationID);
    }
    void requireActiveData(const DataTransferRecord& transfer) override {
        ContainerVolumeMigrator::RetainedCleanup(migrator_).requireActiveData(transfer, std::nullopt);
    }

private:
    ContainerVolumeMigrator::Volumes& migrator_;
};

}  // namespace

void ContainerVolumeMigrator::RetainedCleanup::cleanupRetainedLineage(const std::string& operationID) {
    const auto lineage = volumes_.retainedLineage(operationID);
    if (lineage.empty()) return;
    // The link mover for the link-mode members: this journal, this home, this
    // migrator's process runner (borrowed: the mover lives only for this
    // call), and this migrator for the volume members it meets.
    DataDirMover::Configuration c;
    c.homeDir = volumes_.homeDirectory_;
    c.store = volumes_.store_;
    c.runner = std::shared_ptr<ShellCommandRunning>(std::shared_ptr<void>{}, &volumes_.safety_->runner());
    c.mountMigrator = std::make_shared<MigratorAsRetainedMountService>(volumes_);
    c.allowsAdministratorPrompt = false;
    c.automaticMountRoot = volumes_.automaticMountRootPath_;
    DataDirMover linkMover(std::move(c));
    std::exception_ptr firstFailure;
    for (const auto& member : lineage) {
        TaskContext::checkCancellation();
        try {
            if (member.mode == DataTransferRecord::Mode::symlink)
                linkMover.cleanupRetainedTransfer(member.operationID);
            else
                cleanupRetainedTransfer(member.operationID);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& failure) {
            if (CancellationError::matches(failure)) throw;
            TaskContext::checkCancellation();
            if (!firstFailure) firstFailure = std::current_exception();
        } catch (...) {
            TaskContext::checkCancellation();
            if (!firstFailure) firstFailure = std::current_exception();
        }
    }
    if (firstFailure) std::rethrow_exception(firstFailure);
}

}  // namespace moorwick
