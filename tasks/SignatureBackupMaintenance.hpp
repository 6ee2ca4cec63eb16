#pragma once
// The last stage of the maintenance pass: the upkeep of the code signer's
// journal, backups and pending deletions. Each pass gets a code signer of its
// own from the factory the program installs (the same one the window's
// re-signing and restores use), lets it wait up to 15 seconds for the signing
// locks, and takes its warnings.
#include "tasks/OperationMaintenance.hpp"

#include <functional>
#include <memory>

namespace moorwick::signing {
class CodeSigner;
}

namespace moorwick {

class SignatureBackupMaintenance {
public:
    using Warnings = OperationMaintenance::Warnings;
    using SignerFactory = std::function<std::unique_ptr<signing::CodeSigner>()>;

    // Makes this the signature stage of every later pass; the other stages
    // stay as installed. Without a factory, a signer with its defaults.
    static void install(SignerFactory makeSigner = {});

    // One run of the stage with a fresh signer; never throws.
    static Warnings run(const SignerFactory& makeSigner, double lockTimeout);
};

}  // namespace moorwick
