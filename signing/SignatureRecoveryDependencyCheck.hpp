#pragma once
// Whether data migrated for a re-signed identity still depends on it: a
// restore is refused while container links, group containers or link
// metadata made for the re-signed application would break.
#include "core/signing/SignatureOperationRecords.hpp"

namespace moorwick::signing {

class SignatureRecoveryDependencyCheck {
public:
    static void requireSafeRestore(const SignatureRecoveryRequirements& requirements);
};

}  // namespace moorwick::signing
