// Choosing and proving the source of a restore: the kept original of the
// application's record, or an official copy the user chose; every proof that
// must refuse a wrong source, and what the chosen source carries for the
// restore. Nothing is ever written.
#include "core/jobs/CancellationError.hpp"
#include "tests/signing/SigningFixture.hpp"

namespace moorwick::test {
namespace {

using moorwick::signing::CodeSigner;

// Works on a sample application that has a record and a kept original. Tests damage one part of
// that arrangement and then ask the signer for a source, through choose when they expect one and
// through refusal when they expect an error case.
class RestorationSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The running test's name becomes part of the sample's name, so two tests do not ask for
        // the same one.
        sample = std::make_unique<SignedApplication>(
            std::string("restore-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        originals = sample->root + "/Originals";
        makeDirectories(originals);
        remakeSigner();
    }

    // The configuration comes from the current sample, so this has to run again whenever the
    // sample is replaced. It also discards service hooks a test has put on the old signer.
    void remakeSigner() {
        signer = std::make_unique<CodeSigner>(sample->configuration());
        fillMissingServices(signer->services);
    }

    // An official copy beside the application: the kept original's bytes, or
    // a build of its own.
    std::string original(const std::string& name, const std::string& identity, const std::string& shortVersion = "1.0",
                         const std::string& build = "100") {
        const std::string path = originals + "/" + name + ".app";
        // The word "copy" clones the kept original, signature included. Any other value goes to
        // makeSample as the signing identity; the tests below pass "-" for an ad hoc signature and
        // an empty string for none.
        if (identity == "copy") {
            EXPECT_EQ(shell("cp -Rp '" + sample->snapshot() + "' '" + path + "'"), 0);
        } else {
            makeSample(path, SignedApplication::identifier, shortVersion, build, identity);
        }
        return path;
    }

    // The defaults ask for the plain case: no chosen original, no material, and the sample's own
    // identifier. The application path is fixed to the sample's.
    CodeSigner::RestorationSource choose(const std::optional<std::string>& chosen = std::nullopt,
                                         const std::optional<std::string>& material = std::nullopt,
                                         const std::string& identifier = SignedApplication::identifier) {
        return signer->restorationSource(sample->app, identifier, chosen, material);
    }

    // Runs choose and returns the error case it ended with, checking on the way that the attempt
    // left no trace. A missing record is read as empty text, so a record that appears with content
    // during a refusal fails the comparison too.
    SigningCase refusal(const std::optional<std::string>& chosen = std::nullopt,
                        const std::optional<std::string>& material = std::nullopt,
                        const std::string& identifier = SignedApplication::identifier) {
        const std::string record = exists(sample->recordPath) ? readFile(sample->recordPath) : "";
        const SigningCase found = signingCase([&] { choose(chosen, material, identifier); });
        // A refusal leaves everything as it was.
        EXPECT_EQ(exists(sample->recordPath) ? readFile(sample->recordPath) : "", record);
        EXPECT_TRUE(exists(sample->app));
        return found;
    }

    // Starts from the record held in memory, not from the file, so a second call does not build on
    // the change made by the first.
    void rewrite(const std::function<void(SignatureBackup&)>& change) {
        SignatureBackup r = sample->record;
        change(r);
        signer->history.write(r, sample->recordPath);
    }

    // Declared before the signer and therefore destroyed after it, so the signer does not outlive
    // the sample it was configured from.
    std::unique_ptr<SignedApplication> sample;
    std::string originals;
    std::unique_ptr<CodeSigner> signer;
};

TEST_F(RestorationSourceTest, TheKeptOriginalOfTheApplicationsRecordIsProvenAndDescribed) {
    const auto source = choose();
    EXPECT_EQ(source.url, sample->snapshot());
    EXPECT_TRUE(source.verifySignature);
    EXPECT_EQ(source.applicationFingerprint, SignatureSnapshot::fingerprint(sample->app));
    // The fingerprint compares content, the identity compares the object on disk. Both are needed:
    // a copy with equal content has the same fingerprint but is another object, which the swap
    // test near the end relies on.
    EXPECT_TRUE(source.applicationIdentity.matchesFilesystemObject(DataPathIdentity::capture(sample->app)));
    EXPECT_EQ(source.applicationVersion, SignatureAppVersion::read(sample->app));
    EXPECT_EQ(source.requirements.applicationPath, sample->app);
    EXPECT_EQ(source.requirements.originalApplicationPath, sample->snapshot());
    EXPECT_EQ(source.requirements.originalFingerprint, *sample->record.originalFingerprint);
    EXPECT_TRUE(source.requirements.originalIdentity.matchesFilesystemObject(DataPathIdentity::capture(sample->snapshot())));
    EXPECT_EQ(source.requirements.bundleIdentifier, SignedApplication::identifier);
    EXPECT_FALSE(source.requirements.isSandboxed);
    // The record's path travels with the source so that its material can be cleaned up after the
    // restore.
    EXPECT_EQ(source.recordPath, std::optional<std::string>(sample->recordPath));
}

TEST_F(RestorationSourceTest, OnlyAValidOriginalSignatureIsStrictlyVerified) {
    // A kept original whose signature no longer matches its content, recorded
    // as such: taken without the strict verification.
    writeFile(sample->snapshot() + "/Contents/Resources/part1.dat", "touched after signing");
    // The record is written again after the content changed. An older record would no longer fit
    // the kept original, and the refusal would then come from the changed content, as in the last
    // row of the next test, and not from the signature.
    sample->writeRecord(false);
    const auto source = choose();
    EXPECT_FALSE(source.verifySignature);
    // Recorded as valid, the same bundle fails its strict verification.
    sample->writeRecord(true);
    // Which error the strict verification raises is left open here; what counts is that the same
    // bundle is no longer accepted.
    EXPECT_ANY_THROW(choose());
}

TEST_F(RestorationSourceTest, WrongBackupsAreRefusedWithTheirReason) {
    struct Row {
        const char* what;
        // Reaches the sample and the signer through the fixture when it is called, not when the
        // table is built, so it acts on the pair made for its own row.
        std::function<void()> arrange;
        SigningCase expected;
    };
    const std::vector<Row> rows = {
        {"no record at all", [&] { ::unlink(sample->recordPath.c_str()); }, SigningCase::noBackupFound},
        {"no kept original (no schema)", [&] { rewrite([](SignatureBackup& r) { r.schemaVersion.reset(); }); },
         SigningCase::legacyBackupIncomplete},
        {"installed fingerprint not restorable",
         [&] { rewrite([](SignatureBackup& r) { r.restorableFingerprints = std::vector<std::string>{"0"}; }); },
         SigningCase::applicationChanged},
        {"restorable fingerprints missing",
         [&] { rewrite([](SignatureBackup& r) { r.restorableFingerprints.reset(); }); }, SigningCase::applicationChanged},
        {"kept original of another build",
         [&] {
             // Puts build 101 where the kept original of build 100 was, with the same short
             // version 1.0 and the same identifier, so the build number is what sets it apart.
             shell("rm -rf '" + sample->snapshot() + "'");
             makeSample(sample->snapshot(), SignedApplication::identifier, "1.0", "101", "MWTEST0001");
             // The record gets the new bundle's fingerprint. Otherwise the row would stop at
             // snapshotInvalid for changed content, like the row after it, and say nothing about
             // the build.
             rewrite([&](SignatureBackup& r) { r.originalFingerprint = SignatureSnapshot::fingerprint(sample->snapshot()); });
         },
         SigningCase::applicationChanged},
        {"kept original changed since the record", [&] { writeFile(sample->snapshot() + "/Contents/extra", "x"); },
         SigningCase::snapshotInvalid},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Rows delete records and damage bundles, so each starts from a fresh sample, and the
        // signer has to follow it before arrange writes through the signer's history.
        sample = std::make_unique<SignedApplication>("restore-wrong-backups");
        remakeSigner();
        row.arrange();
        EXPECT_EQ(refusal(), row.expected);
    }
}

TEST_F(RestorationSourceTest, AnotherRequestedIdentifierOrAnUnknownMaterialIsRefused) {
    // The application and its record are intact; the identifier asked for is the one thing that
    // does not fit.
    EXPECT_EQ(refusal(std::nullopt, std::nullopt, "com.example.other"), SigningCase::applicationChanged);
    // Names a material that no record in this history has.
    const std::string unknown = "history:" + std::string(64, 'a');
    EXPECT_EQ(refusal(std::nullopt, unknown), SigningCase::snapshotInvalid);
    // The chosen copy would be accepted without a material, yet an unknown material still refuses
    // the request instead of being ignored.
    EXPECT_EQ(refusal(original("Copy", "copy"), unknown), SigningCase::snapshotInvalid);

    // A material picked by its identifier that belongs to another application.
    const std::string otherName = "original-" + newUUID() + ".app";
    ASSERT_EQ(shell("cp -Rp '" + sample->snapshot() + "' '" + sample->backups + "/" + otherName + "'"), 0);
    // Begins with the valid record and turns it into one of another application: its own kept
    // original, identifier and path, and no identity left that ties it to the sample.
    SignatureBackup other = signer->history.readRecord(sample->recordPath);
    other.snapshotName = otherName;
    other.bundleIdentifier = "com.example.other";
    other.originalPath = sample->root + "/Applications/Other.app";
    other.applicationIdentity.reset();
    const std::string otherPath = signer->history.recordPath("com.example.other");
    signer->history.write(other, otherPath);
    // The material is found this time, so the refusal is applicationChanged and not the
    // snapshotInvalid of an unknown one.
    EXPECT_EQ(refusal(std::nullopt, signer->history.materialID(otherPath)), SigningCase::applicationChanged);
}

TEST_F(RestorationSourceTest, AChosenOriginalIsTheSourceEvenWithAMaterialGiven) {
    const std::string chosen = original("Official", "copy");
    // The material of the sample's own record, valid by itself. The checks below show that the
    // chosen copy still wins: path and fingerprint are both taken from it.
    const std::string material = signer->history.materialID(sample->recordPath);
    const auto source = choose(chosen, material);
    EXPECT_EQ(source.url, chosen);
    EXPECT_TRUE(source.verifySignature);
    EXPECT_EQ(source.requirements.originalApplicationPath, chosen);
    EXPECT_EQ(source.requirements.originalFingerprint, SignatureSnapshot::fingerprint(chosen));
}

TEST_F(RestorationSourceTest, ChosenOriginalsThatAreNotTheOfficialBuildAreRefused) {
    struct Row {
        const char* what;
        std::function<std::string()> chosen;
    };
    // The sample's record is intact here, so the official developer is known and a wrong copy ends
    // as a mismatch, not as an unavailable identity. Rows that build a bundle use a name of their
    // own, because they share one folder.
    const std::vector<Row> rows = {
        {"the installed application itself", [&] { return sample->app; }},
        {"ad hoc signed", [&] { return original("AdHoc", "-"); }},
        {"unsigned", [&] { return original("Unsigned", ""); }},
        {"team B", [&] { return original("TeamB", "MWTEST0002"); }},
        {"another build", [&] { return original("Build101", "MWTEST0001", "1.0", "101"); }},
        {"another short version", [&] { return original("Short11", "MWTEST0001", "1.1", "100"); }},
        {"content changed after signing",
         [&] {
             // The copy starts with a good signature; writing to a signed resource afterwards
             // breaks the seal while identifier, versions and developer still fit.
             const std::string path = original("Tampered", "copy");
             writeFile(path + "/Contents/Resources/part2.dat", "tampered");
             return path;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(refusal(row.chosen()), SigningCase::originalApplicationMismatch);
    }
}

TEST_F(RestorationSourceTest, MaterialScheduledForDeletionIsNeitherASourceNorCleanedAgain) {
    sample->scheduleDeletion();
    // The kept original is still being asked for here without an alternative, and scheduling alone
    // is enough to refuse it.
    EXPECT_EQ(refusal(), SigningCase::snapshotInvalid);
    // A chosen original still restores; the record's material is not handed on for clean-up.
    const auto source = choose(original("Official", "copy"));
    EXPECT_FALSE(source.recordPath.has_value());
}

TEST_F(RestorationSourceTest, WithoutAnyKnownDeveloperTheChosenOriginalCannotBeProven) {
    ::unlink(sample->recordPath.c_str());
    // The copy is signed by the developer the other tests accept. It is refused because nothing is
    // left to compare it with: the record is gone and the sample as installed does not name that
    // developer.
    EXPECT_EQ(refusal(original("Official", "MWTEST0001")), SigningCase::originalIdentityUnavailable);
}

TEST_F(RestorationSourceTest, AnInstalledOfficialBuildNamesItsDeveloperWhenNothingElseDoes) {
    ::unlink(sample->recordPath.c_str());
    // Signing the installed application in place supplies the developer that the previous test
    // lacked.
    signBundle(sample->app, "MWTEST0001");
    const std::string chosen = original("Official", "MWTEST0001");
    const auto source = choose(chosen);
    EXPECT_EQ(source.url, chosen);
    EXPECT_FALSE(source.recordPath.has_value());
    // Now that a developer is known, a copy from another team is a mismatch and no longer an
    // unavailable identity.
    EXPECT_EQ(refusal(original("TeamB", "MWTEST0002")), SigningCase::originalApplicationMismatch);
}

// The installation's fact of the application as it is installed now.
SignatureFact factOf(const SignedApplication& sample) {
    // Identity, version and fingerprint are read from disk at the time of the call, so a test must
    // finish its changes to the application before it asks for a fact. The original's fingerprint
    // comes from the sample's record instead.
    SignatureFact fact;
    fact.installationID = newUUID();
    fact.applicationPath = sample.app;
    fact.applicationIdentity = DataPathIdentity::capture(sample.app);
    fact.version = SignatureAppVersion::read(sample.app);
    fact.currentFingerprint = SignatureSnapshot::fingerprint(sample.app);
    fact.originalFingerprint = sample.record.originalFingerprint;
    fact.signatureWasReplaced = true;
    return fact;
}

TEST_F(RestorationSourceTest, TheRecordTheFactIsBoundToWinsOverTheOneNamedAfterTheApplication) {
    // A second kept original under a record of another file name, the one the fact names.
    const std::string boundName = "original-" + newUUID() + ".app";
    ASSERT_EQ(shell("cp -Rp '" + sample->snapshot() + "' '" + sample->backups + "/" + boundName + "'"), 0);
    SignatureBackup bound = signer->history.readRecord(sample->recordPath);
    bound.snapshotName = boundName;
    // This file name is not the one derived from the identifier, so the path stored in the fact is
    // what leads the signer here.
    const std::string boundPath = sample->backups + "/bound.plist";
    signer->history.write(bound, boundPath);
    // The record named after the identifier would not even prove.
    writeFile(sample->snapshot() + "/Contents/Resources/planted.dat", "x");

    SignatureFact fact = factOf(*sample);
    // Binds the fact to the second record. The fact has to be written before choose runs, because
    // the signer looks it up in its own store.
    fact.legacyBackupRecordPath = boundPath;
    signer->facts.write(fact);
    const auto source = choose();
    EXPECT_EQ(source.url, sample->backups + "/" + boundName);
    EXPECT_EQ(source.recordPath, std::optional<std::string>(boundPath));
}

TEST_F(RestorationSourceTest, TheFactsDeveloperDecidesBeforeTheKeptOriginal) {
    // The fact remembers team B as the original developer; the kept original is team A's.
    const std::string teamB = original("TeamB", "MWTEST0002");
    SignatureFact fact = factOf(*sample);
    // Team B's identity is read from a real signature through the signer's own service, so it has
    // the same form as the one the signer compares later.
    fact.originalDeveloper = signer->services.inspectSignature(teamB).developerIdentity;
    ASSERT_TRUE(fact.originalDeveloper.has_value());
    signer->facts.write(fact);
    // This copy equals the kept original byte for byte and is still refused, because the developer
    // in the fact is asked first. The next line shows the reverse: team B's copy passes although
    // the kept original is team A's.
    EXPECT_EQ(refusal(original("TeamA", "copy")), SigningCase::originalApplicationMismatch);
    EXPECT_EQ(choose(teamB).url, teamB);
}

TEST_F(RestorationSourceTest, UnreadableEntitlementsStopTheRestoreWithTheReason) {
    // The original function is copied out before it is replaced. A wrapper that called through
    // signer->services would call itself without end.
    auto inspect = signer->services.inspectSignature;
    signer->services.inspectSignature = [inspect, this](const std::string& bundle) {
        SignatureInspection found = inspect(bundle);
        // Only the kept original reports unreadable entitlements; other bundles keep their true
        // findings, so the refusal can be traced to the source.
        if (bundle == sample->snapshot()) {
            found.sandboxStatus.kind = SignatureSandboxStatus::Kind::unavailable;
            found.sandboxStatus.reason = "entitlements unreadable";
        }
        return found;
    };
    // Caught by hand because the payload matters as well as the case: the reason given by the
    // inspection has to reach the caller unchanged.
    try {
        choose();
        ADD_FAILURE() << "not refused";
    } catch (const SigningError& e) {
        EXPECT_EQ(e.errorCase(), SigningCase::entitlementsUnavailable);
        EXPECT_EQ(e.payload(), "entitlements unreadable");
    }
}

TEST_F(RestorationSourceTest, ACancelledRequirementCheckStaysACancellation) {
    // The same hook throws two kinds of error in turn. A cancellation must come out as it is,
    // whereas a failed codesign check is turned into a mismatch of the chosen original.
    signer->services.requireDeveloperIdentity = [](const OriginalDeveloperIdentity&, const std::string&) {
        throw CancellationError();
    };
    const std::string chosen = original("Official", "copy");
    EXPECT_THROW(choose(chosen), CancellationError);
    signer->services.requireDeveloperIdentity = [](const OriginalDeveloperIdentity&, const std::string&) {
        throw SigningError::codesignFailed("requirement not satisfied");
    };
    EXPECT_EQ(refusal(chosen), SigningCase::originalApplicationMismatch);
}

// Without a record or a fact, only the installed build can name the
// developer; a signature that cannot be read there names none, but a
// cancellation of that reading stays a cancellation.
TEST_F(RestorationSourceTest, ACancelledReadingOfTheInstalledBuildStaysACancellation) {
    ::unlink(sample->recordPath.c_str());
    // Still possible after the record was unlinked, because the kept original itself remains on
    // disk.
    const std::string chosen = original("Official", "copy");
    auto inspect = signer->services.inspectSignature;
    signer->services.inspectSignature = [inspect, this](const std::string& bundle) {
        // The failure is limited to the installed application, so the chosen copy can still be
        // inspected normally.
        if (bundle == sample->app) throw CancellationError();
        return inspect(bundle);
    };
    EXPECT_THROW(choose(chosen), CancellationError);
    signer->services.inspectSignature = [inspect, this](const std::string& bundle) {
        if (bundle == sample->app) throw SigningError::codesignFailed("unreadable signature");
        return inspect(bundle);
    };
    EXPECT_EQ(refusal(chosen), SigningCase::originalIdentityUnavailable);
}

TEST_F(RestorationSourceTest, AnApplicationReplacedDuringTheSelectionIsNoticed) {
    // The source is swapped while its signature is inspected for the last time.
    auto inspect = signer->services.inspectSignature;
    signer->services.inspectSignature = [this, inspect](const std::string& bundle) {
        // Inspects first and swaps afterwards, so the findings describe the true original. The
        // copy put in its place has equal content, which leaves the changed identity on disk as
        // the sign of the swap.
        SignatureInspection found = inspect(bundle);
        if (bundle == sample->snapshot()) {
            const std::string moved = sample->snapshot() + ".old";
            shell("mv '" + sample->snapshot() + "' '" + moved + "' && cp -Rp '" + moved + "' '" + sample->snapshot() + "'");
        }
        return found;
    };
    EXPECT_EQ(signingCase([&] { choose(); }), SigningCase::applicationChanged);
}

}  // namespace
}  // namespace moorwick::test
