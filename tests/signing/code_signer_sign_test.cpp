// Ad-hoc re-signing through the journal: a team-signed sample is re-signed
// with its official original kept, a run killed at every journal write (and
// right after the exchange) is settled by the next run into the same end
// state, and each refusal leaves the application, the journal and the
// folder beside the application as they were.
#include "signing/CodeSigner.hpp"
#include "signing/SignatureBackupStorage.hpp"
#include "signing/SignatureInspector.hpp"

#include "apps/transfer/AppTransferStore.hpp"
#include "apps/transfer/AppUpdateProtectionStore.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "platform/portable/PathComponents.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace moorwick::signing {
namespace {

using test::TempDir;
using Case = moorwick::CodeSigningQueries::SigningError::Case;
using Phase = SignatureOperationRecord::Phase;

constexpr const char* kIdentifier = "com.example.signed";
constexpr int kKilled = 77;

bool haveTool() { return std::getenv("MOORWICK_SANDBOX") && ::access("/usr/bin/codesign", X_OK) == 0; }

int codesign(const std::string& arguments) { return test::shell("/usr/bin/codesign " + arguments + " 2>/dev/null"); }

template <typename Step>
std::optional<Case> signingCase(Step&& step) {
    try {
        step();
    } catch (const moorwick::CodeSigningQueries::SigningError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (auto* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") out.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct World {
    TempDir dir;
    std::string applications = dir / "Applications";
    std::string app = applications + "/Signed.app";
    std::string backups = dir / "state/signature-backups";
    AppTransferStore transfers{dir / "transfers"};
    std::string officialFingerprint;
    // Set: kept originals go to "Moorwick Backups" on this external volume.
    std::optional<std::string> externalVolume;

    explicit World(const std::string& signArguments = "--force --sign MWTEST0001") {
        test::BundleSpec spec;
        spec.identifier = kIdentifier;
        test::makeBundle(app, spec);
        test::writeFile(app + "/Contents/Resources/data.bin", std::string(20000, 'd'));
        EXPECT_EQ(codesign(signArguments + " '" + app + "'"), 0);
        officialFingerprint = SignatureSnapshot::fingerprint(app);
    }

    CodeSigner::Configuration configuration() {
        CodeSigner::Configuration c;
        c.backupDirectoryPath = backups;
        c.homeDirectory = dir.path();
        c.transferStore = &transfers;
        if (externalVolume)
            c.services.backupDestination = [](const std::string& application, int64_t bytes) {
                return SignatureBackupStorage::automaticDestination(application, bytes);
            };
        return c;
    }
    std::unique_ptr<CodeSigner> signer(CodeSigner::Configuration c) { return std::make_unique<CodeSigner>(std::move(c)); }
    std::unique_ptr<CodeSigner> signer() { return signer(configuration()); }

    std::vector<std::string> temporaryFolders() const {
        std::vector<std::string> out;
        for (const auto& name : namesIn(applications))
            if (name.rfind(".Moorwick-signature-", 0) == 0) out.push_back(name);
        return out;
    }
    size_t journalEntries() const {
        const SignatureOperationStore store(backups);
        auto inventory = store.inventory();
        return inventory.records.size() + inventory.unreadable.size();
    }

    // The state every finished re-signing ends in, however it got there.
    void expectSignedWithOriginalKept() {
        SCOPED_TRACE("signed state");
        const auto inspection = SignatureInspector::inspect(app);
        EXPECT_TRUE(inspection.isAdHoc);
        EXPECT_FALSE(inspection.developerIdentity.has_value());
        EXPECT_EQ(codesign("--verify --deep --strict '" + app + "'"), 0);
        const std::string current = SignatureSnapshot::fingerprint(app);
        EXPECT_NE(current, officialFingerprint);

        SignatureHistoryStore history = SignatureHistoryStore::forBackupDirectory(backups);
        auto backup = history.read(kIdentifier);
        ASSERT_TRUE(backup.has_value());
        EXPECT_EQ(backup->schemaVersion, externalVolume ? 3 : 2);
        EXPECT_EQ(backup->originalFingerprint, officialFingerprint);
        ASSERT_TRUE(backup->restorableFingerprints.has_value());
        EXPECT_EQ(*backup->restorableFingerprints, std::vector<std::string>{current});
        ASSERT_TRUE(backup->originalDeveloper.has_value());
        EXPECT_EQ(backup->originalDeveloper->teamIdentifier, "MWTEST0001");
        const std::string snapshot = history.verifiedSnapshot(*backup);
        EXPECT_EQ(SignatureSnapshot::fingerprint(snapshot), officialFingerprint);
        EXPECT_EQ(SignatureInspector::inspect(snapshot).developerIdentity->teamIdentifier, "MWTEST0001");
        if (externalVolume) {
            EXPECT_EQ(path_components::parent(snapshot), *externalVolume + "/Moorwick Backups");
            return;
        }

        const SignatureFactStore facts(backups);
        auto fact = facts.currentFact(app, true);
        ASSERT_TRUE(fact.has_value());
        EXPECT_TRUE(fact->signatureWasReplaced);
        EXPECT_EQ(fact->originalFingerprint, officialFingerprint);
        EXPECT_EQ(fact->legacyBackupRecordPath, history.recordPath(kIdentifier));

        EXPECT_EQ(journalEntries(), 0u);
        EXPECT_TRUE(temporaryFolders().empty());
        // Only the record and its kept original lie in the backup folder (and the lock).
        size_t originals = 0;
        for (const auto& name : namesIn(backups))
            if (name.rfind("original-", 0) == 0) ++originals;
        EXPECT_EQ(originals, 1u);
    }

    // Nothing of a refused re-signing remains.
    void expectUntouched() {
        SCOPED_TRACE("untouched");
        EXPECT_EQ(SignatureSnapshot::fingerprint(app), officialFingerprint);
        EXPECT_EQ(journalEntries(), 0u);
        EXPECT_TRUE(temporaryFolders().empty());
        EXPECT_FALSE(SignatureHistoryStore::forBackupDirectory(backups).read(kIdentifier).has_value());
    }
};

TEST(CodeSignerSign, ATeamSignedSampleIsSignedAdHocAndItsOfficialOriginalKept) {
    if (!haveTool()) GTEST_SKIP() << "needs the world's signing tool";
    World world;
    std::vector<Phase> phases;
    auto c = world.configuration();
    c.services.checkpoint = [&](const SignatureOperationRecord& record) { phases.push_back(record.phase); };
    auto signer = world.signer(std::move(c));
    const auto identity = DataPathIdentity::capture(world.app);

    auto result = signer->sign(world.app, kIdentifier, false, world.officialFingerprint, identity);
    EXPECT_TRUE(result.committed);
    EXPECT_EQ(result.applicationPath, world.app);
    EXPECT_TRUE(result.operationID.has_value());
    EXPECT_FALSE(result.cleanupWarning.has_value()) << *result.cleanupWarning;
    world.expectSignedWithOriginalKept();
    // The journal saw every phase in order, ending with the clean-up.
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front(), Phase::preparing);
    EXPECT_NE(std::find(phases.begin(), phases.end(), Phase::prepared), phases.end());
    EXPECT_NE(std::find(phases.begin(), phases.end(), Phase::switching), phases.end());
    EXPECT_EQ(phases.back(), Phase::cleaning);

    // Signing the re-signed bundle again would need a second original under the same record.
    EXPECT_EQ(signingCase([&] { signer->sign(world.app, kIdentifier, false, std::nullopt, std::nullopt); }),
              std::nullopt)
        << "an ad-hoc bundle has no official original to keep";
    EXPECT_EQ(world.journalEntries(), 0u);
}

// Kill point n: the process dies at the n-th journal write (before it
// lands); n = 0 stands for right after the exchange. With a drive named,
// that drive then loses its power, and whatever it had not flushed is gone.
void killAtEveryWriteThenSettle(const std::optional<std::string>& externalVolume,
                                const std::optional<std::string>& powerCutDrive = std::nullopt) {
    for (int killAt = 0; killAt < 40; ++killAt) {
        SCOPED_TRACE("kill at write " + std::to_string(killAt));
        World world;
        world.externalVolume = externalVolume;
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int writes = 0;
            auto c = world.configuration();
            c.services.checkpoint = [&](const SignatureOperationRecord&) {
                if (++writes == killAt) ::_exit(kKilled);
            };
            if (killAt == 0)
                c.services.exchangeApplications = [](const std::string& a, const std::string& b) {
                    SignatureSnapshot::exchange(a, b);
                    ::_exit(kKilled);
                };
            try {
                auto result = world.signer(std::move(c))->sign(world.app, kIdentifier, false, std::nullopt, std::nullopt);
                ::_exit(result.committed && !result.cleanupWarning ? 0 : 2);
            } catch (...) {
                ::_exit(3);
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        if (code == 0) {
            // Past the last write: the run finished on its own.
            world.expectSignedWithOriginalKept();
            ASSERT_GT(killAt, 3) << "a run cannot finish before its first writes";
            break;
        }
        ASSERT_EQ(code, kKilled);
        if (powerCutDrive) test::worldHost({"disk", "power-cut", *powerCutDrive});
        SignatureOperationResult result;
        try {
            result = world.signer()->sign(world.app, kIdentifier, false, std::nullopt, std::nullopt);
        } catch (const Error& error) {
            FAIL() << "the settling run failed: " << localizedDescription(error);
        }
        EXPECT_TRUE(result.committed);
        EXPECT_FALSE(result.cleanupWarning.has_value()) << *result.cleanupWarning;
        world.expectSignedWithOriginalKept();
    }
}

TEST(CodeSignerSign, AnOfficialUpdateOverTheReSignedBundleIsReSignedWithItsOwnOriginalKept) {
    if (!haveTool()) GTEST_SKIP() << "needs the world's signing tool";
    World world;
    auto signer = world.signer();
    ASSERT_TRUE(signer->sign(world.app, kIdentifier, false, std::nullopt, std::nullopt).committed);
    SignatureHistoryStore history = SignatureHistoryStore::forBackupDirectory(world.backups);
    const std::string firstSnapshot = history.verifiedSnapshot(*history.read(kIdentifier));

    // The developer's updater puts a new official build in place.
    test::writeFile(world.app + "/Contents/Resources/data.bin", std::string(20000, 'u'));
    ASSERT_EQ(codesign("--force --sign MWTEST0001 '" + world.app + "'"), 0);
    world.officialFingerprint = SignatureSnapshot::fingerprint(world.app);

    auto result = signer->sign(world.app, kIdentifier, false, std::nullopt, std::nullopt);
    EXPECT_TRUE(result.committed);
    world.expectSignedWithOriginalKept();
    EXPECT_FALSE(SignatureSnapshot::entryExists(firstSnapshot)) << "the outdated original left with its record";
}

TEST(CodeSignerSign, ARunKilledAtAnyJournalWriteIsSettledByTheNextRun) {
    if (!haveTool()) GTEST_SKIP() << "needs the world's signing tool";
    killAtEveryWriteThenSettle(std::nullopt);
}

TEST(CodeSignerSign, AnOriginalCopiedToAnExternalDiskSurvivesAKillAtAnyWriteAndItsPowerCut) {
    if (!haveTool() || !test::worldCanAttachDisks()) GTEST_SKIP() << "needs the world's signing tool and disks";
    const std::string volume = test::attachPhysicalWorldDisk("SignBackups");
    {
        World world;
        world.externalVolume = volume;
        auto result = world.signer()->sign(world.app, kIdentifier, false, std::nullopt, std::nullopt);
        EXPECT_TRUE(result.committed);
        EXPECT_FALSE(result.cleanupWarning.has_value()) << *result.cleanupWarning;
        world.expectSignedWithOriginalKept();
    }
    killAtEveryWriteThenSettle(volume);
    killAtEveryWriteThenSettle(volume, std::string("SignBackups"));
}

bool locked(const std::string& path) {
    uint32_t flags = 0;
    return file_flags::getAt(path, flags) == 0 && file_flags::isImmutable(flags);
}

TEST(CodeSignerSign, AnUpdateProtectedApplicationIsExchangedAndItsProtectionMovesToTheNewBundle) {
    if (!haveTool()) GTEST_SKIP() << "needs the world's signing tool";
    World world;
    {
        const std::string probe = world.dir / "probe";
        test::writeFile(probe, "x");
        const bool flagsWork = file_flags::setOwnerImmutable(probe, true) == 0;
        file_flags::setOwnerImmutable(probe, false);
        // The candidate, a copy of the locked bundle, is locked through the same service.
        if (!flagsWork) GTEST_SKIP() << "file flags need the sandbox's root service or root";
    }
    AppUpdateProtectionStore protection(world.transfers);
    protection.protect(world.app);
    ASSERT_TRUE(locked(world.app));
    const auto before = protection.matchingRecord(world.app);
    ASSERT_TRUE(before.has_value());

    SignatureOperationResult result;
    try {
        result = world.signer()->sign(world.app, kIdentifier, false, std::nullopt, std::nullopt);
    } catch (const Error& error) {
        protection.suspendForExchange(*before, world.app);
        FAIL() << localizedDescription(error) << " " << error.domain() << " "
               << (error.userInfo().count(user_info_key::filePath) ? error.userInfo().at(user_info_key::filePath) : "");
    }
    EXPECT_TRUE(result.committed);
    EXPECT_FALSE(result.cleanupWarning.has_value()) << *result.cleanupWarning;
    const auto after = protection.matchingRecord(world.app);
    ASSERT_TRUE(after.has_value()) << "the protection follows the application's place";
    EXPECT_EQ(after->id, before->id);
    EXPECT_TRUE(after->identity.matchesFilesystemObject(DataPathIdentity::capture(world.app)));
    EXPECT_TRUE(locked(world.app)) << "the new bundle is protected again";
    EXPECT_TRUE(locked(world.app + "/Contents/Info.plist"));
    // The kept original carries no lock of the program's.
    auto backup = SignatureHistoryStore::forBackupDirectory(world.backups).read(kIdentifier);
    ASSERT_TRUE(backup.has_value());
    const std::string snapshot = SignatureHistoryStore::forBackupDirectory(world.backups).verifiedSnapshot(*backup);
    EXPECT_FALSE(locked(snapshot));
    EXPECT_EQ(world.journalEntries(), 0u);
    EXPECT_TRUE(world.temporaryFolders().empty());
    // Unlocked for the folder's removal.
    protection.suspendForExchange(*after, world.app);
}

TEST(CodeSignerSign, ACancellationBeforeTheExchangeRollsBackAndOneAfterItIsFinishedLater) {
    if (!haveTool()) GTEST_SKIP() << "needs the world's signing tool";
    {
        World world;
        TaskContext context;
        context.cancellation = TaskCancellation::make();
        {
            TaskContextScope scope(context);
            auto c = world.configuration();
            // Cancelled while the signed candidate is inspected.
            c.services.inspectSignature = [&](const std::string& bundle) {
                if (bundle != world.app) context.cancellation->cancel();
                return SignatureInspector::inspect(bundle);
            };
            auto signer = world.signer(std::move(c));
            EXPECT_THROW(signer->sign(world.app, kIdentifier, false, std::nullopt, std::nullopt), CancellationError);
        }
        world.expectUntouched();
    }
    {
        World world;
        TaskContext context;
        context.cancellation = TaskCancellation::make();
        std::optional<SignatureOperationResult> result;
        {
            TaskContextScope scope(context);
            auto c = world.configuration();
            c.services.exchangeApplications = [&](const std::string& a, const std::string& b) {
                SignatureSnapshot::exchange(a, b);
                context.cancellation->cancel();
            };
            result = world.signer(std::move(c))->sign(world.app, kIdentifier, false, std::nullopt, std::nullopt);
        }
        EXPECT_TRUE(result->committed);
        EXPECT_EQ(result->cleanupWarning, localized("应用替换已完成；取消到达提交之后，Moorwick 会自动补记状态并完成清理。"));
        EXPECT_EQ(world.journalEntries(), 1u) << "the rest waits for the next run";
        auto settled = world.signer()->sign(world.app, kIdentifier, false, std::nullopt, std::nullopt);
        EXPECT_TRUE(settled.committed);
        EXPECT_EQ(settled.operationID, result->operationID);
        world.expectSignedWithOriginalKept();
    }
}

TEST(CodeSignerSign, AFailureReportedAfterTheExchangeFinishesTheCommitInsteadOfRollingBack) {
    if (!haveTool()) GTEST_SKIP() << "needs the world's signing tool";
    World world;
    auto c = world.configuration();
    // The swap happens, but its caller hears of a failure.
    c.services.exchangeApplications = [](const std::string& a, const std::string& b) {
        SignatureSnapshot::exchange(a, b);
        throw posixError(EIO, a);
    };
    auto result = world.signer(std::move(c))->sign(world.app, kIdentifier, false, std::nullopt, std::nullopt);
    EXPECT_TRUE(result.committed);
    EXPECT_FALSE(result.cleanupWarning.has_value()) << "the work after the exchange completed";
    world.expectSignedWithOriginalKept();
}

TEST(CodeSignerSign, RefusalsLeaveApplicationJournalAndFolderAsTheyWere) {
    if (!haveTool()) GTEST_SKIP() << "needs the world's signing tool";
    struct Row {
        std::string name;
        std::function<void(CodeSigner::Configuration&)> configure;
        std::optional<std::string> expectedFingerprint;
        Case expected;
        // What is signed, when not the application itself.
        std::function<std::string(World&)> target = {};
    };
    const std::vector<Row> rows = {
        {"a portal whose application is gone", {}, std::nullopt, Case::applicationUnavailable,
         [](World& w) {
             const std::string portal = w.dir / "Portals/Signed.app";
             test::makeStubPortal(portal, w.dir / "Pulled Drive/Signed.app", "com.example.signed.portal", kIdentifier);
             return portal;
         }},
        {"content changed since confirmed", {}, std::string(64, '0'), Case::applicationChanged},
        {"no room beside the application",
         [](auto& c) { c.services.availableTemporaryCapacity = [](const std::string&) -> int64_t { return 10; }; },
         std::nullopt, Case::insufficientTemporarySpace},
        {"free space unknown",
         [](auto& c) { c.services.availableTemporaryCapacity = [](const std::string&) -> int64_t { return -1; }; },
         std::nullopt, Case::temporaryCapacityUnavailable},
        {"signature unreadable",
         [](auto& c) {
             c.services.inspectSignature = [](const std::string&) -> SignatureInspection {
                 throw Error("NSOSStatusErrorDomain", -67061, "damaged");
             };
         },
         std::nullopt, Case::entitlementsUnavailable},
        {"codesign never answers in time", [](auto& c) { c.commandTimeout = std::chrono::seconds(0); }, std::nullopt,
         Case::codesignFailed},
        {"the candidate is altered before signing",
         [](auto& c) {
             c.services.copyApplication = [](const std::string& from, const std::string& to) {
                 SignatureSnapshot::copyContents(from, to, true);
                 test::writeFile(to + "/Contents/Resources/planted", "planted");
             };
         },
         std::nullopt, Case::snapshotInvalid},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        World world;
        auto c = world.configuration();
        if (row.configure) row.configure(c);
        auto signer = world.signer(std::move(c));
        const std::string target = row.target ? row.target(world) : world.app;
        EXPECT_EQ(signingCase([&] { signer->sign(target, kIdentifier, false, row.expectedFingerprint, std::nullopt); }),
                  row.expected);
        world.expectUntouched();
    }
}

TEST(CodeSignerSign, SandboxExistingBackupAndMissingExternalDiskAreRefusedBeforeAnyWrite) {
    if (!haveTool()) GTEST_SKIP() << "needs the world's signing tool";
    {
        TempDir scratch;
        test::writePlist(scratch / "entitlements.plist",
                         plist::Value(plist::Dictionary{{"com.apple.security.app-sandbox", plist::Value(true)}}));
        World world("--force --sign MWTEST0001 --entitlements '" + scratch / "entitlements.plist" + "'");
        auto signer = world.signer();
        EXPECT_EQ(signingCase([&] { signer->sign(world.app, kIdentifier, false, std::nullopt, std::nullopt); }),
                  Case::sandboxedApplication);
        world.expectUntouched();
        // Confirmed for this application, the sandboxed one is signed.
        EXPECT_TRUE(signer->sign(world.app, kIdentifier, true, std::nullopt, std::nullopt).committed);
        world.expectSignedWithOriginalKept();
    }
    {
        World world;
        test::makeDirectories(world.backups);
        const std::string record = world.backups + "/" + kIdentifier + ".plist";
        test::writeFile(record, "an older record");
        auto signer = world.signer();
        EXPECT_EQ(signingCase([&] { signer->sign(world.app, kIdentifier, false, std::nullopt, std::nullopt); }),
                  Case::backupFailed);
        EXPECT_EQ(test::readFile(record), "an older record");
        EXPECT_EQ(SignatureSnapshot::fingerprint(world.app), world.officialFingerprint);
        EXPECT_EQ(world.journalEntries(), 0u);
    }
    {
        // No external disk takes the original: nothing is started.
        World world;
        auto c = world.configuration();
        c.services.backupDestination = [](const std::string&, int64_t) -> SignatureDirectoryLocation {
            throw moorwick::CodeSigningQueries::SigningError::backupStorageUnavailable();
        };
        auto signer = world.signer(std::move(c));
        EXPECT_EQ(signingCase([&] { signer->sign(world.app, kIdentifier, false, std::nullopt, std::nullopt); }),
                  Case::backupStorageUnavailable);
        world.expectUntouched();
    }
}

TEST(CodeSignerSign, BusyLocksRefuseAtOnceAndMaintenanceWaitsUntilItsTimeOut) {
    if (!haveTool()) GTEST_SKIP() << "needs the world's signing tool";
    World world;
    auto signer = world.signer();
    test::makeDirectories(world.backups);
    OperationLock global(path_components::parent(world.backups) + "/operation.lock");
    ASSERT_TRUE(global.tryAcquire());
    try {
        signer->sign(world.app, kIdentifier, false, std::nullopt, std::nullopt);
        ADD_FAILURE() << "signed while the global lock was held";
    } catch (const OperationBlockage& blockage) {
        EXPECT_EQ(blockage.reason(), OperationBlockage::Reason::globalLockBusy);
    }
    world.expectUntouched();

    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(signer->acquireMaintenanceLocks(0.3), OperationBlockage);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
    global.release();

    auto held = signer->acquireMaintenanceLocks(0.3);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0]->filePath(), world.backups + "/signature-operation.lock");
    EXPECT_EQ(held[1]->filePath(), global.filePath());
    try {
        signer->acquireLocks(world.app);
        ADD_FAILURE() << "the locks were taken twice";
    } catch (const OperationBlockage& blockage) {
        EXPECT_EQ(blockage.reason(), OperationBlockage::Reason::globalLockBusy);
    }
    held.clear();

    // A damaged journal file that may speak of this application stops it
    // before anything is written, and stays for a person to look at.
    const SignatureOperationStore journal(world.backups);
    test::makeDirectories(journal.directoryPath);
    const std::string damaged = journal.directoryPath + "/1B2C3D4E-5F60-4718-8293-A4B5C6D7E8F9.plist";
    test::writeFile(damaged, "<plist><dict><key>applicationPath</key>");
    try {
        signer->sign(world.app, kIdentifier, false, std::nullopt, std::nullopt);
        ADD_FAILURE() << "signed beside an unreadable journal entry";
    } catch (const OperationBlockage& blockage) {
        EXPECT_EQ(blockage.reason(), OperationBlockage::Reason::signatureRecordUnreadable);
        EXPECT_EQ(blockage.fields().recordPath, damaged);
    }
    EXPECT_EQ(test::readFile(damaged), "<plist><dict><key>applicationPath</key>");
    EXPECT_EQ(SignatureSnapshot::fingerprint(world.app), world.officialFingerprint);
    EXPECT_TRUE(world.temporaryFolders().empty());
}

TEST(CodeSignerSign, ARollBackRemovesOnlyMaterialWhoseIdentityWasRecorded) {
    if (!haveTool()) GTEST_SKIP() << "needs the world's signing tool";
    World world;
    auto signer = world.signer();
    auto locks = signer->acquireLocks(world.app);
    const auto identity = DataPathIdentity::capture(world.app);
    const auto version = SignatureAppVersion::read(world.app);

    // Crashed right after the folder was made, before its identity was written.
    auto record = signer->startOperation(SignatureOperationRecord::Kind::sign, world.app, identity, version,
                                         world.officialFingerprint);
    ASSERT_EQ(::mkdir(record.directoryPath.c_str(), 0700), 0);
    test::writeFile(record.directoryPath + "/unknown", "not proven ours");
    auto kept = signer->cancelUncommitted(record);
    EXPECT_FALSE(kept.committed);
    ASSERT_TRUE(kept.cleanupWarning.has_value());
    EXPECT_NE(kept.cleanupWarning->find(record.directoryPath), std::string::npos);
    EXPECT_EQ(test::readFile(record.directoryPath + "/unknown"), "not proven ours");
    EXPECT_EQ(world.journalEntries(), 0u);
    test::shell("rm -rf '" + record.directoryPath + "'");

    // A candidate whose folders were recorded is removed whole.
    record = signer->startOperation(SignatureOperationRecord::Kind::sign, world.app, identity, version,
                                    world.officialFingerprint);
    signer->createCandidate(record, world.app);
    EXPECT_EQ(SignatureSnapshot::fingerprint(record.candidatePath()), world.officialFingerprint);
    // Without its finished fingerprint the candidate is never exchanged.
    EXPECT_EQ(signingCase([&] { signer->commit(record); }), Case::incompletePreparation);
    EXPECT_EQ(SignatureSnapshot::fingerprint(world.app), world.officialFingerprint);
    try {
        signer->requireNoPreparation(world.app);
        ADD_FAILURE() << "an unfinished preparation was not reported";
    } catch (const OperationBlockage& blockage) {
        EXPECT_EQ(blockage.reason(), OperationBlockage::Reason::signaturePreparation);
        EXPECT_EQ(blockage.fields().blockingOperationID, record.id);
    }
    auto removed = signer->cancelUncommitted(record);
    EXPECT_FALSE(removed.cleanupWarning.has_value());
    world.expectUntouched();

    // The strict check names what the signing tool found.
    signer->verifyStrict(world.app);
    test::writeFile(world.app + "/Contents/Resources/data.bin", std::string(20000, 'c'));
    try {
        signer->verifyStrict(world.app);
        ADD_FAILURE() << "a modified bundle passed the strict check";
    } catch (const moorwick::CodeSigningQueries::SigningError& error) {
        EXPECT_EQ(error.errorCase(), Case::codesignFailed);
        EXPECT_FALSE(error.payload().empty());
        EXPECT_NE(error.payload().back(), '\n') << "the output is trimmed";
    }

    // The space a copy needs is counted in whole blocks of the receiving volume.
    auto requirement = CodeSigner::temporarySpaceRequirement(world.app, std::nullopt);
    EXPECT_EQ(requirement.parentPath, world.applications);
    EXPECT_GT(requirement.logicalSourceBytes, 20000);
    EXPECT_GE(requirement.requiredAdditionalBytes, requirement.logicalSourceBytes);
    EXPECT_EQ(requirement.requiredAdditionalBytes % 4096, 0);
}

}  // namespace
}  // namespace moorwick::signing
