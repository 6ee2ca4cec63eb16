// The identity guards of a signing or restore operation: the application, its
// folder and the candidate must still be the objects the journal names before
// anything is replaced or removed; and the small shared rules beside them
// (free space for the temporary copy, path overlap).
#include "signing/CodeSigner.hpp"

#include "core/signing/SignatureSnapshot.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"


namespace moorwick::signing {

namespace {

using SigningError = moorwick::CodeSigningQueries::SigningError;

bool isSettled(SignatureOperationRecord::Phase phase) {
    return phase == SignatureOperationRecord::Phase::committed || phase == SignatureOperationRecord::Phase::cleaning;
}

// Before the exchange it holds the candidate, after it the displaced application.
std::string candidateSlot(const SignatureOperationRecord& record) {
    return path_components::appending(record.directoryPath, path_components::lastComponent(record.applicationPath));
}

}  // namespace

void CodeSigner::requireParent(const SignatureOperationRecord& record) {
    const auto parent = DataPathIdentity::capture(path_components::parent(record.applicationPath));
    if (!parent.matchesFilesystemObject(record.applicationParentIdentity)) throw SigningError::applicationChanged();
}

void CodeSigner::requireCandidate(const SignatureOperationRecord& record) {
    if (!record.directoryIdentity) throw SigningError::applicationChanged();
    if (!DataPathIdentity::capture(record.directoryPath).matchesFilesystemObject(*record.directoryIdentity))
        throw SigningError::applicationChanged();
    if (!record.candidateIdentity) throw SigningError::applicationChanged();
    if (!DataPathIdentity::capture(candidateSlot(record)).matchesFilesystemObject(*record.candidateIdentity))
        throw SigningError::applicationChanged();
}

void CodeSigner::requireUnchangedApplication(const std::string& bundle, const DataPathIdentity& identity,
                                             const SignatureAppVersion& version, const std::string& fingerprint) {
    if (!DataPathIdentity::capture(bundle).matchesFilesystemObject(identity)) throw SigningError::applicationChanged();
    if (SignatureAppVersion::read(bundle) != version) throw SigningError::applicationChanged();
    if (SignatureSnapshot::fingerprint(bundle) != fingerprint) throw SigningError::applicationChanged();
    // Hashing takes a while: a bundle swapped in meanwhile must not pass on
    // the strength of the first capture.
    if (!DataPathIdentity::capture(bundle).matchesFilesystemObject(identity)) throw SigningError::applicationChanged();
}

bool CodeSigner::hasExchanged(const SignatureOperationRecord& record) {
    requireParent(record);
    if (!record.candidateIdentity) return false;
    const auto installed = DataPathIdentity::capture(record.applicationPath);
    if (installed.matchesFilesystemObject(*record.candidateIdentity)) {
        const auto slot = candidateSlot(record);
        if (SignatureSnapshot::entryExists(slot)) {
            if (DataPathIdentity::capture(slot).matchesFilesystemObject(record.applicationIdentity)) return true;
            throw SigningError::applicationChanged();
        }
        if (isSettled(record.phase)) return true;
        throw SigningError::applicationChanged();
    }
    // After a commit an update may have replaced the bundle: the exchange
    // still happened, the original is just no longer there.
    if (isSettled(record.phase) && !installed.matchesFilesystemObject(record.applicationIdentity)) return true;
    if (installed.matchesFilesystemObject(record.applicationIdentity)) return false;
    throw SigningError::applicationChanged();
}

int64_t CodeSigner::availableTemporarySpace(const std::string& folder) {
    const auto bytes = volume_facts::availableCapacity(folder);
    if (!bytes) throw SigningError::temporaryCapacityUnavailable(folder);
    return *bytes;
}

bool CodeSigner::overlaps(const std::string& first, const std::string& second) {
    const auto a = volume_facts::standardizedPath(first);
    const auto b = volume_facts::standardizedPath(second);
    if (a == b) return true;
    auto inside = [](const std::string& path, const std::string& folder) {
        if (folder == "/") return path.size() > 1 && path.front() == '/';
        return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
    };
    return inside(a, b) || inside(b, a);
}

void CodeSigner::synchronizeConfirmedDirectory(const std::string& folder, const DataPathIdentity& identity) {
    if (!DataPathIdentity::capture(folder).matchesFilesystemObject(identity)) throw SigningError::applicationChanged();
    services.synchronizeDirectory(folder);
    if (!DataPathIdentity::capture(folder).matchesFilesystemObject(identity)) throw SigningError::applicationChanged();
}

}  // namespace moorwick::signing
