// Placeholders of members not built yet: each refuses and changes nothing.
#include "signing/CodeSigner.hpp"
#include "signing/Interim.hpp"

namespace moorwick::signing {

SignatureOperationResult CodeSigner::sign(const std::string&, const std::optional<std::string>&, bool, const std::optional<std::string>&, const std::optional<DataPathIdentity>&) { notBuiltYet("sign"); }
void CodeSigner::prepareServices() { notBuiltYet("prepareServices"); }
CodeSigner::Locks CodeSigner::acquireLocks(const std::optional<std::string>&) { notBuiltYet("acquireLocks"); }
CodeSigner::Locks CodeSigner::acquireMaintenanceLocks(double) { notBuiltYet("acquireMaintenanceLocks"); }
std::vector<SignatureOperationRecord> CodeSigner::operationsForApplication(const std::string&) { notBuiltYet("operationsForApplication"); }
void CodeSigner::requireNoPreparation(const std::string&, const std::optional<std::vector<SignatureOperationRecord>>&) { notBuiltYet("requireNoPreparation"); }
SignatureOperationRecord CodeSigner::startOperation(CodeSigner::Kind, const std::string&, const DataPathIdentity&, const SignatureAppVersion&, const std::string&) { notBuiltYet("startOperation"); }
SignatureTemporarySpaceRequirement CodeSigner::temporarySpaceRequirement(const std::string&, const std::optional<std::string>&) { notBuiltYet("temporarySpaceRequirement"); }
void CodeSigner::requireTemporarySpace(const SignatureTemporarySpaceRequirement&) { notBuiltYet("requireTemporarySpace"); }
void CodeSigner::createCandidate(SignatureOperationRecord&, const std::string&) { notBuiltYet("createCandidate"); }
void CodeSigner::verifyStrict(const std::string&) { notBuiltYet("verifyStrict"); }
SignatureOperationResult CodeSigner::commit(SignatureOperationRecord&) { notBuiltYet("commit"); }
SignatureOperationResult CodeSigner::finishCommitted(SignatureOperationRecord&, const std::optional<std::string>&) { notBuiltYet("finishCommitted"); }
void CodeSigner::cleanupCommitted(SignatureOperationRecord&) { notBuiltYet("cleanupCommitted"); }
SignatureOperationResult CodeSigner::cancelUncommitted(SignatureOperationRecord&) { notBuiltYet("cancelUncommitted"); }
void CodeSigner::cleanFailedPreparation(const SignatureOperationRecord&, const std::exception_ptr&) { notBuiltYet("cleanFailedPreparation"); }

}  // namespace moorwick::signing

namespace moorwick::signing {

void CodeSigner::installDefaultServices() {}

}  // namespace moorwick::signing
