/*
 * Checks how the old copy kept by a transfer is located, listed, decided on and reported when its
 * cleanup fails. The location test takes one record through successive states of a real folder, so
 * its steps depend on their order. The decision test writes a journal and compares the caller's
 * record with the stored one through the shared store. The remaining tests work mostly on records
 * and errors built in memory, with paths that need not exist.
 */
#include "core/l10n/Localization.hpp"
#include "data/safety/DataCleanupResolution.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace moorwick;
using R = DataTransferRecord;

namespace {

// Turns a refusal into the text shown to the user and a normal return into "passed", so one
// comparison covers both. Other exceptions are not caught and fail the test.
std::string refusalText(const std::function<void()>& body) {
    try {
        body();
    } catch (const DataCleanupResolution::Failure& f) {
        return localizedDescription(f);
    }
    return "passed";
}

}  // namespace

// The retained copy is opened only where the record says and only while it
// is the recorded object: the copy itself, or its removal name mid-removal.
TEST(DataCleanupResolution, TheRetainedCopyIsFoundOnlyWhileItIsTheRecordedObject) {
    test::TempDir dir;
    R t = test::symlinkMigration(dir / "Notes", "/Volumes/External/Notes");
    const std::string backup = *t.backupPath;
    const std::string deleting = dir / R::deletingName(t.operationID);
    EXPECT_EQ(refusalText([&] { DataCleanupResolution::retainedPath(t); }),
              "此操作尚未生成可打开的旧副本，请先重试恢复。");

    // The folder must exist before its identity is captured, since that identity is what later
    // calls compare with.
    ASSERT_EQ(::mkdir(backup.c_str(), 0755), 0);
    t.backupIdentity = DataPathIdentity::capture(backup);
    EXPECT_EQ(DataCleanupResolution::retainedPath(t), backup);
    // A rename keeps the inode, so the folder under its removal name still matches the captured
    // identity.
    ASSERT_EQ(::rename(backup.c_str(), deleting.c_str()), 0);
    EXPECT_EQ(DataCleanupResolution::retainedPath(t), deleting) << "a removal under way";
    // Made while the recorded folder still exists, so it cannot reuse its inode.
    ASSERT_EQ(::mkdir((backup + "-other").c_str(), 0755), 0);
    // Neither name exists now. The answer must be that the copy cannot be found, which is a
    // different message from a changed folder.
    ASSERT_EQ(::rmdir(deleting.c_str()), 0);
    EXPECT_EQ(refusalText([&] { DataCleanupResolution::retainedPath(t); }),
              "暂时找不到旧副本。请确认磁盘已连接；也可能文件已清理完成，可重试更新状态。");
    // A folder is back at the recorded path, but with another inode. The right path alone is not
    // enough to open it.
    ASSERT_EQ(test::shell("mv '" + backup + "-other' '" + backup + "'"), 0);
    EXPECT_EQ(refusalText([&] { DataCleanupResolution::retainedPath(t); }),
              "此位置的文件夹已发生变化，无法确认它是原来的旧副本。记录已保留。");

    R volumeRestore = t;
    volumeRestore.mode = R::Mode::mount;
    volumeRestore.direction = R::Direction::restore;
    // Without a volume UUID the disk holding the copy cannot be confirmed, so the refusal speaks
    // of the disk and not of the folder.
    volumeRestore.backupIdentity->volumeUUID.reset();
    EXPECT_EQ(refusalText([&] { DataCleanupResolution::retainedPath(volumeRestore); }),
              "无法确认旧副本所在的磁盘，记录已保留。");
    EXPECT_FALSE(DataCleanupResolution::requiresAdministrator(volumeRestore));
    EXPECT_FALSE(DataCleanupResolution::requiresAdministrator(t)) << "not switched, and owned by the user";
}

TEST(DataCleanupResolution, RetainedTransfersAreThoseOfTheFoldersWhoseCopyRemains) {
    // The "x/.." and "." parts resolve to /Users/u/Library/Notes, so this record matches the plain
    // path asked for below only if paths are normalized first.
    R kept = test::symlinkMigration("/Users/u/Library/x/../Notes/./", "/Volumes/E/Notes", test::opA);
    R removed = test::symlinkMigration("/Users/u/Library/Notes", "/Volumes/E/Notes", test::opB);
    // Same folder as the first record, but its copy is marked as removed, so only the first may be
    // returned.
    removed.retainedCopyRemovedAt = test::at(50);
    R other = test::symlinkMigration("/Users/u/Library/Other", "/Volumes/E/Other", test::opC);
    const auto found = DataCleanupResolution::retainedTransfers({kept, removed, other}, {"/Users/u/Library/Notes"});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].operationID, test::opA);

    test::JournalFixture f;
    EXPECT_TRUE(DataCleanupResolution::currentDataPaths({}, f.store).empty());
    EXPECT_TRUE(DataCleanupResolution::currentDataPaths({kept}, f.store).empty()) << "a chain not complete";
}

// The decision is stored only while the record is what the user saw; a
// transfer that has not switched cannot be kept for good.
TEST(DataCleanupResolution, TheDecisionIsRecordedOnlyOnTheRecordTheUserSaw) {
    test::JournalFixture f;
    const R t = test::symlinkMigration(f.dir / "Notes", "/Volumes/External/Notes");
    test::Document d;
    d.transfers.push_back(t);
    f.writeDocument(d);
    const std::string lock = f.dir / "operation.lock";
    const std::string before = f.bytes();
    // The record passed is identical to the stored one, so this refusal comes from the transfer's
    // state and not from a stale view. The journal bytes must stay the same.
    EXPECT_EQ(refusalText([&] { DataCleanupResolution::decide(R::CleanupDisposition::keep, t, f.store, lock); }),
              "操作状态已更新，请关闭面板后重新打开。现有文件未被改动。");
    EXPECT_EQ(f.bytes(), before);
    // The operation ID still matches. One differing field is enough to treat the caller's view as
    // outdated.
    R changed = t;
    changed.appName = "Other";
    EXPECT_EQ(refusalText([&] { DataCleanupResolution::decide(R::CleanupDisposition::deferred, changed, f.store, lock); }),
              "操作状态已更新，请关闭面板后重新打开。现有文件未被改动。");
    // Accepted with the original record, which shows that the two refusals left the stored one as
    // it was.
    EXPECT_EQ(refusalText([&] { DataCleanupResolution::decide(R::CleanupDisposition::deferred, t, f.store, lock); }),
              "passed");
    EXPECT_EQ(f.store.transfer(t.operationID)->cleanupDisposition, R::CleanupDisposition::deferred);
}

TEST(DataCleanupResolution, ACleanupFailureNamesTheCopyAndCarriesItsDiagnostics) {
    R t = test::symlinkMigration("/Users/u/Notes", "/Volumes/E/Notes");
    // The error names another path than the record, so the checks below can tell that cleanup_path
    // comes from the record.
    const Error denied = posixError(EACCES, "/Users/u/.x");
    const DataCleanupFailure withBackup(t, "remove", denied);
    EXPECT_EQ(withBackup.domain(), DataCleanupFailure::errorDomain);
    EXPECT_EQ(withBackup.code(), EACCES);
    EXPECT_EQ(withBackup.diagnosticFields().at("diagnostic_code"), "DATA-CLEANUP-FAILED");
    EXPECT_EQ(withBackup.diagnosticFields().at("blocking_operation_id"), t.operationID);
    EXPECT_EQ(withBackup.diagnosticFields().at("cleanup_stage"), "remove");
    EXPECT_EQ(withBackup.diagnosticFields().at("cleanup_path"), *t.backupPath);
    EXPECT_EQ(localizedDescription(withBackup), "清理旧副本失败：" + *t.backupPath + "\n" + localizedDescription(denied));
    // With no backup path the failure names the transfer's original folder instead. The rfind at
    // position 0 below is a prefix test, as the cause's own text follows the line break.
    t.backupPath.reset();
    const DataCleanupFailure withoutBackup(t, "remove", denied);
    EXPECT_EQ(withoutBackup.diagnosticFields().at("cleanup_path"), "/Users/u/Notes");
    EXPECT_EQ(localizedDescription(withoutBackup).rfind("清理旧副本失败：/Users/u/Notes\n", 0), 0u);

    EXPECT_TRUE(DataCleanupFailure::isPermissionFailure(posixError(EPERM)));
    EXPECT_TRUE(DataCleanupFailure::isPermissionFailure(denied));
    EXPECT_FALSE(DataCleanupFailure::isPermissionFailure(posixError(ENOENT)));
    // The outer error is itself about write permission and has EACCES beneath it, but neither
    // makes it count.
    Error wrapped(error_domain::cocoa, cocoa_code::fileWriteNoPermission, "x");
    wrapped.withUnderlying(denied);
    EXPECT_FALSE(DataCleanupFailure::isPermissionFailure(wrapped)) << "only the error itself counts";
}
