#pragma once
// An installed application re-signed ad hoc, its official original (signed
// by the test authority's team A) kept in a backup folder of the test's own,
// and the backup record that describes it: what the restore and relocation
// tests of the code signer start from.
#include "core/signing/SignatureSnapshot.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "signing/CodeSigner.hpp"
#include "signing/SignatureInspector.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>

namespace moorwick::test {

using SigningError = moorwick::CodeSigningQueries::SigningError;
using SigningCase = SigningError::Case;
using signing::SignatureInspection;
using signing::SignatureSandboxStatus;

inline std::string homeFolder() {
    const char* home = std::getenv("HOME");
    return home ? home : "/tmp";
}

inline std::string newUUID() { return uuid_text::random(); }

// Signs with the world's codesign: "-" ad hoc, else a team of the test authority.
inline void signBundle(const std::string& bundle, const std::string& identity) {
    ASSERT_EQ(shell("codesign -f -s '" + identity + "' '" + bundle + "' >/dev/null 2>&1"), 0) << bundle;
}

// A sample application with enough content that a copy of it can be cut
// short between two files.
inline void makeSample(const std::string& path, const std::string& identifier, const std::string& shortVersion,
                       const std::string& build, const std::string& identity) {
    BundleSpec spec;
    spec.identifier = identifier;
    spec.shortVersion = shortVersion;
    spec.buildVersion = build;
    makeBundle(path, spec);
    for (int i = 0; i < 6; ++i)
        writeFile(path + "/Contents/Resources/part" + std::to_string(i) + ".dat",
                  std::string(48 * 1024, static_cast<char>('a' + i)));
    if (!identity.empty()) signBundle(path, identity);
}

inline SigningCase signingCase(const std::function<void()>& call) {
    try {
        call();
    } catch (const SigningError& e) {
        return e.errorCase();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a signing error: " << e.what();
        throw;
    }
    ADD_FAILURE() << "no error";
    return SigningCase::restoreFailed;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The application, its kept original and the record, below the home folder
// (the internal disk): "<name>/Sample.app" and "<name>/backups".
struct SignedApplication {
    static constexpr const char* identifier = "com.example.moorwick-sample";

    // `backupFolder`: the backup folder to keep the original in instead of one of the test's own.
    explicit SignedApplication(const std::string& name, bool signatureWasValid = true,
                               const std::optional<std::string>& backupFolder = std::nullopt)
        : root(homeFolder() + "/signing-tests/" + name),
          app(root + "/Applications/Sample.app"),
          backups(backupFolder ? *backupFolder : root + "/backups") {
        shell("chflags -R nouchg '" + root + "' 2>/dev/null; rm -rf '" + root + "'");
        makeDirectories(root + "/Applications");
        makeDirectories(backups);
        ::chmod(backups.c_str(), 0700);
        snapshotName = "original-" + newUUID() + ".app";
        // The official build is kept; the installed one is then re-signed ad hoc.
        makeSample(snapshot(), identifier, "1.0", "100", "MWTEST0001");
        EXPECT_EQ(shell("cp -Rp '" + snapshot() + "' '" + app + "'"), 0);
        signBundle(app, "-");
        writeRecord(signatureWasValid);
    }

    std::string snapshot() const { return backups + "/" + snapshotName; }

    moorwick::signing::CodeSigner::Configuration configuration() const {
        moorwick::signing::CodeSigner::Configuration c;
        c.backupDirectoryPath = backups;
        return c;
    }

    void writeRecord(bool signatureWasValid) {
        SignatureBackup r;
        r.bundleIdentifier = identifier;
        r.signingIdentity = "Developer ID Application: Moorwick Test A (MWTEST0001)";
        r.originalPath = app;
        r.backupDate = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
        r.schemaVersion = 2;
        r.snapshotName = snapshotName;
        r.originalFingerprint = SignatureSnapshot::fingerprint(snapshot());
        r.restorableFingerprints = std::vector<std::string>{SignatureSnapshot::fingerprint(app)};
        r.originalSignatureWasValid = signatureWasValid;
        r.applicationIdentity = DataPathIdentity::capture(app);
        r.version = SignatureAppVersion::read(app);
        r.originalApplicationGroups = std::vector<std::string>{};
        record = r;
        SignatureHistoryStore store = SignatureHistoryStore::forBackupDirectory(backups);
        recordPath = store.recordPath(identifier);
        store.write(r, recordPath);
    }

    // Schedules the deletion of the kept original, as a clean-up would.
    void scheduleDeletion() const {
        SignatureMaterialDeletion deletion;
        deletion.id = uuid_text::random();
        deletion.targetPath = snapshot();
        deletion.parentIdentity = DataPathIdentity::capture(backups);
        deletion.targetIdentity = DataPathIdentity::capture(snapshot());
        deletion.manifest = SignatureRemovalManifest::capture(snapshot());
        deletion.recordPath = recordPath;
        SignatureHistoryStore::forBackupDirectory(backups).writeDeletion(deletion);
    }

    std::string root, app, backups, snapshotName, recordPath;
    SignatureBackup record;
};

// The services a test may still need filled: members the signer's defaults
// left empty take harmless or direct stand-ins.
inline void fillMissingServices(moorwick::signing::CodeSigner::Services& s) {
    if (!s.inspectSignature) s.inspectSignature = [](const std::string& b) { return signing::SignatureInspector::inspect(b); };
    if (!s.requireDeveloperIdentity)
        s.requireDeveloperIdentity = [](const OriginalDeveloperIdentity& expected, const std::string& bundle) {
            std::string requirement = expected.designatedRequirement;
            std::string quoted;
            for (char c : requirement) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            if (shell("codesign -v -R '" + quoted + "' '" + bundle + "' >/dev/null 2>&1") != 0)
                throw SigningError::codesignFailed("designated requirement not met");
        };
    if (!s.requireStopped) s.requireStopped = [](const std::string&, const std::optional<std::string>&) {};
    if (!s.copyApplication)
        s.copyApplication = [](const std::string& from, const std::string& to) {
            SignatureSnapshot::copyContents(from, to, true);
        };
    if (!s.synchronizeTree) s.synchronizeTree = [](const std::string&) {};
    if (!s.synchronizeDirectory) s.synchronizeDirectory = [](const std::string&) {};
    if (!s.writerAdmissionCheck) s.writerAdmissionCheck = [] {};
    if (!s.deleteTemporaryTree)
        s.deleteTemporaryTree = [](const std::string& url, const SignatureRemovalManifest& manifest, bool partial,
                                   bool unlock) { manifest.remove(url, partial, unlock); };
}

}  // namespace moorwick::test
