// The maintenance pass's signature stage with a real code signer over a
// backup folder of the test's own: a fresh signer per pass, what hostile
// journal and record files become, and a pass that waits for a busy global
// operation lock no longer than its 15 seconds.
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/system/UserPaths.hpp"
#include "signing/CodeSigner.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/OperationMaintenance.hpp"
#include "tasks/SignatureBackupMaintenance.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>

using namespace moorwick;
using Warnings = OperationMaintenance::Warnings;

namespace {

// Installs the signature stage over a temporary backup folder and runs passes against it. The
// stage's factory counts the signers it makes, and the tests judge a pass by its warnings, the
// files it leaves and the shared log.
class SignatureStageTest : public ::testing::Test {
protected:
    void SetUp() override {
        backups = folder / "Support/signature-backups";
        user_paths::createDirectories(backups, 0700);
        // The factory captures the fixture and is called later, from within a pass, so it must not
        // stay installed once the fixture is destroyed.
        SignatureBackupMaintenance::install([this] {
            ++signersMade;
            signing::CodeSigner::Configuration c;
            c.backupDirectoryPath = backups;
            c.homeDirectory = folder.path();
            return std::make_unique<signing::CodeSigner>(std::move(c));
        });
    }
    // Replaces the installed stages with none; otherwise a later pass in this process could call a
    // factory whose fixture no longer exists.
    void TearDown() override { OperationMaintenance::installStages({}); }

    Warnings pass() {
        OperationMaintenance maintenance({}, &state);
        return maintenance.run(0);
    }
    // Drains the logger first, so that lines still queued reach the file before it is read. A file
    // that can't be read gives an empty string, and the searches in the tests then fail as
    // ordinary expectations.
    std::string logText() {
        AppLogger::shared().drain();
        try {
            return test::readFile(AppLogger::shared().logFilePath());
        } catch (...) {
            return {};
        }
    }

    test::TempDir folder;
    std::string backups;
    std::atomic<int> signersMade{0};
    // Declared before state, which is constructed from it and, as members are destroyed in reverse
    // order, goes first.
    NotificationCenter notifications;
    AppOperationState state{notifications};
};

}  // namespace

TEST_F(SignatureStageTest, EachPassGetsAFreshSignerAndAnEmptyFolderGivesNoWarning) {
    EXPECT_TRUE(pass().empty());
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(signersMade, 2);
}

TEST_F(SignatureStageTest, HostileJournalAndRecordFilesBecomeWarningsAndStayInPlace) {
    // Never used for signing: it only tells where a signer with this backup folder keeps its
    // operation journals, so the test needn't repeat that path.
    signing::CodeSigner probe([&] {
        signing::CodeSigner::Configuration c;
        c.backupDirectoryPath = backups;
        return c;
    }());
    user_paths::createDirectories(probe.operations.directoryPath, 0700);
    const std::string journal = probe.operations.directoryPath + "/0A1B2C3D-0000-4000-8000-000000000001.plist";
    test::writeFile(journal, "not a property list");
    const std::string damaged = backups + "/com.example.damaged.plist";
    test::writeFile(damaged, "garbage");
    const std::string fifo = backups + "/com.example.fifo.plist";
    // Opening a FIFO to read normally blocks until a writer appears, and none ever does here, so a
    // pass that simply opened it would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const Warnings warnings = pass();
    ASSERT_EQ(warnings.size(), 3u) << testing::PrintToString(warnings);
    EXPECT_NE(warnings[0].find(journal), std::string::npos) << "the unreadable journal file is named";
    // The record files come in name order: damaged, then fifo.
    EXPECT_EQ(warnings[1].rfind("com.example.damaged.plist: ", 0), 0u) << warnings[1];
    // rfind with position 0 can match only at the very start, so the warning must begin with the
    // record's file name.
    EXPECT_EQ(warnings[2].rfind("com.example.fifo.plist: ", 0), 0u) << warnings[2];
    EXPECT_EQ(test::readFile(journal), "not a property list");
    EXPECT_EQ(test::readFile(damaged), "garbage");
    struct stat st {};
    // lstat looks at the entry without opening it, so the check can't block on the FIFO either.
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "a FIFO in place of a record is never opened or removed";
    const std::string log = logText();
    EXPECT_NE(log.find("操作自动收尾尚未完成"), std::string::npos) << "the pass logs its warnings once";
    EXPECT_NE(log.find("  failure_stage: backup_maintenance"), std::string::npos);
    EXPECT_NE(log.find("  related_record_path: " + damaged), std::string::npos);
}

TEST_F(SignatureStageTest, ABusyGlobalLockIsWaitedForFifteenSecondsThenReported) {
    // The lock file lies beside the backup folder, under the same Support folder. Held here, it is
    // the one the pass has to wait for.
    OperationLock other(folder / "Support/operation.lock", [] {});
    ASSERT_TRUE(other.tryAcquire());
    // Gives the pass something to report once it gets the lock. While the lock is held there is
    // still just one warning, and the log ties it to the wait.
    test::writeFile(backups + "/com.example.damaged.plist", "garbage");
    const auto started = std::chrono::steady_clock::now();
    const Warnings warnings = pass();
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(warnings);
    EXPECT_GE(waited, std::chrono::seconds(15));
    // Leaves 25 seconds beyond the wait itself for a slow machine, while a pass that went on
    // waiting for the lock would still fail.
    EXPECT_LT(waited, std::chrono::seconds(40));
    const std::string log = logText();
    EXPECT_NE(log.find("  diagnostic_code: OPERATION-GLOBAL-LOCK-BUSY"), std::string::npos);
    EXPECT_NE(log.find("  failure_stage: waiting"), std::string::npos);
    other.release();
    // With the lock free again the same record is reported by the next pass.
    const Warnings next = pass();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].rfind("com.example.damaged.plist: ", 0), 0u);
}
