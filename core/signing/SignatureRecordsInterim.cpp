// Placeholders of record members not built yet: each refuses and changes nothing.
#include "core/signing/CodeSignerError.hpp"
#include "core/signing/SignatureStores.hpp"

namespace moorwick {
namespace {
// The label is appended to a fixed prefix, so "history" gives the text "not available yet:
// history". Because the function is [[noreturn]], members with a return type can end in this call
// without a return statement.
[[noreturn]] void notBuiltYet(const char* what) {
    throw CodeSigner::SigningError::restoreFailed(std::string("not available yet: ") + what);
}
}  // namespace

SignatureRemovalManifest SignatureRemovalManifest::capture(const std::string&) { notBuiltYet("manifest"); }
void SignatureRemovalManifest::verifyAndSnapshotStats(const std::string&, bool) const { notBuiltYet("manifest"); }
void SignatureRemovalManifest::remove(const std::string&, bool, bool) const { notBuiltYet("manifest"); }

// Unlike its neighbours this one yields a value, made of two paths only. The optional goes to the
// operation store as it came, so the cleanup folder follows that store's own choice of directory.
SignatureHistoryStore SignatureHistoryStore::forBackupDirectory(const std::optional<std::string>& backupDirectoryURL) {
    // Until the history store is built: the folders without their checks.
    SignatureOperationStore operations(backupDirectoryURL);
    // Only an absent optional selects the default backup folder; an engaged but empty string
    // counts as given and is used as it is. The second path is a plain append: a directoryURL of
    // "/b/ops" gives "/b/ops/history-cleanup".
    return {backupDirectoryURL ? *backupDirectoryURL : CodeSigner::defaultBackupDirectoryURL(),
            operations.directoryURL + "/history-cleanup"};
}
std::string SignatureHistoryStore::recordURL(const std::string&) const { notBuiltYet("history"); }
SignatureBackup SignatureHistoryStore::readRecord(const std::string&) const { notBuiltYet("history"); }
void SignatureHistoryStore::write(const SignatureBackup&, const std::string&) const { notBuiltYet("history"); }
// Throws rather than answering false, so a caller cannot take the refusal for "there is no such
// record". The same holds for the other members here that return bool.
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
// None of the arguments is looked at before the throw, so the outcome does not depend on the
// inventory passed in.
bool SignatureHistoryStore::hasPendingDeletion(const std::string&, const std::optional<std::string>&,
                                               const std::optional<std::string>&, const DeletionInventory&) const {
    notBuiltYet("history");
}

// Facts carry their own label, which lets the message tell a refusal here from one of the history
// members.
void SignatureFactStore::reconcileCommittedMetadata(const std::string&, const SignatureOperationStore&) const {
    notBuiltYet("facts");
}
void SignatureFactStore::finishCommittedMetadata(const SignatureOperationRecord&) const { notBuiltYet("facts"); }

}  // namespace moorwick
