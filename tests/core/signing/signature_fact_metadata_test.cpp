// The pending facts of signing operations: a committed operation's fact
// becomes the installation's fact; an uncommitted one's never does; a fact
// whose bundle is no longer at its place, or that a later fact of the same
// installation supersedes, is left alone, so settling old journal records
// again never rewinds what is known of an application.
#include "core/signing/SignatureStores.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

constexpr const char* kInstallation = "4D6B5B8E-0F45-4E5C-9B0C-7F3C1A2B3C4D";
constexpr const char* kOperation = "6F1A2B3C-0000-4000-8000-000000000001";

// Both stores are built on the same backups folder, so `backups` has to be declared before them.
// The journal in `operations` supplies the records from which `facts` takes its pending facts.
struct FactMetadataTest : ::testing::Test {
    TempDir dir;
    std::string backups = dir / "Support/signature-backups";
    SignatureFactStore facts{backups};
    SignatureOperationStore operations{backups};
    std::string apps = dir / "Applications";
    std::string app = apps + "/Notes.app";

    void SetUp() override {
        BundleSpec spec;
        spec.identifier = "com.example.notes";
        makeBundle(app, spec);
    }

    // Identity, version and fingerprint are taken from the bundle as it is at the moment of the
    // call; a fact made before the bundle is replaced therefore describes the old one.
    // `lastOperationID` is left unset.
    SignatureFact factOf(const std::string& bundle, double updatedAt) {
        SignatureFact fact;
        fact.installationID = kInstallation;
        fact.applicationPath = bundle;
        fact.applicationIdentity = DataPathIdentity::capture(bundle);
        fact.version = SignatureAppVersion::read(bundle);
        fact.currentFingerprint = SignatureSnapshot::fingerprint(bundle);
        fact.signatureWasReplaced = true;
        fact.updatedAt = plist::dateFromSeconds(updatedAt);
        return fact;
    }

    // Builds a journal record in whatever phase is asked for, not just a committed one. Its own
    // identities are captured from `app` at the time of the call, independently of what `pending`
    // describes.
    SignatureOperationRecord committed(const std::string& id, SignatureOperationRecord::Phase phase,
                                       const SignatureFact& pending) {
        SignatureOperationRecord r;
        r.id = id;
        r.createdAt = plist::dateFromSeconds(1700000000);
        r.applicationPath = app;
        r.applicationIdentity = DataPathIdentity::capture(app);
        r.applicationParentIdentity = DataPathIdentity::capture(apps);
        r.version = SignatureAppVersion::read(app);
        r.originalFingerprint = std::string(64, 'a');
        r.directoryPath = apps + "/.Moorwick-signature-" + id;
        r.phase = phase;
        r.pendingFact = pending;
        return r;
    }
};

}  // namespace

TEST_F(FactMetadataTest, OnlyACommittedOperationsFactBecomesTheInstallationsFact) {
    using Phase = SignatureOperationRecord::Phase;
    // Nothing is cleared between the rounds, so a fact let through in one phase would also show up
    // in the rounds after it.
    for (Phase phase : {Phase::preparing, Phase::prepared, Phase::switching, Phase::cancelling, Phase::abandoned}) {
        SCOPED_TRACE(SignatureOperationSummary::phaseText(phase));
        operations.write(committed(kOperation, phase, factOf(app, 1700000100)));
        facts.reconcileCommittedMetadata(app, operations);
        EXPECT_TRUE(facts.inventory().facts.empty());
    }
    // Cleaning counts like committed here: the pending fact is taken over in both phases.
    for (Phase phase : {Phase::committed, Phase::cleaning}) {
        SCOPED_TRACE(SignatureOperationSummary::phaseText(phase));
        // Starts the round without any fact. Otherwise the one left by the committed phase would
        // satisfy the checks for the cleaning phase.
        shell("rm -rf '" + facts.directoryPath + "'");
        operations.write(committed(kOperation, phase, factOf(app, 1700000100)));
        facts.reconcileCommittedMetadata(app, operations);
        // `true` asks for the fact to be checked against the bundle's present content as well.
        auto now = facts.currentFact(app, true);
        ASSERT_TRUE(now);
        // `factOf` sets no operation, so this id must have been filled in from the journal record
        // when the fact was taken over.
        EXPECT_EQ(now->lastOperationID, kOperation);
        EXPECT_TRUE(now->signatureWasReplaced);
        // Settling the same record again changes nothing.
        facts.reconcileCommittedMetadata(app, operations);
        EXPECT_EQ(facts.inventory().facts.size(), 1u);
    }
}

TEST_F(FactMetadataTest, AFactOfABundleNoLongerInPlaceOrSupersededIsLeftAlone) {
    using Phase = SignatureOperationRecord::Phase;
    // The pending fact describes a bundle that was replaced since.
    const auto stale = factOf(app, 1700000100);
    // The copy exists before the original is deleted, so the new bundle cannot have the old inode.
    // Path, version and content stay the same, which leaves the identity as the difference.
    ASSERT_EQ(shell("cp -a '" + app + "' '" + app + ".new' && rm -rf '" + app + "' && mv '" + app + ".new' '" + app +
                    "'"),
              0);
    // The record is built after the exchange and so carries the new bundle's identity; just its
    // pending fact still describes the old one.
    operations.write(committed(kOperation, Phase::committed, stale));
    facts.reconcileCommittedMetadata(app, operations);
    EXPECT_TRUE(facts.inventory().facts.empty());

    // A later fact of the same installation (the application moved since) is not rewound.
    auto later = factOf(app, 1800000000);
    // Another operation id marks this fact, so that the checks below can tell which of the two
    // facts survived.
    later.lastOperationID = "6F1A2B3C-0000-4000-8000-000000000002";
    facts.write(later);
    // This pending fact is captured afresh and matches the bundle in place. What holds it back is
    // its time: 1700000100 lies before the 1800000000 of the stored fact.
    operations.write(committed(kOperation, Phase::committed, factOf(app, 1700000100)));
    // Settles the single record as read back from the journal, without the search by application
    // that `reconcileCommittedMetadata` is given.
    facts.finishCommittedMetadata(*operations.read(kOperation));
    auto kept = facts.currentFact(app, false);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->lastOperationID, later.lastOperationID);
    EXPECT_EQ(kept->updatedAt, later.updatedAt);
}

TEST_F(FactMetadataTest, TheFactsStoredFieldsComeBack) {
    auto fact = factOf(app, 1700000100);
    fact.currentCodeDirectoryHash = "cdhash";
    // Written in lower case on purpose: the id has to come back in the upper-case spelling of
    // `kOperation`.
    fact.lastOperationID = "6f1a2b3c-0000-4000-8000-000000000001";
    auto back = SignatureFact::decode(fact.encoded());
    EXPECT_EQ(back.currentCodeDirectoryHash, "cdhash");
    EXPECT_EQ(back.lastOperationID, kOperation);
    auto forged = fact.encoded();
    // The rest of the encoded fact stays sound, so the refusal comes from the operation id, which
    // has to be a UUID and not a path.
    forged.set("lastOperationID", "../../x");
    EXPECT_THROW(SignatureFact::decode(forged), Error);
}
