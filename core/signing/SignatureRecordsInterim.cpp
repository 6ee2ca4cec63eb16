// Placeholders of record members not built yet: each refuses and changes nothing.
#include "core/signing/CodeSignerError.hpp"
#include "core/signing/SignatureStores.hpp"

namespace moorwick {
namespace {
[[noreturn]] void notBuiltYet(const char* what) {
    throw CodeSigner::SigningError::restoreFailed(std::string("not available yet: ") + what);
}
}  // namespace

plist::Value SignatureDirectoryLocation::encoded() const { notBuiltYet("location"); }
SignatureDirectoryLocation SignatureDirectoryLocation::decode(const plist::Value&) { notBuiltYet("location"); }
SignatureDirectoryLocation SignatureDirectoryLocation::capture(const std::string&, const std::optional<std::string>&) {
    notBuiltYet("location");
}
std::string SignatureDirectoryLocation::resolve(const std::optional<std::vector<std::string>>&) const {
    notBuiltYet("location");
}

plist::Value SignatureRemovalManifest::encoded() const { notBuiltYet("manifest"); }
SignatureRemovalManifest SignatureRemovalManifest::decode(const plist::Value&) { notBuiltYet("manifest"); }
SignatureRemovalManifest SignatureRemovalManifest::capture(const std::string&) { notBuiltYet("manifest"); }
void SignatureRemovalManifest::verifyAndSnapshotStats(const std::string&, bool) const { notBuiltYet("manifest"); }
void SignatureRemovalManifest::remove(const std::string&, bool, bool) const { notBuiltYet("manifest"); }

plist::Value SignatureBackupCleanup::encoded() const { notBuiltYet("cleanup"); }
SignatureBackupCleanup SignatureBackupCleanup::decode(const plist::Value&) { notBuiltYet("cleanup"); }
plist::Value SignatureBackupRelocation::encoded() const { notBuiltYet("relocation"); }
SignatureBackupRelocation SignatureBackupRelocation::decode(const plist::Value&) { notBuiltYet("relocation"); }

plist::Value SignatureMaterialDeletion::encoded() const { notBuiltYet("deletion"); }
SignatureMaterialDeletion SignatureMaterialDeletion::decode(const plist::Value&) { notBuiltYet("deletion"); }
std::string SignatureMaterialDeletion::targetURL(const std::optional<std::vector<std::string>>&) const {
    notBuiltYet("deletion");
}
plist::Value SignatureOriginalBackupIntent::encoded() const { notBuiltYet("intent"); }
SignatureOriginalBackupIntent SignatureOriginalBackupIntent::decode(const plist::Value&) { notBuiltYet("intent"); }
SignatureRecoveryRequirementsRecord SignatureRecoveryRequirementsRecord::of(const SignatureRecoveryRequirements&) {
    notBuiltYet("requirements");
}
plist::Value SignatureRecoveryRequirementsRecord::encoded() const { notBuiltYet("requirements"); }
SignatureRecoveryRequirementsRecord SignatureRecoveryRequirementsRecord::decode(const plist::Value&) {
    notBuiltYet("requirements");
}

std::string SignatureOperationRecord::kindText(Kind) { notBuiltYet("operation record"); }
std::optional<SignatureOperationRecord::Kind> SignatureOperationRecord::kindFromText(const std::string&) {
    notBuiltYet("operation record");
}
std::string SignatureOperationRecord::candidatePath() const { notBuiltYet("operation record"); }
SignatureOperationSummary SignatureOperationRecord::summary() const { notBuiltYet("operation record"); }
plist::Value SignatureOperationRecord::encoded() const { notBuiltYet("operation record"); }
SignatureOperationRecord SignatureOperationRecord::decode(const plist::Value&) { notBuiltYet("operation record"); }
SignatureOperationRecord SignatureOperationRecord::resolvingApplicationLocation(
    const std::optional<std::vector<std::string>>&) const {
    notBuiltYet("operation record");
}

plist::Value SignatureBackup::encoded() const { notBuiltYet("backup record"); }

SignatureHistoryStore SignatureHistoryStore::forBackupDirectory(const std::optional<std::string>& backupDirectoryURL) {
    // Until the history store is built: the folders without their checks.
    SignatureOperationStore operations(backupDirectoryURL);
    return {backupDirectoryURL ? *backupDirectoryURL : CodeSigner::defaultBackupDirectoryURL(),
            operations.directoryURL + "/history-cleanup"};
}
std::string SignatureHistoryStore::recordURL(const std::string&) const { notBuiltYet("history"); }
SignatureBackup SignatureHistoryStore::readRecord(const std::string&) const { notBuiltYet("history"); }
void SignatureHistoryStore::write(const SignatureBackup&, const std::string&) const { notBuiltYet("history"); }
bool SignatureHistoryStore::containsRecord(const std::string&) const { notBuiltYet("history"); }
std::string SignatureHistoryStore::snapshotParent(const SignatureBackup&) const { notBuiltYet("history"); }
std::string SignatureHistoryStore::verifiedSnapshot(const SignatureBackup&) const { notBuiltYet("history"); }
bool SignatureHistoryStore::snapshotIsMissing(const SignatureBackup&) const { notBuiltYet("history"); }
bool SignatureHistoryStore::isOnlineLocalSnapshotParent(const std::string&) const { notBuiltYet("history"); }
std::string SignatureHistoryStore::materialID(const std::string&) const { notBuiltYet("history"); }
std::optional<std::pair<std::string, SignatureBackup>> SignatureHistoryStore::selectedRecord(
    const std::string&) const {
    notBuiltYet("history");
}
std::vector<std::string> SignatureHistoryStore::RecordInventory::records() const { notBuiltYet("history"); }
SignatureHistoryStore::RecordInventory SignatureHistoryStore::recordInventory() const { notBuiltYet("history"); }
bool SignatureHistoryStore::belongs(const SignatureBackup&, const std::string&, const std::optional<std::string>&,
                                    const std::optional<SignatureFact>&, const std::optional<std::string>&) const {
    notBuiltYet("history");
}
SignatureHistoryStore::DeletionInventory SignatureHistoryStore::deletionInventory() const { notBuiltYet("history"); }
void SignatureHistoryStore::writeDeletion(const SignatureMaterialDeletion&) const { notBuiltYet("history"); }
void SignatureHistoryStore::removeDeletion(const SignatureMaterialDeletion&) const { notBuiltYet("history"); }
bool SignatureHistoryStore::hasPendingDeletion(const std::string&, const std::optional<std::string>&,
                                               const std::optional<std::string>&, const DeletionInventory&) const {
    notBuiltYet("history");
}

bool SignatureOperationStore::UnreadableRecord::concerns(const std::string&,
                                                         const std::optional<DataPathIdentity>&) const {
    notBuiltYet("journal");
}
SignatureOperationStore::Inventory SignatureOperationStore::inventory() const { notBuiltYet("journal"); }
void SignatureOperationStore::write(const SignatureOperationRecord&) const { notBuiltYet("journal"); }
void SignatureOperationStore::remove(const SignatureOperationRecord&) const { notBuiltYet("journal"); }
std::optional<SignatureOperationRecord> SignatureOperationStore::read(const std::string&) const {
    notBuiltYet("journal");
}
std::string SignatureOperationStore::recordURL(const std::string&) const { notBuiltYet("journal"); }
SignatureOperationRecord SignatureOperationStore::decode(const std::string&, const std::string&) {
    notBuiltYet("journal");
}

void SignatureFactStore::reconcileCommittedMetadata(const std::string&, const SignatureOperationStore&) const {
    notBuiltYet("facts");
}
void SignatureFactStore::finishCommittedMetadata(const SignatureOperationRecord&) const { notBuiltYet("facts"); }

}  // namespace moorwick
