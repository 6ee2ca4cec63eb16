/*
 * Carries the recorded signature facts of an application along to the place a transfer moved it
 * to. `over` wraps a fact store in the callbacks a transfer calls, and `reconcileSignatureFacts`
 * finishes for one application what an interrupted transfer left open. It walks the transfer
 * records, picks those with a relocation to the wanted path, proves that the object there is the
 * one the transfer activated, commits the relocations and marks the record. The mark is saved
 * after the facts, so an interruption in between leads to a repeated commit and not to a lost one.
 */
#include "apps/transfer/AppTransferTransaction.hpp"

#include "core/jobs/TaskContext.hpp"
#include "core/locks/OperationBlockage.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/signing/SignatureRecordFile.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextAffixes.hpp"
#include "platform/volumes/VolumeFacts.hpp"

namespace moorwick {
namespace {

namespace pc = path_components;

constexpr const char* kRecordExtension = ".plist";

using text_affix::endsWith;

// A relative path of a relocation may only descend: no empty, "." or ".." component.
void requireDescendingPath(const std::string& relative) {
    // Splits at each slash: `Contents/Helpers/A.app` passes, while `/A.app`, `A//B` and `A/` fail
    // because each yields an empty component. An empty string would fail too, so the caller skips
    // this check for the application itself.
    size_t start = 0;
    while (true) {
        size_t slash = relative.find('/', start);
        std::string component = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (component.empty() || component == "." || component == "..") throw CodeSigningQueries::SigningError::snapshotInvalid();
        if (slash == std::string::npos) return;
        start = slash + 1;
    }
}

// An empty relative path stands for the application itself; `Contents/B.app` under
// `/Applications/A.app` gives `/Applications/A.app/Contents/B.app`.
std::string relocationTarget(const std::string& activePath, const std::string& relative) {
    return relative.empty() ? activePath : pc::appending(activePath, relative);
}

}  // namespace

AppTransferSignatureFacts AppTransferSignatureFacts::over(SignatureFactStore facts,
                                                          std::optional<SignatureOperationStore> operations) {
    AppTransferSignatureFacts out;
    out.reconcileCommittedMetadata = [facts, operations](const std::string& app, AppTransferStore& store) {
        // A re-signing that committed without writing its fact would make the
        // move carry the fact of the bundle that was replaced.
        if (operations) facts.reconcileCommittedMetadata(app, *operations);
        AppTransferTransaction::reconcileSignatureFacts(app, store, facts);
    };
    out.currentFact = [facts](const std::string& app) { return facts.captureRelocation(app); };
    out.commitRelocation = [facts](const SignatureFactRelocation& relocation, const std::string& app) {
        facts.commitRelocation(relocation, app);
    };
    // No current fact counts as no longer describing the installation, so the answer is false and
    // not an error.
    out.stillDescribes = [facts](const SignatureFactRelocation& relocation, const std::string& app) {
        auto now = facts.currentFact(app, true);
        return now && now->describesSameInstallation(relocation.fact());
    };
    return out;
}

void AppTransferTransaction::reconcileSignatureFacts(const std::string& application, AppTransferStore& store,
                                                     const SignatureFactStore& facts) {
    const std::string& folder = store.directoryPath();
    if (!AppTransferStore::exists(folder)) return;
    const std::string wanted = volume_facts::standardizedPath(application);
    for (const auto& file : SignatureRecordFile::children(folder)) {
        if (!endsWith(file, kRecordExtension)) continue;
        TaskContext::checkCancellation();
        std::string name = pc::lastComponent(file);
        name.resize(name.size() - std::char_traits<char>::length(kRecordExtension));
        if (!uuid_text::isValid(name)) continue;
        const std::string operationID = uuid_text::canonical(name);
        std::optional<AppTransferRecord> read;
        // A record that cannot be read is no transfer of this application;
        // the store's inventory reports it as an issue of its own.
        ignoreFailure([&] { read = store.record(operationID); });
        // The identifier inside the record must agree with its file name, so a record copied under
        // another name is passed over.
        if (!read || read->operationID != operationID || read->signatureFactsCommitted ||
            read->signatureRelocations.empty())
            continue;
        AppTransferRecord& record = *read;
        const std::string active = volume_facts::standardizedPath(record.activationPath());
        bool movedThisApplication = false;
        for (const auto& relocation : record.signatureRelocations)
            if (volume_facts::standardizedPath(relocationTarget(active, relocation.relativePath)) == wanted)
                movedThisApplication = true;
        if (!movedThisApplication) continue;
        auto activation = currentActivation(record);
        // An object that is gone or was replaced since is no longer this transfer's, so its facts
        // must not be written over the present ones; the record is skipped without an error.
        if (!activation || !AppTransferStore::exists(active)) continue;
        if (!activation->identity.matchesFilesystemObject(DataPathIdentity::capture(active))) continue;

        // From here on the application is the one this transfer moved.
        if (!record.isSwitchComplete() || !record.switchIntentRecorded || !record.hasCandidateBaseline) {
            OperationBlockage::Fields blockage;
            blockage.reason = OperationBlockage::Reason::applicationTransfer;
            blockage.applicationPath = application;
            blockage.blockingOperationID = record.operationID;
            blockage.blockingPhase = AppTransferRecord::rawValue(record.phase);
            blockage.recordPath = store.recordPath(operationID);
            throw OperationBlockage(std::move(blockage));
        }
        if (!activation->parentIdentity.matchesFilesystemObject(DataPathIdentity::capture(pc::parent(active))))
            throw CodeSigningQueries::SigningError::applicationChanged();
        WriterAdmission::recheck(pc::parent(folder));
        for (const auto& relocation : record.signatureRelocations) {
            if (!relocation.relativePath.empty()) requireDescendingPath(relocation.relativePath);
            facts.commitRelocation(relocation.relocation, relocationTarget(active, relocation.relativePath));
        }
        // Set after the last relocation went through; a failure in the loop leaves the record
        // open, and the next call commits its relocations again from the first.
        record.signatureFactsCommitted = true;
        store.save(record);
    }
}

}  // namespace moorwick
