// The signature fact of a moved application follows it: the transfer carries
// the fact captured before the copy and binds it to the bundle at the new
// place when it commits; a commit cut off there is finished, exactly once, by
// the next reconciliation of the application's facts, which refuses to act
// for a transfer it cannot prove finished.
#include "core/locks/OperationBlockage.hpp"
#include "core/signing/SignatureRecordFile.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/signing/SigningError.hpp"
#include "tests/apps/transfer/TransferFixture.hpp"
#include "tests/support/AppBundles.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// The constructor files the fact under this ID and factPathAt expects it back, so a move that gave
// the application a new installation would be noticed.
constexpr const char* kInstallation = "0B5F3C1E-6A2D-4F7B-9C8E-1D2A3B4C5D6E";

// Adds a fact store and one stored fact to the transfer fixture. The fact describes the
// application at its original place, before any transfer starts, so every later lookup shows what
// the transfer did with it.
struct FactsFixture : Fixture {
    SignatureFactStore factStore{dir / "signature-backups"};

    FactsFixture() {
        facts = AppTransferSignatureFacts::over(factStore);
        SignatureFact fact;
        fact.installationID = kInstallation;
        fact.applicationPath = app;
        fact.applicationIdentity = DataPathIdentity::capture(app);
        fact.version = SignatureAppVersion::read(app);
        fact.originalFingerprint = SignatureSnapshot::fingerprint(app);
        // Equal fingerprints describe a bundle whose signature is still the original one.
        fact.currentFingerprint = fact.originalFingerprint;
        factStore.write(fact);
    }

    // Gives the path named by the fact found for this bundle, or nullopt when no fact is found for
    // it. Comparing the result with the bundle's own path proves that the fact was rewritten for
    // the new place and not merely found there.
    std::optional<std::string> factPathAt(const std::string& bundle) {
        auto fact = factStore.currentFact(bundle, true);
        if (!fact) return std::nullopt;
        EXPECT_EQ(fact->installationID, kInstallation);
        return fact->applicationPath;
    }

    size_t factFiles() { return SignatureRecordFile::children(factStore.directoryPath).size(); }

    // A move out whose first fact commit fails, as a crash there would leave it.
    AppTransferRecord moveOutWithFactCommitCutOff() {
        // The working function is kept before the member is overwritten, because the replacement
        // hands over to it from the second call on.
        auto real = facts.commitRelocation;
        // Shared, so that copies of the closure use up the same single failure. It starts at 1:
        // the first call sees 1 and throws, the next sees 0 and commits for real.
        auto failures = std::make_shared<int>(1);
        facts.commitRelocation = [real, failures](const SignatureFactRelocation& relocation, const std::string& at) {
            if ((*failures)-- > 0) throw posixError(EIO, at);
            real(relocation, at);
        };
        // The failure has to be in place before the transaction is made. The switch still counts
        // as complete, because a failed fact commit is left as a pending task and does not undo
        // the move.
        auto result = transaction().start(out());
        EXPECT_TRUE(result.isSwitchComplete);
        EXPECT_FALSE(result.pendingTasks.empty()) << "the unfinished fact commit is reported";
        auto records = store.inventory().records;
        EXPECT_EQ(records.size(), 1u);
        // An EXPECT does not stop the function, and an ASSERT cannot be used in one that returns a
        // value, so this guards front() against an empty list.
        if (records.empty()) return {};
        EXPECT_FALSE(records.front().signatureFactsCommitted);
        EXPECT_FALSE(factPathAt(moved)) << "the fact still names the old bundle";
        return records.front();
    }
};

}  // namespace

TEST(AppTransferSignatureFacts, TheFactFollowsTheApplicationOutAndBack) {
    FactsFixture f;
    auto result = f.transaction().start(f.out());
    EXPECT_TRUE(result.pendingTasks.empty()) << result.pendingMessage().value_or("");
    f.expectMovedOut();
    EXPECT_EQ(f.factPathAt(f.moved), f.moved);
    EXPECT_EQ(f.factFiles(), 1u) << "one installation, one fact file";

    auto back = f.transaction().start(f.back());
    EXPECT_TRUE(back.pendingTasks.empty()) << back.pendingMessage().value_or("");
    EXPECT_EQ(f.factPathAt(f.app), f.app);
    EXPECT_EQ(f.factFiles(), 1u);
}

TEST(AppTransferSignatureFacts, ACutOffCommitIsFinishedExactlyOnceByTheNextReconciliation) {
    FactsFixture f;
    const AppTransferRecord record = f.moveOutWithFactCommitCutOff();
    EXPECT_TRUE(isDirectory(f.store.directoryPath())) << "the old copy waits for the facts";
    // Files of the journal that are no transfer of this application are passed over.
    writeFile(f.store.directoryPath() + "/notes.plist", "not a record");
    writeFile(f.store.directoryPath() + "/6F0E4F7A-1111-4222-8333-944455556666.plist", "<plist><dict>");

    AppTransferTransaction::reconcileSignatureFacts(f.moved, f.store, f.factStore);
    EXPECT_EQ(f.factPathAt(f.moved), f.moved);
    // The flag is read back from the journal, which is what a later reconciliation goes by.
    EXPECT_TRUE(f.store.record(record.operationID).signatureFactsCommitted);

    // Once committed, a transfer's relocations are never committed again.
    ASSERT_EQ(shell("rm -f '" + f.factStore.directoryPath + "'/*.plist"), 0);
    // With the fact files deleted, a second commit would show up as a fact at the new place. None
    // may appear, because the saved record already says that its facts are committed.
    AppTransferTransaction::reconcileSignatureFacts(f.moved, f.store, f.factStore);
    EXPECT_FALSE(f.factPathAt(f.moved));

    // The transfer then finishes its follow-ups.
    ::unlink((f.store.directoryPath() + "/6F0E4F7A-1111-4222-8333-944455556666.plist").c_str());
    auto resumed = f.transaction().resume(record.operationID);
    EXPECT_TRUE(resumed.pendingTasks.empty()) << resumed.pendingMessage().value_or("");
}

TEST(AppTransferSignatureFacts, ReconciliationActsOnlyForAProvenFinishedTransfer) {
    FactsFixture f;
    const AppTransferRecord record = f.moveOutWithFactCommitCutOff();
    makeDirectories(f.dir / "Elsewhere");
    // Runs one reconciliation and turns its outcome into a word the table can compare. Each kind
    // of refusal gets its own word, so a case that is refused for the wrong reason fails too.
    auto reasonOf = [&]() -> std::string {
        try {
            AppTransferTransaction::reconcileSignatureFacts(f.moved, f.store, f.factStore);
            return "accepted";
        } catch (const OperationBlockage& e) {
            // A blockage has to lead to the transfer that causes it, by operation ID and by record
            // file.
            EXPECT_EQ(e.fields().blockingOperationID, record.operationID);
            EXPECT_EQ(e.fields().recordPath, f.store.recordPath(record.operationID));
            return e.reason() == OperationBlockage::Reason::applicationTransfer ? "blocked" : "other blockage";
        } catch (const CodeSigningQueries::SigningError& e) {
            if (e.errorCase() == CodeSigningQueries::SigningError::Case::applicationChanged) return "changed";
            if (e.errorCase() == CodeSigningQueries::SigningError::Case::snapshotInvalid) return "unsafe path";
            return "other signing error";
        }
    };
    struct Case {
        const char* name;
        std::function<void(AppTransferRecord&)> change;
        const char* expected;
    };
    // Each case spoils one thing in an otherwise valid record. In the last one,
    // "Contents/../../Other.app" enters Contents, returns to the bundle, then leaves it for a
    // sibling. It borrows the relocation of the first entry, so the record must already hold one.
    const std::vector<Case> cases{
        {"switch not finished", [](AppTransferRecord& r) { r.committedAt.reset(); }, "blocked"},
        {"switch intent never saved", [](AppTransferRecord& r) { r.switchIntentRecorded = false; }, "blocked"},
        {"the destination's folder was replaced",
         [&](AppTransferRecord& r) { r.destinationParentIdentity = DataPathIdentity::capture(f.dir / "Elsewhere"); },
         "changed"},
        {"a relocation climbing out of the bundle",
         [](AppTransferRecord& r) { r.signatureRelocations.push_back({"Contents/../../Other.app", r.signatureRelocations.front().relocation}); },
         "unsafe path"},
    };
    // Every round changes a fresh copy of the good record and saves it under the same operation
    // ID, so the damage of one case never reaches the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppTransferRecord changed = record;
        c.change(changed);
        f.store.save(changed);
        EXPECT_EQ(reasonOf(), c.expected);
        // A refusal must not mark the facts as committed, or the relocation would be skipped for
        // good.
        EXPECT_FALSE(f.store.record(record.operationID).signatureFactsCommitted);
    }
    // With the good record back, the same call succeeds, so the refusals came from the changed
    // records and left nothing behind that blocks the work.
    f.store.save(record);
    EXPECT_EQ(reasonOf(), "accepted");
    EXPECT_EQ(f.factPathAt(f.moved), f.moved);
}

TEST(AppTransferSignatureFacts, AReplacedBundleStaysTheActivationWhileItsFactSaysSameInstallation) {
    FactsFixture f;
    AppTransferRecord committed;
    // The record is copied while the journal still holds it, because observeActivation is asked
    // about it after the transfer has ended.
    f.onCheckpoint = [&](Checkpoint point) {
        auto records = f.store.inventory().records;
        if (point == Checkpoint::afterCleanup && !records.empty()) committed = records.front();
    };
    f.transaction().start(f.out());
    ASSERT_TRUE(committed.signatureFactsCommitted);
    auto transaction = f.transaction();
    ASSERT_TRUE(transaction.observeActivation(committed));

    // The bundle is replaced in place (an update or a re-signing writes a new
    // bundle and the fact of the same installation for it).
    int replacements = 0;
    // Puts a copy of the bundle in its place and files the fact for it under the given
    // installation. A failed ASSERT in here leaves only the lambda, not the test.
    auto replace = [&](const std::string& installation) {
        // The replaced bundles are kept aside, so that no new bundle gets an inode number freed by an old one.
        const std::string aside = f.dir / ("Replaced-" + std::to_string(++replacements) + ".app");
        ASSERT_EQ(shell("mv '" + f.moved + "' '" + aside + "' && cp -a '" + aside + "' '" + f.moved + "'"), 0);
        auto all = f.factStore.inventory().facts;
        ASSERT_EQ(all.size(), 1u);
        SignatureFact fact = all.front();
        fact.installationID = installation;
        // The copy has the same content but is a new folder, so the identity captured earlier no
        // longer fits it.
        fact.applicationIdentity = DataPathIdentity::capture(f.moved);
        // The old file goes first, after its fact has been read. Otherwise a fact under a new
        // installation ID could stand beside it and leave two.
        ASSERT_EQ(shell("rm -f '" + f.factStore.directoryPath + "'/*.plist"), 0);
        f.factStore.write(fact);
    };
    replace(kInstallation);
    EXPECT_TRUE(transaction.observeActivation(committed)) << "the same installation, replaced in place";
    // The bundle is replaced in the same way as before and only the installation differs, so that
    // alone must decide the answer.
    replace("7C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
    EXPECT_FALSE(transaction.observeActivation(committed)) << "another installation in its place";
}

TEST(AppTransferSignatureFacts, AResigningCommittedWithoutItsFactIsWrittenBeforeTheMoveCarriesIt) {
    FactsFixture f;
    // Both stores work on the same folder. The facts are then rebuilt with the operations
    // included, so that the transfer can find a re-signing that was left unfinished.
    const SignatureOperationStore operations(f.dir / "signature-backups");
    f.facts = AppTransferSignatureFacts::over(f.factStore, operations);

    // A re-signing of the application reached its commit; the process ended
    // before it wrote the fact it carried.
    SignatureOperationRecord record;
    record.id = "5E1D2C3B-4A59-4867-8756-A4B3C2D1E0F9";
    record.applicationPath = f.app;
    record.applicationIdentity = DataPathIdentity::capture(f.app);
    record.applicationParentIdentity = DataPathIdentity::capture(f.local);
    record.version = SignatureAppVersion::read(f.app);
    record.originalFingerprint = SignatureSnapshot::fingerprint(f.app);
    record.directoryPath = f.local + "/.Moorwick-signature-" + record.id;
    record.phase = SignatureOperationRecord::Phase::committed;
    // The constructor has already stored this fact, so the optional holds a value. Only the copy
    // is changed: the stored fact still says that the signature was not replaced, and the new
    // values exist solely in the operation record.
    SignatureFact signedFact = *f.factStore.currentFact(f.app, true);
    signedFact.signatureWasReplaced = true;
    signedFact.lastOperationID = record.id;
    signedFact.updatedAt = plist::now();
    record.pendingFact = signedFact;
    operations.write(record);

    auto result = f.transaction().start(f.out());
    EXPECT_TRUE(result.pendingTasks.empty()) << result.pendingMessage().value_or("");
    auto moved = f.factStore.currentFact(f.moved, true);
    // Stops here when there is no fact, because the checks below read through the optional.
    ASSERT_TRUE(moved.has_value());
    EXPECT_TRUE(moved->signatureWasReplaced) << "the move carried the fact of the re-signed bundle";
    // This ID was set only in the pending fact, so finding it at the new place proves that the
    // pending fact was written before the move took its copy.
    EXPECT_EQ(moved->lastOperationID, record.id);
    EXPECT_EQ(f.factFiles(), 1u);
}
