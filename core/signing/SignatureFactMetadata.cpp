// The facts that signing operations leave pending in their journal records:
// once an operation has committed, its pending fact becomes the fact of the
// installation, but only while the bundle at the fact's place is the one the
// fact describes and no later fact of the same installation supersedes it,
// so that settling an old record again never rewinds the facts.
#include "core/signing/SignatureStores.hpp"

#include "core/jobs/Probe.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/volumes/VolumeFacts.hpp"

namespace moorwick {
namespace {

using Phase = SignatureOperationRecord::Phase;

bool hasCommitted(const SignatureOperationRecord& record) {
    return record.phase == Phase::committed || record.phase == Phase::cleaning;
}

}  // namespace

void SignatureFactStore::reconcileCommittedMetadata(const std::string& application,
                                                    const SignatureOperationStore& operations) const {
    // An application that cannot be resolved has no fact to bring in line (as it has no current fact).
    const auto resolved = probe([&] { return CodeSigningQueries::resolveAppPath(application); },
                                logsCause("reconcileCommittedMetadata: 无法解析应用", {{"app", application}}));
    if (!resolved) return;
    const std::string place = volume_facts::standardizedPath(*resolved);
    const DataPathIdentity identity = DataPathIdentity::capture(*resolved);
    for (const auto& record : operations.inventory().records) {
        if (!hasCommitted(record) || !record.pendingFact) continue;
        const bool concerns = volume_facts::standardizedPath(record.applicationPath) == place ||
                              volume_facts::standardizedPath(record.pendingFact->applicationPath) == place ||
                              record.pendingFact->applicationIdentity.matchesFilesystemObject(identity);
        if (concerns) finishCommittedMetadata(record);
    }
}

void SignatureFactStore::finishCommittedMetadata(const SignatureOperationRecord& record) const {
    if (!hasCommitted(record) || !record.pendingFact) return;
    SignatureFact fact = *record.pendingFact;
    // The fact speaks of one bundle: where another object stands now it would describe the wrong one.
    std::optional<DataPathIdentity> installed;
    ignoreFailure([&] { installed = DataPathIdentity::capture(fact.applicationPath); });
    if (!installed || !fact.applicationIdentity.matchesFilesystemObject(*installed)) return;
    if (!fact.lastOperationID) fact.lastOperationID = uuid_text::canonical(record.id);
    if (!fact.updatedAt) fact.updatedAt = record.createdAt;

    const std::string installation = uuid_text::canonical(fact.installationID);
    for (const auto& existing : inventory().facts) {
        if (uuid_text::canonical(existing.installationID) != installation) continue;
        // Already written by this operation, or superseded by a later one: nothing to do.
        if (existing.lastOperationID && *existing.lastOperationID == *fact.lastOperationID &&
            existing.applicationIdentity == fact.applicationIdentity && existing.applicationPath == fact.applicationPath)
            return;
        if (existing.updatedAt && *existing.updatedAt > *fact.updatedAt) return;
    }
    write(fact);
}

}  // namespace moorwick
