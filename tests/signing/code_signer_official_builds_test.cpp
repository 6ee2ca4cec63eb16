// Which installed application a backup record belongs to, and whether it is
// a verified official build: every doubt answers "none" or "not verified".
#include "signing/CodeSigner.hpp"
#include "signing/SignatureInspector.hpp"

#include "apps/transfer/AppTransferStore.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/signing/SigningError.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace moorwick::signing {
namespace {

test::BundleSpec specOf(const std::string& identifier) {
    test::BundleSpec spec;
    spec.identifier = identifier;
    return spec;
}

using test::TempDir;
using Case = moorwick::CodeSigningQueries::SigningError::Case;

const char* const installation = "0F5C2B9A-6E0D-4C1B-9A55-3C2D1E0F4A71";
const char* const otherInstallation = "7A0B6C5D-1E2F-4A3B-8C9D-0E1F2A3B4C5D";

template <typename Step>
std::optional<Case> signingCase(Step&& step) {
    try {
        step();
    } catch (const moorwick::CodeSigningQueries::SigningError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

OriginalDeveloperIdentity developer(const std::string& team, const std::string& certificate) {
    return {"Developer ID Application: Example (" + team + ")", team, "identifier \"com.example.tool\"", certificate};
}

struct World {
    TempDir dir;
    std::string backups = dir / "state/signature-backups";
    std::string recordPath = backups + "/com.example.tool.plist";
    std::string app = dir / "Applications/Tool.app";
    AppTransferStore transfers{dir / "transfers"};
    std::map<std::string, SignatureInspection> inspections;  // by bundle
    std::unique_ptr<CodeSigner> signer;
    SignatureBackup backup;

    // With `injected` false the signer inspects and checks with its defaults.
    explicit World(bool injected = true) {
        test::makeDirectories(backups);
        test::makeBundle(app, specOf("com.example.tool"));
        CodeSigner::Configuration configuration;
        configuration.backupDirectoryPath = backups;
        configuration.homeDirectory = dir.path();
        configuration.transferStore = &transfers;
        if (injected) {
            configuration.services.inspectSignature = [this](const std::string& bundle) {
                auto found = inspections.find(bundle);
                if (found == inspections.end()) throw Error("NSOSStatusErrorDomain", -67062, "unsigned");
                return found->second;
            };
            configuration.services.requireDeveloperIdentity = [](const OriginalDeveloperIdentity&,
                                                                 const std::string&) {};
        }
        signer = std::make_unique<CodeSigner>(std::move(configuration));
        backup.bundleIdentifier = "com.example.tool";
        backup.signingIdentity = "Developer ID Application: Example (MWTEST0001)";
        backup.originalPath = app;
        backup.schemaVersion = 3;
        backup.applicationIdentity = DataPathIdentity::capture(app);
    }

    SignatureFact factOf(const std::string& bundle, const std::string& id) const {
        SignatureFact fact;
        fact.installationID = id;
        fact.applicationPath = bundle;
        fact.applicationIdentity = DataPathIdentity::capture(bundle);
        fact.version = SignatureAppVersion::read(bundle);
        fact.originalFingerprint = std::string(64, 'b');
        fact.currentFingerprint = SignatureSnapshot::fingerprint(bundle);
        fact.lastOperationID = installation;
        return fact;
    }
    // A fact file that cannot be decoded but still names an application path.
    void writeUnreadableFact(const std::string& applicationPath) const {
        test::makeDirectories(signer->facts.directoryPath);
        test::writePlist(signer->facts.directoryPath + "/" + otherInstallation + ".plist",
                         plist::Value(plist::Dictionary{{"applicationPath", plist::Value(applicationPath)},
                                                        {"schemaVersion", plist::Value("damaged")}}));
    }
    void signedBy(const std::string& bundle, std::optional<OriginalDeveloperIdentity> identity) {
        SignatureInspection inspection;
        inspection.isAdHoc = !identity;
        inspection.developerIdentity = std::move(identity);
        inspections[bundle] = inspection;
    }
};

TEST(CodeSignerOfficialBuilds, OriginalPathGivesTheApplicationOnItsRecordedVolume) {
    World w;
    EXPECT_EQ(w.signer->associatedApplication(w.backup, w.recordPath, std::nullopt), w.app);
    EXPECT_EQ(w.signer->associatedApplication(w.backup, w.recordPath, w.app), w.app);

    auto otherIdentifier = w.backup;
    otherIdentifier.bundleIdentifier = "com.example.other";
    EXPECT_EQ(w.signer->associatedApplication(otherIdentifier, w.recordPath, std::nullopt), std::nullopt);

    auto elsewhere = w.backup;
    elsewhere.applicationIdentity->volumeUUID = "00000000-0000-0000-0000-00000000FEED";
    EXPECT_EQ(w.signer->associatedApplication(elsewhere, w.recordPath, std::nullopt), std::nullopt)
        << "another volume than the recorded one is not the application";
    // A fact bound to the record vouches for the object it names.
    auto fact = w.factOf(w.app, installation);
    fact.legacyBackupRecordPath = w.recordPath;
    w.signer->facts.write(fact);
    EXPECT_EQ(w.signer->associatedApplication(elsewhere, w.recordPath, std::nullopt), w.app);
}

TEST(CodeSignerOfficialBuilds, RequestedApplicationNarrowsAndNeverReachesIntoTheBackupFolder) {
    World w;
    const std::string snapshot = w.backups + "/original-tool.app";
    test::makeBundle(snapshot, specOf("com.example.tool"));
    EXPECT_EQ(signingCase([&] { w.signer->associatedApplication(w.backup, w.recordPath, snapshot); }),
              Case::applicationChanged);

    const std::string stranger = w.dir / "Elsewhere/Tool.app";
    test::makeBundle(stranger, specOf("com.example.tool"));
    EXPECT_EQ(w.signer->associatedApplication(w.backup, w.recordPath, stranger), std::nullopt);
    EXPECT_EQ(w.signer->associatedApplication(w.backup, w.recordPath, w.dir / "Missing.app"), std::nullopt);

    // The record's original path pointing into the backup folder is refused too.
    auto inside = w.backup;
    inside.originalPath = snapshot;
    inside.applicationIdentity.reset();
    EXPECT_EQ(signingCase([&] { w.signer->associatedApplication(inside, w.recordPath, std::nullopt); }),
              Case::applicationChanged);
}

TEST(CodeSignerOfficialBuilds, TwoPlacesOrAnUnreadableFactGiveNoApplication) {
    World w;
    // A fact bound to the record names a second installation.
    const std::string second = w.dir / "Other/Tool.app";
    test::makeBundle(second, specOf("com.example.tool"));
    auto fact = w.factOf(second, installation);
    fact.legacyBackupRecordPath = w.recordPath;
    w.signer->facts.write(fact);
    EXPECT_EQ(w.signer->associatedApplication(w.backup, w.recordPath, std::nullopt), std::nullopt)
        << "two different places are never settled by preference";
    EXPECT_EQ(w.signer->associatedApplication(w.backup, w.recordPath, w.app), w.app) << "unless one is asked for";
    ASSERT_EQ(test::shell("rm -rf '" + w.signer->facts.directoryPath + "'"), 0);

    w.writeUnreadableFact(w.app);
    EXPECT_EQ(w.signer->associatedApplication(w.backup, w.recordPath, std::nullopt), std::nullopt);
    EXPECT_FALSE(w.signer->isVerifiedOfficialApplication(w.app));
}

TEST(CodeSignerOfficialBuilds, ExternalOriginalWithoutIdentityNeedsAConfirmation) {
    if (!test::worldCanAttachDisks()) GTEST_SKIP() << "needs a world that attaches disks";
    World w;
    const auto volume = test::attachWorldDisk("Apps");
    const std::string app = volume + "/Tool.app";
    test::makeBundle(app, specOf("com.example.tool"));
    auto backup = w.backup;
    backup.originalPath = app;
    backup.applicationIdentity.reset();
    EXPECT_EQ(w.signer->associatedApplication(backup, w.recordPath, std::nullopt), std::nullopt);

    auto fact = w.factOf(app, installation);
    fact.legacyBackupRecordPath = w.recordPath;
    w.signer->facts.write(fact);
    EXPECT_EQ(w.signer->associatedApplication(backup, w.recordPath, std::nullopt), app);
}

TEST(CodeSignerOfficialBuilds, SuccessorMustBeDeveloperSignedByTheRecordedDeveloper) {
    World w;
    auto backup = w.backup;
    backup.originalDeveloper = developer("MWTEST0001", std::string(64, 'a'));

    w.signedBy(w.app, std::nullopt);
    EXPECT_EQ(w.signer->verifiedOfficialSuccessor(backup, w.app), std::nullopt) << "ad hoc is never official";
    w.signedBy(w.app, developer("MWTEST0002", std::string(64, 'a')));
    EXPECT_EQ(w.signer->verifiedOfficialSuccessor(backup, w.app), std::nullopt) << "same certificate, other team";
    w.signedBy(w.app, developer("MWTEST0002", std::string(64, 'c')));
    EXPECT_EQ(w.signer->verifiedOfficialSuccessor(backup, w.app), std::nullopt);

    auto noEvidence = w.backup;
    noEvidence.originalDeveloper.reset();
    noEvidence.originalSignatureWasValid = false;
    w.signedBy(w.app, developer("MWTEST0001", std::string(64, 'a')));
    EXPECT_EQ(w.signer->verifiedOfficialSuccessor(noEvidence, w.app), std::nullopt)
        << "without a recorded developer or a valid original nothing proves the developer";
    EXPECT_FALSE(w.signer->isVerifiedOfficialApplication(w.dir / "Missing.app"));
}

TEST(CodeSignerOfficialBuilds, FactsThatDisagreeAboutTheDeveloperAreNoEvidence) {
    World w;
    w.signedBy(w.app, developer("MWTEST0001", std::string(64, 'a')));
    auto first = w.factOf(w.app, installation);
    first.originalDeveloper = developer("MWTEST0001", std::string(64, 'a'));
    auto second = w.factOf(w.app, otherInstallation);
    second.originalDeveloper = developer("MWTEST0001", std::string(64, 'd'));
    w.signer->facts.write(first);
    w.signer->facts.write(second);
    EXPECT_FALSE(w.signer->isVerifiedOfficialApplication(w.app));

    w.signedBy(w.app, std::nullopt);
    EXPECT_FALSE(w.signer->isVerifiedOfficialApplication(w.app)) << "an ad hoc signature is never official";
}

bool haveTool() { return std::getenv("MOORWICK_SANDBOX") && ::access("/usr/bin/codesign", X_OK) == 0; }

void signAs(const std::string& bundle, const std::string& identity) {
    ASSERT_EQ(test::shell("/usr/bin/codesign --force --sign '" + identity + "' '" + bundle + "' 2>/dev/null"), 0);
}

TEST(CodeSignerOfficialBuilds, ReinstalledOfficialBuildIsVerifiedThroughItsBackupRecord) {
    if (!haveTool()) GTEST_SKIP() << "needs the world's signing tool";
    World w(false);
    signAs(w.app, "Developer ID Application: Moorwick Test Developer");
    const auto official = SignatureInspector::inspect(w.app);
    ASSERT_TRUE(official.developerIdentity);
    w.backup.originalDeveloper = official.developerIdentity;
    w.signer->history.write(w.backup, w.recordPath);

    const auto verified = w.signer->verifiedOfficialSuccessor(w.backup, w.app);
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->developerIdentity, official.developerIdentity);
    EXPECT_TRUE(w.signer->isVerifiedOfficialApplication(w.app));

    // A new certificate of the same team is the same developer.
    auto renewed = w.backup;
    renewed.originalDeveloper->certificateSHA256 = std::string(64, 'e');
    EXPECT_TRUE(w.signer->verifiedOfficialSuccessor(renewed, w.app));

    // Re-signed ad hoc, or by the other team, it is not the official build.
    signAs(w.app, "-");
    EXPECT_FALSE(w.signer->verifiedOfficialSuccessor(w.backup, w.app));
    EXPECT_FALSE(w.signer->isVerifiedOfficialApplication(w.app));
    signAs(w.app, "Developer ID Application: Second Test Developer");
    EXPECT_FALSE(w.signer->verifiedOfficialSuccessor(w.backup, w.app));
    EXPECT_FALSE(w.signer->isVerifiedOfficialApplication(w.app));

    // Signed by the team but changed afterwards: the strict check fails.
    signAs(w.app, "Developer ID Application: Moorwick Test Developer");
    test::writeFile(w.app + "/Contents/Resources/added.txt", "after signing");
    EXPECT_THROW(w.signer->verifiedOfficialSuccessor(w.backup, w.app), Error);
    EXPECT_FALSE(w.signer->isVerifiedOfficialApplication(w.app));
}

TEST(CodeSignerOfficialBuilds, WithoutARecordedDeveloperTheKeptOriginalNamesIt) {
    if (!haveTool()) GTEST_SKIP() << "needs the world's signing tool";
    World w(false);
    signAs(w.app, "Developer ID Application: Moorwick Test Developer");
    const std::string snapshot = w.backups + "/original-tool.app";
    ASSERT_EQ(test::shell("cp -a '" + w.app + "' '" + snapshot + "'"), 0);
    auto backup = w.backup;
    backup.schemaVersion = 2;
    backup.snapshotName = "original-tool.app";
    backup.originalFingerprint = SignatureSnapshot::fingerprint(snapshot);
    backup.originalSignatureWasValid = true;
    EXPECT_TRUE(w.signer->verifiedOfficialSuccessor(backup, w.app));

    // A kept original of the other team proves the other team.
    signAs(snapshot, "Developer ID Application: Second Test Developer");
    backup.originalFingerprint = SignatureSnapshot::fingerprint(snapshot);
    EXPECT_FALSE(w.signer->verifiedOfficialSuccessor(backup, w.app));
    // A kept original that no longer has its recorded content proves nothing.
    test::writeFile(snapshot + "/Contents/Resources/added.txt", "changed");
    EXPECT_THROW(w.signer->verifiedOfficialSuccessor(backup, w.app), Error);
}

TEST(CodeSignerOfficialBuilds, FactEvidenceVerifiesWithoutABackupRecord) {
    if (!haveTool()) GTEST_SKIP() << "needs the world's signing tool";
    World w(false);
    signAs(w.app, "Developer ID Application: Moorwick Test Developer");
    auto fact = w.factOf(w.app, installation);
    fact.originalDeveloper = SignatureInspector::inspect(w.app).developerIdentity;
    w.signer->facts.write(fact);
    EXPECT_TRUE(w.signer->isVerifiedOfficialApplication(w.app));

    // The fact names team A; a build of team B is not what it vouches for.
    signAs(w.app, "Developer ID Application: Second Test Developer");
    EXPECT_FALSE(w.signer->isVerifiedOfficialApplication(w.app));
}

}  // namespace
}  // namespace moorwick::signing
