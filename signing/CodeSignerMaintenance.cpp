/*
 * Runs upkeep by handing this signer, wrapped by SignatureMaintenancePass::of, and the caller's
 * lock timeout to SignatureMaintenancePass::run.
 */
#include "signing/CodeSigner.hpp"
#include "signing/SignatureMaintenancePass.hpp"

namespace moorwick::signing {

std::vector<std::string> CodeSigner::performAutomaticMaintenance(double lockTimeout) {
    return SignatureMaintenancePass::run(SignatureMaintenancePass::of(*this), lockTimeout);
}

}  // namespace moorwick::signing
