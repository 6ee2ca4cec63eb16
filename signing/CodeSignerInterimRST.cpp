// Placeholders of members not built yet: each refuses and changes nothing.
#include "signing/CodeSigner.hpp"
#include "signing/Interim.hpp"

namespace moorwick::signing {

// CodeSignerRestore.cpp defines the same four members; a build links one of the two files.
SignatureOperationResult CodeSigner::restoreSignature(const std::string&, const std::string&, const std::optional<std::string>&, const std::optional<std::string>&) { notBuiltYet("restoreSignature"); }
// An empty optional would tell restoreSignature that no earlier operation stands in the way, and
// the restore would go on.
std::optional<SignatureOperationResult> CodeSigner::finishPriorSignatureOperation(const std::string&, CodeSigner::Kind) { notBuiltYet("finishPriorSignatureOperation"); }
SignatureOperationResult CodeSigner::reconcilePendingSignature(const SignatureOperationRecord&) { notBuiltYet("reconcilePendingSignature"); }
// Empty would mean that no backup fits.
std::optional<CodeSigner::MatchingBackup> CodeSigner::matchingBackup(const std::string&, const std::string&, const std::optional<SignatureFact>&) { notBuiltYet("matchingBackup"); }

}  // namespace moorwick::signing
