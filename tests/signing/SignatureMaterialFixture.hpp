#pragma once
// An installed application with a backup record and its kept original in a
// private backup folder, and a code signer over that folder whose injected
// operations are simple and observable: the signature inspection answers what
// the test says, removals and the Trash are counted, and nothing runs a real
// codesign. A child process of the test can run one operation with a crash
// point armed.
#include "core/locks/OperationBlockage.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/signing/SignatureStores.hpp"
#include "core/signing/SigningError.hpp"
#include "signing/CodeSigner.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace moorwick::test {

inline constexpr const char* kIdentifier = "com.example.notes";
inline constexpr const char* kSnapshotName = "original-3F2504E0-4F89-11D3-9A0C-0305E82C3301.app";

inline OriginalDeveloperIdentity teamA() {
    return {std::string("Developer ID Application: Moorwick Test (MWTEST0001)"), std::string("MWTEST0001"),
            "anchor apple generic and certificate leaf[subject.OU] = \"MWTEST0001\"", std::string(64, 'a')};
}

// Which exception a call ended with: the signing error's case, a blockage, or none.
struct Outcome {
    std::optional<moorwick::CodeSigningQueries::SigningError::Case> signing;
    std::optional<OperationBlockage::Reason> blockage;
    std::string other;
    bool succeeded = false;
};

template <typename F>
Outcome outcomeOf(F&& body) {
    Outcome outcome;
    try {
        body();
        outcome.succeeded = true;
    } catch (const moorwick::CodeSigningQueries::SigningError& error) {
        outcome.signing = error.errorCase();
    } catch (const OperationBlockage& error) {
        outcome.blockage = error.reason();
    } catch (const std::exception& error) {
        outcome.other = error.what();
    }
    return outcome;
}

struct SignatureMaterialFixture : ::testing::Test {
    TempDir dir;
    std::string home = dir / "home";
    std::string backups = dir / "backups";
    std::string trash = dir / "Trash";
    std::string app = dir / "Applications/Notes.app";
    std::unique_ptr<signing::CodeSigner> signer;

    signing::SignatureInspection inspection;  // what inspectSignature answers
    std::function<void(const std::string&)> onInspect;
    int inspections = 0;
    int recordsChanged = 0;
    std::vector<std::string> trashed;

    void SetUp() override {
        makeDirectories(home);
        makeDirectories(backups);
        makeDirectories(trash);
        BundleSpec spec;
        spec.identifier = kIdentifier;
        makeBundle(app, spec);
        writeFile(app + "/Contents/Resources/data.bin", std::string(5000, 'd'));
        inspection.sandboxStatus.kind = signing::SignatureSandboxStatus::Kind::notSandboxed;
        inspection.developerIdentity = teamA();
        inspection.codeDirectoryHash = "cdhash-official";
        signer = std::make_unique<signing::CodeSigner>(configuration());
    }

    signing::CodeSigner::Configuration configuration() {
        signing::CodeSigner::Configuration c;
        c.backupDirectoryPath = backups;
        c.homeDirectory = home;
        auto& s = c.services;
        s.inspectSignature = [this](const std::string& bundle) {
            ++inspections;
            if (onInspect) onInspect(bundle);
            return inspection;
        };
        s.writerAdmissionCheck = [] {};
        s.deleteBackupRecordFile = [](const std::string& file) {
            if (::unlink(file.c_str()) != 0) throw std::runtime_error("unlink failed: " + file);
        };
        s.synchronizeDirectory = [](const std::string&) {};
        s.trashHistoricalMaterial = [this](const std::string& item) {
            trashed.push_back(item);
            const std::string to = trash + "/" + item.substr(item.rfind('/') + 1);
            if (::rename(item.c_str(), to.c_str()) != 0) throw std::runtime_error("trash failed: " + item);
        };
        s.requireDeveloperIdentity = [](const OriginalDeveloperIdentity&, const std::string&) {};
        s.recordsDidChange = [this] { ++recordsChanged; };
        s.checkpoint = [](const SignatureOperationRecord&) {};
        return c;
    }

    std::string snapshot() const { return backups + "/" + kSnapshotName; }
    std::string recordPath() const { return signer->history.recordPath(kIdentifier); }

    // A kept original byte-identical to the installed application and its record (schema 2).
    SignatureBackup makeBackup() {
        EXPECT_EQ(shell("cp -a '" + app + "' '" + snapshot() + "'"), 0);
        SignatureBackup backup;
        backup.bundleIdentifier = kIdentifier;
        backup.signingIdentity = *teamA().authority;
        backup.originalPath = app;
        backup.backupDate = plist::now();
        backup.schemaVersion = 2;
        backup.snapshotName = kSnapshotName;
        backup.originalFingerprint = SignatureSnapshot::fingerprint(snapshot());
        backup.restorableFingerprints = std::vector<std::string>{*backup.originalFingerprint};
        backup.originalSignatureWasValid = true;
        backup.applicationIdentity = DataPathIdentity::capture(app);
        backup.version = SignatureAppVersion::read(app);
        signer->history.write(backup, recordPath());
        return signer->history.readRecord(recordPath());
    }

    SignatureBackup stored() { return signer->history.readRecord(recordPath()); }
    bool exists(const std::string& path) const { return ::access(path.c_str(), F_OK) == 0; }
    void changeInstalledApplication() { writeFile(app + "/Contents/Resources/data.bin", std::string(5000, 'e')); }

    // Runs `body` in a child process with the crash point `fault` armed;
    // true when the child was killed there.
    static bool killedAt(const std::string& fault, const std::function<void()>& body) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("MOORWICK_FAULT", fault.c_str(), 1);
            try {
                body();
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
};

}  // namespace moorwick::test
