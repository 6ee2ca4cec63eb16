// Placeholders of members not built yet: each refuses and changes nothing.
#include "signing/CodeSigner.hpp"
#include "signing/Interim.hpp"

namespace moorwick::signing {

CodeSigner::RestorationSource CodeSigner::restorationSource(const std::string&, const std::string&, const std::optional<std::string>&, const std::optional<std::string>&) { notBuiltYet("restorationSource"); }
void CodeSigner::relocateInternalBackup(const SignatureBackup&, const std::string&) { notBuiltYet("relocateInternalBackup"); }

}  // namespace moorwick::signing
