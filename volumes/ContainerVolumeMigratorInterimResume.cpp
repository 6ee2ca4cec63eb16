// Placeholders of the verified resume steps until they land: each refuses
// and keeps the data where it is.
#include "volumes/ContainerVolumeMigrator.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"

namespace moorwick {

// Refuses the verified resume at both ends: verifiedMountResume throws before it yields a resume,
// and the steps that take one throw as well. The two ledger and topology checks report a conflict,
// the others an inspection failure. With no journal lookup here, the operation ID stands where the
// others give a path.
ContainerVolumeMigrator::VerifiedMountResume ContainerVolumeMigrator::verifiedMountResume(
    const std::string& operationID) const {
    throw DataOperationSafetyFailure::inspection(operationID);
}
void ContainerVolumeMigrator::requireVerifiedResumeLedger(const VerifiedMountResume& resume) const {
    throw DataOperationSafetyFailure::conflict(resume.transfer.originalPath);
}
void ContainerVolumeMigrator::requireVerifiedResumeTopology(const VerifiedMountResume& resume) const {
    throw DataOperationSafetyFailure::conflict(resume.transfer.originalPath);
}
// The resume is passed by mutable reference but is left unchanged.
void ContainerVolumeMigrator::resumeVerifiedMountMigration(VerifiedMountResume& resume, const TreeCopySnapshot&) {
    throw DataOperationSafetyFailure::inspection(resume.transfer.originalPath);
}
void ContainerVolumeMigrator::resumeVerifiedMountRestore(VerifiedMountResume& resume, const TreeCopySnapshot&) {
    throw DataOperationSafetyFailure::inspection(resume.transfer.originalPath);
}

}  // namespace moorwick
