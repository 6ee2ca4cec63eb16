// Placeholders of members not built yet: each refuses and changes nothing.
#include "signing/CodeSigner.hpp"
#include "signing/Interim.hpp"

namespace moorwick::signing {

std::vector<std::string> CodeSigner::performAutomaticMaintenance(double) { notBuiltYet("performAutomaticMaintenance"); }

}  // namespace moorwick::signing
