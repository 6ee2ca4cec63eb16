// Placeholders of members not built yet: each refuses and changes nothing.
#include "signing/CodeSigner.hpp"
#include "signing/Interim.hpp"

namespace moorwick::signing {

void CodeSigner::finishBackupCleanup(const SignatureBackup&, const std::string&, const std::string&, const std::string&, const std::optional<std::string>&) { notBuiltYet("finishBackupCleanup"); }
bool CodeSigner::retireUnneededBackup(const SignatureBackup&, const std::string&, const std::optional<std::string>&) { notBuiltYet("retireUnneededBackup"); }
bool CodeSigner::canCleanHistoricalOriginal(const SignatureBackup&, const std::string&, const std::string&) { notBuiltYet("canCleanHistoricalOriginal"); }
SignatureOperationRecord CodeSigner::resolveOperationLocation(const SignatureOperationRecord&) { notBuiltYet("resolveOperationLocation"); }
SignatureOperationResult CodeSigner::finishMaterialDeletion(const SignatureMaterialDeletion&) { notBuiltYet("finishMaterialDeletion"); }
bool CodeSigner::retireUnrecoverableRecord(const SignatureBackup&, const std::string&) { notBuiltYet("retireUnrecoverableRecord"); }

}  // namespace moorwick::signing
