// A move of an application that was not just made: its files are hashed once
// and every later check of an unchanged file takes that digest. A file
// rewritten at any step, even with its size and modification time kept, is
// still read again and stops the move (or keeps the old copy after the
// switch), exactly as when every check read the whole bundle.
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/portable/PathComponents.hpp"
#include "tests/apps/transfer/TransferFixture.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FileAge.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

using namespace moorwick;
using namespace moorwick::test;

TEST(AppTransferRememberedDigests, AnUnchangedBundleIsReadOnceForEveryCheck) {
    Fixture f;
    letFilesAge();
    const int64_t recalled = content_digest_memo::recalledBytes();
    auto result = f.transaction().start(f.out());
    ASSERT_TRUE(result.isSwitchComplete);
    f.expectMovedOut();
    // The source's signature check reads it; its snapshot, its re-check
    // after the copy, its two re-checks around the switch, the check of the
    // old copy before its removal, the removal's own scan and the removal of
    // the large file itself take the digests. Three mebibytes a check.
    EXPECT_GE(content_digest_memo::recalledBytes() - recalled, int64_t{7} * (3 << 20));
}

TEST(AppTransferRememberedDigests, AFileRewrittenAtAnyStepIsStillCaught) {
    enum class Where { source, candidate, oldCopy };
    struct Step {
        Checkpoint point;
        Where where;
    };
    const Step steps[] = {
        {Checkpoint::copied, Where::candidate},          {Checkpoint::copied, Where::source},
        {Checkpoint::verified, Where::candidate},        {Checkpoint::verified, Where::source},
        {Checkpoint::beforeSwitch, Where::source},       {Checkpoint::destinationPublished, Where::source},
        {Checkpoint::portalPrepared, Where::source},     {Checkpoint::beforeCleanup, Where::oldCopy},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(AppTransferHooks::rawValue(step.point)) + " / " +
                     (step.where == Where::source ? "source" : step.where == Where::candidate ? "candidate" : "old copy"));
        Fixture f;
        letFilesAge();
        std::string changed;
        f.onCheckpoint = [&](Checkpoint point) {
            if (point != step.point || !changed.empty()) return;
            // The copy is made old enough for its digests to be remembered too.
            letFilesAge();
            switch (step.where) {
                case Where::source: changed = f.app + "/Contents/Resources/large.bin"; break;
                case Where::candidate: changed = stagedLargeResource(f.external); break;
                case Where::oldCopy: changed = stagedLargeResource(f.local); break;
            }
            ASSERT_FALSE(changed.empty());
            rewriteKeepingSizeAndTime(changed);
        };
        if (step.where != Where::oldCopy) {
            EXPECT_THROW(f.transaction().start(f.out()), std::exception);
            ASSERT_FALSE(changed.empty()) << "the step was never reached";
            EXPECT_TRUE(isDirectory(f.app) || linkTarget(f.app) == f.moved);
            if (isDirectory(f.app)) {
                EXPECT_EQ(readFile(f.app + "/Contents/Resources/large.bin").size(), size_t{3} << 20);
            }
            // A changed application ends the move and retires its record; a
            // changed copy keeps the move on record for the next attempt.
            ASSERT_EQ(f.store.inventory().records.size(), step.where == Where::source ? 0u : 1u);
            continue;
        }
        AppTransferResult result = f.transaction().start(f.out());
        ASSERT_FALSE(changed.empty()) << "the step was never reached";
        EXPECT_TRUE(result.isSwitchComplete);
        EXPECT_FALSE(result.pendingTasks.empty()) << "the changed old copy was removed";
        EXPECT_TRUE(AppTransferStore::exists(changed)) << "the changed old copy is kept";
    }
}
