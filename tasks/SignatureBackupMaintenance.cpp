#include "tasks/SignatureBackupMaintenance.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/l10n/Localization.hpp"
#include "signing/CodeSigner.hpp"

namespace moorwick {

void SignatureBackupMaintenance::install(SignerFactory makeSigner) {
    auto stages = OperationMaintenance::installedStages();
    stages.signatureBackups = [makeSigner = std::move(makeSigner)](double timeout) { return run(makeSigner, timeout); };
    OperationMaintenance::installStages(std::move(stages));
}

SignatureBackupMaintenance::Warnings SignatureBackupMaintenance::run(const SignerFactory& makeSigner, double timeout) {
    try {
        // A signer for this one run, dropped afterwards: nothing of one run's
        // state carries into the next.
        const std::unique_ptr<signing::CodeSigner> signer =
            makeSigner ? makeSigner() : std::make_unique<signing::CodeSigner>();
        return signer->performAutomaticMaintenance(timeout);
    } catch (const Error& error) {
        // Only making the signer can fail here; the pass itself throws
        // nothing but the cancellation of its task, which stays one.
        if (CancellationError::matches(error)) throw;
        return {localizedDescription(error)};
    } catch (const std::exception& error) {
        return {error.what()};
    }
}

}  // namespace moorwick
