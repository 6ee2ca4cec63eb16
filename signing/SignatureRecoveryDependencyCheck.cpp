#include "signing/SignatureRecoveryDependencyCheck.hpp"

#include "core/signing/SigningError.hpp"
#include "data/discovery/DataDirScanner.hpp"
#include "data/model/DataDirStatus.hpp"

namespace moorwick::signing {

void SignatureRecoveryDependencyCheck::requireSafeRestore(const SignatureRecoveryRequirements& requirements) {
    DataDirScanner scanner;
    const auto result = scanner.scanSignatureDependencies(requirements.bundleIdentifier, requirements.applicationGroups);
    // A folder that could not be read may hold migrated data: the official
    // identity could then lose access to it, so it refuses like migrated data.
    if (!result.readIssues.empty())
        throw moorwick::CodeSigningQueries::SigningError::restoreFailed(result.readIssues.front().url());
    for (const auto& item : result.items) {
        const bool local = item.status == DataDirStatus::local || item.status == DataDirStatus::notFound ||
                           item.status == DataDirStatus::restoredToLocal;
        if (!local || item.hasManagedLinkRecord) throw moorwick::CodeSigningQueries::SigningError::restoreFailed(item.path);
    }
}

}  // namespace moorwick::signing
