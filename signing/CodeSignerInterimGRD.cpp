// Placeholders of members not built yet: each refuses and changes nothing.
#include "signing/CodeSigner.hpp"
#include "signing/Interim.hpp"

namespace moorwick::signing {

// CodeSignerOfficialBuilds.cpp defines this member and the next two as well, and a program may
// link one definition of each, so the two files exclude each other in a build. The bodies that owe
// a result hold no return statement: they rely on notBuiltYet not coming back, since running off
// their end would be undefined behaviour.
bool CodeSigner::isVerifiedOfficialApplication(const std::string&) { notBuiltYet("isVerifiedOfficialApplication"); }
// An empty optional is a real answer here, "this record belongs to no such application", so a
// placeholder must not give it.
std::optional<std::string> CodeSigner::associatedApplication(const SignatureBackup&, const std::string&, const std::optional<std::string>&) { notBuiltYet("associatedApplication"); }
std::optional<SignatureInspection> CodeSigner::verifiedOfficialSuccessor(const SignatureBackup&, const std::string&) { notBuiltYet("verifiedOfficialSuccessor"); }
// A void check can object only by an exception; returning quietly would read as a passed check.
// The same holds for the next two.
void CodeSigner::requireParent(const SignatureOperationRecord&) { notBuiltYet("requireParent"); }
void CodeSigner::requireCandidate(const SignatureOperationRecord&) { notBuiltYet("requireCandidate"); }
void CodeSigner::requireUnchangedApplication(const std::string&, const DataPathIdentity&, const SignatureAppVersion&, const std::string&) { notBuiltYet("requireUnchangedApplication"); }
// reconcilePendingSignature chooses between finishing, committing and cancelling by this answer,
// so neither true nor false could stand in for it.
bool CodeSigner::hasExchanged(const SignatureOperationRecord&) { notBuiltYet("hasExchanged"); }
int64_t CodeSigner::availableTemporarySpace(const std::string&) { notBuiltYet("availableTemporarySpace"); }
// An empty list would claim that nothing was locked, and restoreCandidateLocks would then lock
// nothing again. CodeSignerLockFlags.cpp defines the same four lock and attribute members, so link
// one file or the other.
CodeSigner::UnlockedItems CodeSigner::unlockCandidate(const std::string&) { notBuiltYet("unlockCandidate"); }
void CodeSigner::stripSigningDetritus(const std::string&) { notBuiltYet("stripSigningDetritus"); }
void CodeSigner::restoreCandidateLocks(const CodeSigner::UnlockedItems&) { notBuiltYet("restoreCandidateLocks"); }
void CodeSigner::clearCandidateRootLock(const std::string&) { notBuiltYet("clearCandidateRootLock"); }
bool CodeSigner::overlaps(const std::string&, const std::string&) { notBuiltYet("overlaps"); }
void CodeSigner::logSignatureFailure(const std::exception_ptr&, const SignatureOperationRecord*, const std::optional<std::string>&, const std::string&, const std::string&) { notBuiltYet("logSignatureFailure"); }
bool CodeSigner::hasBackupDependencies(const SignatureBackup&, const std::string&, const std::optional<std::string>&, const std::vector<std::string>&, const std::optional<std::string>&) { notBuiltYet("hasBackupDependencies"); }
void CodeSigner::synchronizeConfirmedDirectory(const std::string&, const DataPathIdentity&) { notBuiltYet("synchronizeConfirmedDirectory"); }

}  // namespace moorwick::signing

#include "signing/SignatureBackupStorage.hpp"
#include "signing/SignatureInspector.hpp"
#include "signing/SignatureRecoveryDependencyCheck.hpp"

namespace moorwick::signing {

SignatureInspection SignatureInspector::inspect(const std::string&) { notBuiltYet("inspect"); }
Error SignatureInspector::securityError(int, const std::string&) { notBuiltYet("securityError"); }
SignatureDirectoryLocation SignatureBackupStorage::automaticDestination(const std::string&, int64_t) {
    notBuiltYet("automaticDestination");
}
SignatureDirectoryLocation SignatureBackupStorage::prepareDirectory(const std::string&) {
    notBuiltYet("prepareDirectory");
}
void SignatureBackupStorage::writeExplanation(const std::string&) { notBuiltYet("writeExplanation"); }
bool SignatureBackupStorage::isPhysicalExternalVolume(const std::string&) { notBuiltYet("isPhysicalExternalVolume"); }
// Returns nothing, so only the refusal keeps a caller from taking the restore as permitted.
void SignatureRecoveryDependencyCheck::requireSafeRestore(const SignatureRecoveryRequirements&) {
    notBuiltYet("requireSafeRestore");
}

}  // namespace moorwick::signing
