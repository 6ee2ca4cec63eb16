/*
 * Tests how the scanner tells whether an application was re-signed, first from stored records and
 * then from the signing tool's output. The fixture writes signature facts and backup records into
 * a temporary folder and supplies the ad hoc probe itself, so each case is a combination of
 * record, bundle on disk and probe answer. The probe is then tested alone, against canned tool
 * results and, where the world has one, against the real command. Bundles have to exist before
 * their records are written, because the records capture the bundle's identity from disk.
 */
#include "apps/scanner/AppScanner.hpp"
#include "core/log/AppLogger.hpp"
#include "core/process/ShellCommandRunning.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "core/signing/SignatureStores.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Status = AppScanner::SigningStatus;

namespace {

// Answers codesign like the stand-in would, without running anything.
class FakeCodesign : public ShellCommandRunning {
public:
    ShellCommandResult answer;
    bool launchFails = false;
    int calls = 0;
    ShellCommandResult run(const std::string&, const std::vector<std::string>&, double) override {
        ++calls;
        // Code 2 in the POSIX domain is ENOENT, what a caller gets when the tool doesn't exist.
        if (launchFails) throw Error("NSPOSIXErrorDomain", 2, "No such file or directory");
        return answer;
    }
    // Drops the third argument and forwards to the overload above, so either way of calling gives
    // the same answer and is counted once.
    ShellCommandResult run(const std::string& e, const std::vector<std::string>& a, const std::string&,
                           double t) override {
        return run(e, a, t);
    }
};

// A finished run whose text is on standard error, where codesign writes its details. Both status
// fields are set alike, so it doesn't matter which of them the probe reads.
ShellCommandResult exited(int status, const std::string& stderrText) {
    ShellCommandResult r;
    r.status = status;
    r.exitCode = status;
    r.standardError = stderrText;
    return r;
}

// The order of the members matters: `backups` is built from `dir`, and `scanner` takes `backups`,
// so each must be declared after the one it needs.
class SigningStatusTest : public ::testing::Test {
protected:
    TempDir dir;
    std::optional<bool> adHoc = true;
    std::string backups = dir / "backups";
    // The probe reads `adHoc` through `this` at every call, so a test can change the answer
    // between two checks without a new scanner.
    AppScanner scanner{backups, std::nullopt, [this](const std::string&) { return adHoc; }};

    // Asks the store itself for its folder, so the files written by the tests land where the
    // scanner's records are kept.
    std::string facts() { return SignatureFactStore(backups).directoryPath; }
    // Identity and version are read from the bundle, which must already be there. The file name is
    // fixed, so a second call in the same test replaces the first fact.
    void writeFact(const std::string& app, bool replaced) {
        makeDirectories(facts());
        SignatureFact fact;
        fact.installationID = "4D6B5B8E-0F45-4E5C-9B0C-7F3C1A2B3C4D";
        fact.applicationPath = app;
        fact.applicationIdentity = DataPathIdentity::capture(app);
        fact.version = SignatureAppVersion::read(app);
        fact.signatureWasReplaced = replaced;
        writeFile(facts() + "/fact.plist", fact.encoded().serialize(plist::Format::xml));
    }
    // The file is named after the identifier, so writing again for the same application replaces
    // its record. Without a version the key is left out altogether.
    void writeBackup(const std::string& identifier, const std::string& originalPath, const std::string& signingIdentity,
                     std::optional<std::string> version = std::nullopt) {
        makeDirectories(backups);
        plist::Value record{plist::Dictionary{{"bundleIdentifier", identifier},
                                              {"signingIdentity", signingIdentity},
                                              {"originalPath", originalPath},
                                              {"backupDate", plist::now()},
                                              {"schemaVersion", 2}}};
        record.set("applicationIdentity", DataPathIdentity::capture(originalPath).encoded());
        // The middle value is fixed at 100, so records for one identifier differ by `version`
        // alone.
        if (version)
            record.set("version", SignatureAppVersion{identifier, std::string("100"), version}.encoded());
        writeFile(backups + "/" + identifier + ".plist", record.serialize(plist::Format::xml));
    }
};

}  // namespace

TEST_F(SigningStatusTest, FactsAndBackupRecordsDecideTheThreeFlags) {
    EXPECT_EQ(scanner.checkSigningStatus(std::nullopt), Status{}) << "a row without a bundle";
    makeBundle(dir / "Untouched.app", {"com.example.untouched"});
    EXPECT_EQ(scanner.checkSigningStatus(dir / "Untouched.app"), Status{}) << "no fact, no record";

    makeBundle(dir / "Resigned.app", {"com.example.resigned"});
    writeFact(dir / "Resigned.app", true);
    // The fact says the signature was replaced and the probe confirms that the bundle is ad hoc
    // now; it takes both to set the first two flags.
    EXPECT_EQ(scanner.checkSigningStatus(dir / "Resigned.app"), (Status{true, true, false}));
    adHoc = false;
    EXPECT_EQ(scanner.checkSigningStatus(dir / "Resigned.app"), Status{}) << "the official signature is back";
    // The probe gives no answer, so the fact can be neither confirmed nor dismissed and the status
    // is unavailable instead of all false.
    adHoc = std::nullopt;
    EXPECT_EQ(scanner.checkSigningStatus(dir / "Resigned.app"), Status::unavailable());
    // Back to ad hoc for the backup cases, which otherwise would come out empty whatever the
    // record said.
    adHoc = true;

    makeBundle(dir / "Backed.app", {"com.example.backed", "1.0"});
    writeBackup("com.example.backed", dir / "Backed.app", "ad-hoc", "1.0");
    EXPECT_EQ(scanner.checkSigningStatus(dir / "Backed.app"), (Status{true, false, false}))
        << "an original that was itself ad hoc: re-signed, never replaced";
    // Replaces the record from above. The probe still says ad hoc, but the record is for 0.9 and
    // the bundle is 1.0, so it no longer speaks for this bundle and no flag is set.
    writeBackup("com.example.backed", dir / "Backed.app", "Developer ID Application: Example (MWTEST0001)", "0.9");
    EXPECT_EQ(scanner.checkSigningStatus(dir / "Backed.app"), Status{}) << "updated since the backup";

    // A portal whose drive is away: its record is named by the stub's target file.
    makeStubPortal(dir / "Away.app", "/Volumes/Away/Resigned.app", "com.example.resigned.moorwick.stub");
    // Built by hand because `writeFact` reads the application from disk, and this one can't be
    // reached. It gets its own file name, so it stands beside the earlier fact.
    SignatureFact away;
    away.installationID = "4D6B5B8E-0F45-4E5C-9B0C-7F3C1A2B3C4E";
    away.applicationPath = "/Volumes/Away/Resigned.app";
    away.version = {"com.example.resigned", std::nullopt, std::nullopt};
    writeFile(facts() + "/away.plist", away.encoded().serialize(plist::Format::xml));
    EXPECT_EQ(scanner.checkSigningStatus(dir / "Away.app"), Status::unavailable());
    EXPECT_TRUE(CodeSigningQueries::hasSignatureRecords(backups));
}

TEST_F(SigningStatusTest, ReplacedSignatureListNamesEachBundleOnce) {
    makeBundle(dir / "Root/Resigned.app", {"com.example.resigned"});
    makeBundle(dir / "Root/Two/One.app", {"com.example.one"});
    makeBundle(dir / "Root/Two/Other.app", {"com.example.other"});
    writeFact(dir / "Root/Resigned.app", true);
    // The same root is given twice and the bundle must still appear once. The two applications in
    // the folder are ad hoc as well according to the probe, but have no record and are left out.
    auto list = scanner.signatureReplacedApps({dir / "Root", dir / "Root"});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Resigned.app");

    // Here the probe calls everything ad hoc, so the empty list can only come from the missing
    // records.
    AppScanner empty{dir / "no-backups", std::nullopt, [](const std::string&) { return std::optional<bool>(true); }};
    EXPECT_TRUE(empty.signatureReplacedApps({dir / "Root"}).empty()) << "no records: nothing is checked";
}

TEST(AdHocProbe, ReadsTheSigningToolsLines) {
    FakeCodesign codesign;
    // The four results are an ad hoc signature, a chain of authorities, a signature with neither
    // line, and a failed run. Only the first two allow an answer; the others give `nullopt`, not
    // false.
    struct Case {
        ShellCommandResult result;
        std::optional<bool> answer;
    } cases[] = {
        {exited(0, "Executable=/A.app/Contents/MacOS/a\nSignature=adhoc\n"), true},
        {exited(0, "Identifier=com.example.a\nAuthority=Developer ID Application: X\nAuthority=Root\n"), false},
        {exited(0, "Identifier=com.example.a\n"), std::nullopt},
        {exited(1, "code object is not signed at all\n"), std::nullopt},
    };
    for (const auto& c : cases) {
        codesign.answer = c.result;
        EXPECT_EQ(AppScanner::probeAdHocSignature("/A.app", &codesign), c.answer) << c.result.standardError;
    }
    // A run that timed out carries no usable text and must count as no answer.
    ShellCommandResult hung;
    hung.timedOut = true;
    codesign.answer = hung;
    EXPECT_EQ(AppScanner::probeAdHocSignature("/A.app", &codesign), std::nullopt);
    // The fake now throws before returning anything, so the probe has to catch the error and turn
    // it into `nullopt`.
    codesign.launchFails = true;
    EXPECT_EQ(AppScanner::probeAdHocSignature("/A.app", &codesign), std::nullopt);
}

TEST(AdHocProbe, AnswersFromTheWorldsSigningTool) {
    if (!std::getenv("MOORWICK_SANDBOX") || ::access("/usr/bin/codesign", X_OK) != 0)
        GTEST_SKIP() << "no signing tool in this world";
    TempDir dir;
    makeBundle(dir / "Signed.app", {"com.example.signed"});
    // Checked before signing, so that the true below is known to come from the signature and not
    // from the bundle as it was made.
    EXPECT_EQ(AppScanner::probeAdHocSignature(dir / "Signed.app"), std::nullopt) << "an unsigned bundle";
    // A single dash as the identity asks codesign for an ad hoc signature. The ASSERT stops the
    // test if signing fails, as the last check would then say nothing about the probe.
    ASSERT_EQ(shell("/usr/bin/codesign --force --sign - '" + dir / "Signed.app" + "' 2>/dev/null"), 0);
    EXPECT_EQ(AppScanner::probeAdHocSignature(dir / "Signed.app"), true);
}
