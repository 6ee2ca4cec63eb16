// A move of an application that was not just made: its files are hashed once
// and every later check of an unchanged file takes that digest. A file
// rewritten at any step, even with its size and modification time kept, is
// still read again and stops the move (or keeps the old copy after the
// switch), exactly as when every check read the whole bundle.
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/l10n/Localization.hpp"
#include "tests/apps/transfer/TransferFixture.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FileAge.hpp"
#include "tests/support/MappedWriter.hpp"
#include "tests/support/PhaseReads.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <optional>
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
    // after the copy, its two re-checks around the switch, the removal's
    // comparison of the old copy and the removal of the large file itself
    // take the digests. Three mebibytes a check.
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
        EXPECT_FALSE(result.warnings.empty()) << "the changed old copy was removed";
        // Kept whole beside the portal, where the person sees it.
        const std::string kept = f.local + "/Sample (" + localized("修改过的旧副本") + ").app";
        EXPECT_EQ(readFile(kept + "/Contents/Resources/large.bin").size(), size_t{3} << 20) << "the changed old copy is kept";
    }
}

// The steps the copy's own reading brought: the source's baseline recorded
// once the copy has read and hashed it, and its seal checked from those
// digests. A file rewritten there, size and time kept, is still caught: a
// changed application ends the move and retires its record (found by the
// copy's re-check of its source too), a changed copy keeps it for the next
// attempt.
TEST(AppTransferRememberedDigests, AFileRewrittenWhereTheCopysDigestsAreTakenIsCaught) {
    enum class Where { source, candidate };
    struct Step {
        Checkpoint point;
        Where where;
        size_t recordsLeft;
    };
    const Step steps[] = {
        {Checkpoint::sourceRecorded, Where::source, 0},    {Checkpoint::sourceRecorded, Where::candidate, 1},
        {Checkpoint::sourceSealChecked, Where::source, 0}, {Checkpoint::sourceSealChecked, Where::candidate, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(AppTransferHooks::rawValue(step.point)) + " / " +
                     (step.where == Where::source ? "source" : "candidate"));
        Fixture f;
        letFilesAge();
        std::string changed;
        f.onCheckpoint = [&](Checkpoint point) {
            if (point != step.point || !changed.empty()) return;
            letFilesAge();
            changed = step.where == Where::source ? f.app + "/Contents/Resources/large.bin" : stagedLargeResource(f.external);
            ASSERT_FALSE(changed.empty());
            rewriteKeepingSizeAndTime(changed);
        };
        EXPECT_THROW(f.transaction().start(f.out()), std::exception);
        ASSERT_FALSE(changed.empty()) << "the step was never reached";
        EXPECT_TRUE(isDirectory(f.app)) << "the application was switched";
        EXPECT_EQ(readFile(f.app + "/Contents/Resources/large.bin").size(), size_t{3} << 20);
        EXPECT_EQ(f.store.inventory().records.size(), step.recordsLeft);
    }
}

namespace {

int64_t bytesReadSoFar() { return PhaseReads::processReads().readBytes; }

}  // namespace

// The move reads the bundle once to copy and hash it and once to read the
// copy back: its seal, its snapshot and every re-check take those digests.
// Where both folders lie on one file system, the kernel copies the large
// file and counts its bytes as read, and hashing them reads them once more
// from the page cache.
TEST(AppTransferRememberedDigests, AMoveOutAndBackReadsTheBundleTwice) {
    Fixture f;
    const int64_t size = static_cast<int64_t>(readFile(f.app + "/Contents/Resources/large.bin").size());
    const int64_t kernelCopied =
        PhaseReads::kernelCopiesBetween(path_components::parent(f.app), f.external) ? size : 0;
    letFilesAge();
    for (bool out : {true, false}) {
        SCOPED_TRACE(out ? "out" : "back");
        const int64_t before = bytesReadSoFar();
        auto result = f.transaction().start(out ? f.out() : f.back());
        const int64_t read = bytesReadSoFar() - before;
        ASSERT_TRUE(result.isSwitchComplete);
        EXPECT_TRUE(result.pendingTasks.empty());
        EXPECT_LT(read, size * 5 / 2 + kernelCopied)
            << "the move read " << read << " bytes of a bundle of about " << size;
        letFilesAge();
    }
    EXPECT_TRUE(isDirectory(f.app));
}

// The seal of the source is checked after the copy: one that cannot be read
// stops the move before anything is switched, the application untouched,
// and the next attempt removes the copy it left and moves the application.
TEST(AppTransferRememberedDigests, ASealThatCannotBeReadStopsTheMoveWithTheApplicationUntouched) {
    Fixture f;
    const std::string before = readFile(f.app + "/Contents/Resources/large.bin");
    bool locked = false;
    f.onCheckpoint = [&](Checkpoint point) {
        if (point != Checkpoint::copied || locked) return;
        locked = true;
        ASSERT_EQ(::chmod(f.local.c_str(), 0), 0);
    };
    EXPECT_THROW(f.transaction().start(f.out()), std::exception);
    ASSERT_EQ(::chmod(f.local.c_str(), 0755), 0);
    ASSERT_TRUE(locked) << "the copy never ended";
    EXPECT_TRUE(isDirectory(f.app)) << "the application was switched";
    EXPECT_EQ(readFile(f.app + "/Contents/Resources/large.bin"), before);
    auto records = f.store.inventory().records;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records.front().hasCandidateBaseline) << "the copy counts as verified";
    EXPECT_FALSE(stagedLargeResource(f.external).empty()) << "the copy was removed before the next attempt";
    f.onCheckpoint = nullptr;
    f.retryUntilDone("after the seal could be read again");
    f.expectMovedOut();
}

namespace {

constexpr size_t kStoredAt = (1 << 20) + 5;

// A program holding the application's large file mapped shared and writable
// wrote into it before the move began, long enough ago for its times to look
// settled; at `step` it stores once more into the same page, which moves no
// time of the file, and unmaps it. Wherever the move leaves things, the
// stored byte must be found: in the application still in its place when the
// move stops before its switch, in the old copy the move keeps (and names)
// when the store reached it after the switch.
void storeThroughAMappingAt(const std::string& externalFolder, bool out, Checkpoint step, bool afterSwitch) {
    Fixture f(externalFolder);
    if (!out) {
        ASSERT_TRUE(f.transaction().start(f.out()).isSwitchComplete);
        ASSERT_TRUE(f.store.inventory().records.empty());
    }
    // A program no look at the processes names (another user's): only the
    // content, and the system's lease before the old copy goes, tell of it.
    f.bundleHolders = [](const std::string&) { return std::vector<WriterProcess>{}; };
    const std::string source = (out ? f.app : f.moved) + "/Contents/Resources/large.bin";
    MappedWriter writer(source);
    ASSERT_TRUE(writer.valid()) << "could not map " << source;
    ASSERT_TRUE(writer.store(kStoredAt, 'A'));
    letFilesAge();
    bool stored = false;
    f.onCheckpoint = [&](Checkpoint point) {
        if (point != step || stored) return;
        ASSERT_TRUE(writer.store(kStoredAt, 'B'));
        ASSERT_TRUE(writer.unmap());
        stored = true;
    };
    std::optional<AppTransferResult> result;
    try {
        result = f.transaction().start(out ? f.out() : f.back());
    } catch (const std::exception&) {
    }
    ASSERT_TRUE(stored) << "the step was never reached";
    if (!afterSwitch) {
        EXPECT_FALSE(result && result->isSwitchComplete) << "the move went on past the store";
        EXPECT_EQ(readFile(source).at(kStoredAt), 'B') << "the stored byte is not in the application";
        return;
    }
    ASSERT_TRUE(result && result->isSwitchComplete) << "the move failed before it could keep the old copy";
    EXPECT_FALSE(result->warnings.empty()) << "the old copy holding the store was removed";
    // Moving out, the old copy is kept whole beside the portal, where the
    // person sees it; moving back, the drive's copy stays where it was.
    const std::string kept =
        out ? f.local + "/Sample (" + localized("修改过的旧副本") + ").app/Contents/Resources/large.bin" : source;
    ASSERT_TRUE(std::filesystem::exists(kept)) << "no old copy was kept";
    EXPECT_EQ(readFile(kept).at(kStoredAt), 'B') << "the kept old copy lacks the stored byte";
}

void storeThroughAMappingAtEveryStep(const std::string& folder) {
    const struct {
        Checkpoint step;
        bool back;  // reached on the way back too
        bool afterSwitch;
    } steps[] = {
        {Checkpoint::sourceRecorded, true, false},       {Checkpoint::copied, true, false},
        {Checkpoint::sourceSealChecked, true, false},    {Checkpoint::verified, true, false},
        {Checkpoint::beforeSwitch, true, false},         {Checkpoint::destinationPublished, false, false},
        {Checkpoint::portalPrepared, false, false},      {Checkpoint::entrySwitched, true, true},
        {Checkpoint::committed, true, true},             {Checkpoint::beforeCleanup, true, true},
    };
    int trial = 0;
    for (bool out : {true, false}) {
        for (const auto& s : steps) {
            if (!out && !s.back) continue;
            SCOPED_TRACE(std::string(out ? "out, " : "back, ") + AppTransferHooks::rawValue(s.step));
            const std::string external = folder + "/" + std::to_string(::getpid()) + "-" + std::to_string(++trial);
            storeThroughAMappingAt(external, out, s.step, s.afterSwitch);
            shell("rm -rf '" + external + "'");
        }
    }
}

}  // namespace

// A store through a shared writable mapping after the copy, in either
// direction, to and from an ext4 and a btrfs disk: the move stops, or keeps
// the old copy, with the stored byte in it.
TEST(AppTransferRememberedDigests, AStoreThroughASharedMappingAfterTheCopyIsNeverLostOnExt4) {
    auto folder = attachDisk("Mapped Ext4", "ext4");
    if (!folder) GTEST_SKIP() << "external disks need a sandbox world";
    storeThroughAMappingAtEveryStep(*folder);
}

TEST(AppTransferRememberedDigests, AStoreThroughASharedMappingAfterTheCopyIsNeverLostOnBtrfs) {
    auto folder = attachDisk("Mapped Btrfs", "btrfs");
    if (!folder) GTEST_SKIP() << "external disks need a sandbox world";
    storeThroughAMappingAtEveryStep(*folder);
}
