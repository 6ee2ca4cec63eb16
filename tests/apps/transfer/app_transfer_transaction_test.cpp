// One application moved out and back as a journaled transaction: the copy
// equals its baseline, the portal takes the old place, every hidden stage and
// the record are gone after the commit; an interruption at any checkpoint is
// finished by the next attempt without losing or removing anything it did
// not create; a changed source, a running application and a damaged record
// stop the move before anything is switched.
#include "apps/transfer/AppMigrationStartBlockError.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "tests/apps/transfer/TransferFixture.hpp"
#include "tests/support/WorldDisks.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace moorwick;
using Checkpoint = AppTransferHooks::Checkpoint;
using moorwick::test::readFile;
using moorwick::test::shell;
using moorwick::test::TempDir;
using moorwick::test::writeFile;

using namespace moorwick::test;


TEST(AppTransferTransaction, MovesOutAndBack) {
    Fixture f;
    auto result = f.transaction().start(f.out());
    EXPECT_TRUE(result.isSwitchComplete);
    EXPECT_TRUE(result.pendingTasks.empty()) << result.pendingMessage().value_or("");
    EXPECT_EQ(result.destinationPath, f.moved);
    f.expectMovedOut();

    auto back = f.transaction().start(f.back());
    EXPECT_TRUE(back.isSwitchComplete);
    EXPECT_TRUE(back.pendingTasks.empty()) << back.pendingMessage().value_or("");
    EXPECT_FALSE(back.externalSourceRemains);
    EXPECT_TRUE(isDirectory(f.app)) << "the application is back in its place";
    EXPECT_EQ(readFile(f.app + "/Contents/MacOS/Sample"), "#!/bin/sh\nexit 0\n");
    EXPECT_FALSE(AppTransferStore::exists(f.moved)) << "the external copy is removed";
    EXPECT_TRUE(f.store.inventory().records.empty());
    EXPECT_TRUE(hiddenItems(f.local).empty());
    EXPECT_TRUE(hiddenItems(f.external).empty());
}

// The copy's baseline, which every later check holds it to, is the scan
// that proved it equal to its source: exactly what capturing it again finds.
TEST(AppTransferTransaction, TheCopysBaselineIsWhatCapturingItAgainFinds) {
    Fixture f;
    for (bool out : {true, false}) {
        SCOPED_TRACE(out ? "out" : "back");
        int compared = 0;
        f.onCheckpoint = [&](Checkpoint point) {
            if (point != Checkpoint::verified) return;
            auto records = f.store.inventory().records;
            ASSERT_EQ(records.size(), 1u);
            const AppTransferRecord& record = records.front();
            const std::string candidate =
                record.stagePath + "/" + record.destinationPath.substr(record.destinationPath.rfind('/') + 1);
            const AppTransferBaseline recorded = f.store.readBaseline(record.operationID, "candidate");
            ASSERT_TRUE(recorded.tree);
            EXPECT_GT(recorded.tree->entries.size(), 5u);
            EXPECT_TRUE(recorded == f.transaction().captureBaseline(candidate, false));
            ++compared;
        };
        EXPECT_TRUE(f.transaction().start(out ? f.out() : f.back()).isSwitchComplete);
        EXPECT_EQ(compared, 1);
    }
}

TEST(AppTransferTransaction, EveryInterruptionIsFinishedByTheNextAttempt) {
    const std::pair<Checkpoint, int> points[] = {
        {Checkpoint::intentSaved, 1},  {Checkpoint::stageCreated, 1},         {Checkpoint::candidateCreated, 1},
        {Checkpoint::copied, 1},       {Checkpoint::verified, 1},             {Checkpoint::beforeSwitch, 1},
        {Checkpoint::destinationPublished, 1}, {Checkpoint::stageCreated, 2}, {Checkpoint::portalPrepared, 1},
        {Checkpoint::entrySwitched, 1}, {Checkpoint::committed, 1},           {Checkpoint::beforeCleanup, 1},
        {Checkpoint::afterCleanup, 1},
    };
    for (const auto& [point, occurrence] : points) {
        const std::string name = std::string(AppTransferHooks::rawValue(point)) + "#" + std::to_string(occurrence);
        Fixture f;
        f.stopAt = point;
        f.stopAtOccurrence = occurrence;
        bool switched = false;
        try {
            switched = f.transaction().start(f.out()).isSwitchComplete;
        } catch (const Interrupted&) {
        }
        const bool afterSwitch = point >= Checkpoint::entrySwitched;
        EXPECT_EQ(switched, afterSwitch) << name;
        f.expectOriginalOrPortal(name);
        f.stopAt.reset();
        f.retryUntilDone(name);
        f.expectMovedOut();
    }
}

TEST(AppTransferTransaction, UnbookedStageWithForeignContentIsKept) {
    Fixture f;
    f.stopAt = Checkpoint::stageCreated;
    EXPECT_THROW(f.transaction().start(f.out()), Interrupted);
    auto record = f.store.inventory().records.front();
    writeFile(record.stagePath + "/someone-elses", "kept");
    f.stopAt.reset();
    EXPECT_THROW(f.transaction().start(f.out()), AppTransferError);
    EXPECT_EQ(readFile(record.stagePath + "/someone-elses"), "kept");
    EXPECT_TRUE(isDirectory(f.app));
}

// A same-size change to the application once its copy is made: the move
// ends, its stale copies go (the stage, the published destination, the staged
// portal), the changed original stays, and the next move copies it.
TEST(AppTransferTransaction, SourceChangedAfterTheCopyEndsTheMoveCleanly) {
    const std::string strings = "/Contents/Resources/en.lproj/Localizable.strings";
    const std::pair<Checkpoint, AppTransferRecord::Direction> cases[] = {
        {Checkpoint::copied, AppTransferRecord::Direction::migrate},
        {Checkpoint::verified, AppTransferRecord::Direction::migrate},
        {Checkpoint::beforeSwitch, AppTransferRecord::Direction::migrate},
        {Checkpoint::destinationPublished, AppTransferRecord::Direction::migrate},
        {Checkpoint::portalPrepared, AppTransferRecord::Direction::migrate},
        {Checkpoint::verified, AppTransferRecord::Direction::restore},
        {Checkpoint::beforeSwitch, AppTransferRecord::Direction::restore},
    };
    // The bytes of a file, or only its mode.
    const struct {
        const char* what;
        std::function<void(const std::string& file)> change;
        std::function<bool(const std::string& file)> shows;
    } changes[] = {
        {"content", [](const std::string& file) { writeFile(file, "\"a\" = \"c\";\n"); },
         [](const std::string& file) { return readFile(file) == "\"a\" = \"c\";\n"; }},
        {"mode", [](const std::string& file) { ASSERT_EQ(::chmod(file.c_str(), 0600), 0); },
         [](const std::string& file) {
             struct stat st {};
             return ::lstat(file.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600;
         }},
    };
    for (const auto& [point, direction] : cases) {
        for (const auto& change : changes) {
            const bool back = direction == AppTransferRecord::Direction::restore;
            const std::string name =
                std::string(AppTransferHooks::rawValue(point)) + (back ? " back, " : " out, ") + change.what;
            Fixture f;
            if (back) f.transaction().start(f.out());
            const std::string source = back ? f.moved : f.app;
            bool changed = false;
            f.onCheckpoint = [&](Checkpoint reached) {
                if (reached != point || changed) return;
                changed = true;
                change.change(source + strings);
            };
            try {
                f.transaction().start(back ? f.back() : f.out());
                ADD_FAILURE() << name << ": a changed application was moved";
            } catch (const AppTransferError& e) {
                EXPECT_NE(e.userText().find("Localizable.strings"), std::string::npos) << name << ": " << e.userText();
                EXPECT_NE(e.userText().find(localized("为本次移动制作的副本已清除，可以重新移动以复制当前的应用。")),
                          std::string::npos)
                    << name << ": " << e.userText();
            }
            ASSERT_TRUE(changed) << name;
            EXPECT_TRUE(change.shows(source + strings)) << name << ": the changed original stays";
            EXPECT_TRUE(f.store.inventory().records.empty()) << name << ": the record is retired";
            EXPECT_TRUE(hiddenItems(f.local).empty()) << name;
            EXPECT_TRUE(hiddenItems(f.external).empty()) << name;
            if (back) {
                EXPECT_EQ(linkTarget(f.app), f.moved) << name << ": the portal stays";
            } else {
                EXPECT_TRUE(isDirectory(f.app)) << name;
                EXPECT_FALSE(AppTransferStore::exists(f.moved)) << name << ": no stale copy at the destination";
            }

            f.onCheckpoint = nullptr;
            auto again = f.transaction().start(back ? f.back() : f.out());
            EXPECT_TRUE(again.isSwitchComplete) << name;
            EXPECT_TRUE(again.pendingTasks.empty()) << name << ": " << again.pendingMessage().value_or("");
            const std::string now = back ? f.app : f.moved;
            EXPECT_TRUE(change.shows(now + strings)) << name << ": the new move copies the current application";
            EXPECT_TRUE(hiddenItems(f.local).empty()) << name;
            EXPECT_TRUE(hiddenItems(f.external).empty()) << name;
        }
    }
}

// The application changed while its copy read it (a file grown, a file
// added, a mode), caught by the copy's own check of its source: the move ends
// as after a change once the copy is made, the change kept in place and no
// record or partial copy left for a later pass to take up, and the next move
// copies the application as it is now.
TEST(AppTransferTransaction, AnApplicationChangedWhileItIsCopiedEndsTheMoveCleanly) {
    const struct {
        const char* what;
        std::function<void(const std::string& app)> change;
        std::function<bool(const std::string& app)> shows;
    } changes[] = {
        {"a file appended to",
         [](const std::string& app) {
             std::ofstream(app + "/Contents/Resources/large.bin", std::ios::binary | std::ios::app) << "grown";
         },
         [](const std::string& app) { return readFile(app + "/Contents/Resources/large.bin").size() == (size_t{3} << 20) + 5; }},
        {"a file added", [](const std::string& app) { writeFile(app + "/Contents/Resources/added.txt", "added\n"); },
         [](const std::string& app) { return readFile(app + "/Contents/Resources/added.txt") == "added\n"; }},
        {"a mode",
         [](const std::string& app) {
             ASSERT_EQ(::chmod((app + "/Contents/Resources/en.lproj/Localizable.strings").c_str(), 0600), 0);
         },
         [](const std::string& app) {
             struct stat st {};
             return ::lstat((app + "/Contents/Resources/en.lproj/Localizable.strings").c_str(), &st) == 0 &&
                    (st.st_mode & 07777) == 0600;
         }},
    };
    for (bool back : {false, true}) {
        for (const auto& change : changes) {
            const std::string name = std::string(back ? "back, " : "out, ") + change.what;
            SCOPED_TRACE(name);
            Fixture f;
            if (back) ASSERT_TRUE(f.transaction().start(f.out()).isSwitchComplete);
            const std::string source = back ? f.moved : f.app;
            bool changed = false;
            // Every file has been read once the source's baseline is recorded;
            // the copy checks its source after that.
            f.onCheckpoint = [&](Checkpoint reached) {
                if (reached != Checkpoint::sourceRecorded || changed) return;
                changed = true;
                change.change(source);
            };
            try {
                f.transaction().start(back ? f.back() : f.out());
                ADD_FAILURE() << "a changed application was moved";
            } catch (const AppTransferError& e) {
                EXPECT_NE(e.userText().find(localized("为本次移动制作的副本已清除，可以重新移动以复制当前的应用。")),
                          std::string::npos)
                    << e.userText();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "refused without ending the move: " << e.what();
            }
            ASSERT_TRUE(changed) << "the copy never recorded its source";
            EXPECT_TRUE(change.shows(source)) << "the changed original stays";
            const auto left = f.store.inventory().records;
            EXPECT_TRUE(left.empty()) << "a record is left for a later pass: "
                                      << (left.empty() ? "" : left.front().recoverableReason.value_or(""));
            EXPECT_EQ(hiddenItems(f.local), std::vector<std::string>{});
            EXPECT_EQ(hiddenItems(f.external), std::vector<std::string>{});
            if (back) {
                EXPECT_EQ(linkTarget(f.app), f.moved) << "the portal stays";
            } else {
                EXPECT_TRUE(isDirectory(f.app));
                EXPECT_FALSE(AppTransferStore::exists(f.moved)) << "a copy is left at the destination";
            }

            f.onCheckpoint = nullptr;
            auto again = f.transaction().start(back ? f.back() : f.out());
            EXPECT_TRUE(again.isSwitchComplete);
            EXPECT_TRUE(again.pendingTasks.empty()) << again.pendingMessage().value_or("");
            EXPECT_TRUE(change.shows(back ? f.app : f.moved)) << "the new move copies the current application";
            EXPECT_EQ(hiddenItems(f.local), std::vector<std::string>{});
            EXPECT_EQ(hiddenItems(f.external), std::vector<std::string>{});
        }
    }
}

// The copy changed before its tree checks: each change is caught by the
// tree check itself (a file's mode too, which the seal check that follows it
// would catch as well), failing the move in the phase it is in, with the
// copy kept on record. A plain Finder file, which a tree check passes over,
// is caught by the seal, also where the tree check alone proves the seal
// still holds.
TEST(AppTransferTransaction, ACopyChangedBeforeItsChecksIsCaughtByTheCheckThatLooksAtIt) {
    const char* sealRefusal = "目标应用未通过原有签名校验，原件已保留。";
    struct Case {
        Checkpoint point;
        const char* what;
        std::function<void(const std::string& copy)> change;
        bool bySeal;
        AppTransferRecord::Phase phase;
    };
    const std::string executable = "/Contents/MacOS/Sample";
    const std::string strings = "/Contents/Resources/en.lproj/Localizable.strings";
    auto mode = [executable](const std::string& copy) { ::chmod((copy + executable).c_str(), 0775); };
    auto content = [strings](const std::string& copy) { writeFile(copy + strings, "\"a\" = \"c\";\n"); };
    auto added = [](const std::string& copy) { writeFile(copy + "/Contents/Resources/extra", "x"); };
    auto finder = [](const std::string& copy) { writeFile(copy + "/Contents/Resources/.DS_Store", "x"); };
    auto linked = [strings](const std::string& copy) {
        ::unlink((copy + strings).c_str());
        ::symlink("../Base.lproj", (copy + strings).c_str());
    };
    using Phase = AppTransferRecord::Phase;
    const Case cases[] = {
        {Checkpoint::copied, "mode", mode, false, Phase::copying},
        {Checkpoint::copied, "content", content, false, Phase::copying},
        {Checkpoint::copied, "added file", added, false, Phase::copying},
        {Checkpoint::copied, "file swapped for a link", linked, false, Phase::copying},
        {Checkpoint::copied, "Finder file", finder, true, Phase::copying},
        {Checkpoint::verified, "mode", mode, false, Phase::verified},
        {Checkpoint::verified, "content", content, false, Phase::verified},
        {Checkpoint::verified, "added file", added, false, Phase::verified},
        {Checkpoint::verified, "Finder file", finder, true, Phase::verified},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(AppTransferHooks::rawValue(c.point)) + " / " + c.what;
        Fixture f;
        std::string copy;
        f.onCheckpoint = [&](Checkpoint reached) {
            if (reached != c.point || !copy.empty()) return;
            const std::string large = stagedLargeResource(f.external);
            ASSERT_FALSE(large.empty()) << name;
            copy = large.substr(0, large.size() - std::string("/Contents/Resources/large.bin").size());
            c.change(copy);
        };
        std::string refusal;
        try {
            f.transaction().start(f.out());
            ADD_FAILURE() << name << ": a changed copy was switched";
        } catch (const AppTransferError& e) {
            refusal = e.texts().empty() ? "" : e.texts().front();
        } catch (const std::exception&) {
            refusal = "other";
        }
        ASSERT_FALSE(copy.empty()) << name << ": the step was never reached";
        EXPECT_EQ(refusal == sealRefusal, c.bySeal) << name << ": " << refusal;
        EXPECT_TRUE(isDirectory(f.app)) << name << ": the application was switched";
        const auto records = f.store.inventory().records;
        ASSERT_EQ(records.size(), 1u) << name;
        EXPECT_EQ(records.front().phase, c.phase) << name;
    }
}

TEST(AppTransferTransaction, RunningApplicationBlocksTheMove) {
    Fixture f;
    f.running = {{f.app + "/Contents/MacOS/../..", std::string("com.example.Sample")}};
    try {
        f.transaction().start(f.out());
        ADD_FAILURE() << "a running application was moved";
    } catch (const AppMigrationStartBlockError& e) {
        EXPECT_EQ(e.block().source, f.app);
        EXPECT_EQ(e.block().identifiers, std::vector<std::string>{"com.example.Sample"});
    }
    EXPECT_TRUE(f.store.inventory().records.empty()) << "nothing is recorded before the check";
    f.running.clear();
    EXPECT_TRUE(f.transaction().start(f.out()).isSwitchComplete) << "once it quits the move goes ahead";
}

TEST(AppTransferTransaction, DamagedRecordBlocksOnlyOverlappingMoves) {
    Fixture f;
    shell("mkdir -p '" + f.store.directoryPath() + "'");
    plist::Value damaged{plist::Dictionary{{"appName", "Old"}, {"sourcePath", f.app}}};
    std::string file = f.store.directoryPath() + "/D0000000-0000-4000-8000-000000000001.plist";
    writeFile(file, damaged.serialize(plist::Format::binary));
    try {
        f.transaction().start(f.out());
        ADD_FAILURE() << "a damaged record did not block its path";
    } catch (const AppTransferError& e) {
        EXPECT_EQ(e.path(), file);
    }
    EXPECT_TRUE(isDirectory(f.app));
    EXPECT_EQ(f.store.inventory().issues.size(), 1u) << "the damaged record is kept";

    // Another application elsewhere still moves.
    std::string other = f.dir / "Other";
    shell("mkdir -p '" + other + "' && cp -a '" + f.app + "' '" + other + "/Other.app'");
    AppTransferRequest request = f.out();
    request.app.path = other + "/Other.app";
    request.destination = f.external + "/Other.app";
    EXPECT_TRUE(f.transaction().start(request).isSwitchComplete);
}

TEST(AppTransferTransaction, OlderPortalIsRetiredAndItsDockTilesFollow) {
    Fixture f;
    std::string legacy = f.local + "/Sample Old.app";
    ASSERT_EQ(::symlink(f.moved.c_str(), legacy.c_str()), 0);
    std::vector<std::pair<std::string, std::string>> docked;
    AppTransferTransaction::Configuration c = linkPortalConfiguration(f.store);
    c.updateDock = [&](const std::string& from, const std::string& to) { docked.emplace_back(from, to); };
    AppTransferRequest request = f.out();
    request.legacyPortals = {{legacy, f.moved}};
    auto result = AppTransferTransaction(std::move(c)).start(request);
    EXPECT_TRUE(result.pendingTasks.empty()) << result.pendingMessage().value_or("");
    EXPECT_EQ(result.retiredLocalPortalPaths, std::vector<std::string>{legacy});
    EXPECT_FALSE(AppTransferStore::exists(legacy)) << "the older portal is removed";
    ASSERT_EQ(docked.size(), 2u);
    EXPECT_EQ(docked[0], std::make_pair(f.app, f.moved)) << "the application's own tiles";
    EXPECT_EQ(docked[1].first, legacy) << "then those of the older portal";
    f.expectMovedOut();
}

TEST(AppTransferTransaction, OlderPortalThatChangedIsKeptAndReported) {
    Fixture f;
    std::string legacy = f.local + "/Sample Old.app";
    ASSERT_EQ(::symlink(f.moved.c_str(), legacy.c_str()), 0);
    f.onCheckpoint = [&](Checkpoint point) {
        if (point != Checkpoint::committed) return;
        ::unlink(legacy.c_str());
        ::symlink("/elsewhere", legacy.c_str());
    };
    AppTransferRequest request = f.out();
    request.legacyPortals = {{legacy, f.moved}};
    auto result = f.transaction().start(request);
    EXPECT_TRUE(result.isSwitchComplete);
    ASSERT_EQ(result.pendingTasks.size(), 1u);
    EXPECT_EQ(result.pendingTasks[0].kind, AppTransferPendingTask::Kind::portal);
    EXPECT_EQ(linkTarget(legacy), "/elsewhere") << "what is not provably the old portal is kept";
}

// A stage that held something the move did not make stays and is reported;
// once that is gone the next attempt removes the stage, the report ends and
// the record with it.
TEST(AppTransferTransaction, StageKeptForForeignContentIsRemovedOnceEmpty) {
    Fixture f;
    std::string foreign;
    f.onCheckpoint = [&](Checkpoint point) {
        if (point != Checkpoint::afterCleanup || !foreign.empty()) return;
        foreign = f.store.inventory().records.front().stagePath + "/someone-elses";
        writeFile(foreign, "kept");
    };
    auto first = f.transaction().start(f.out());
    EXPECT_TRUE(first.isSwitchComplete);
    ASSERT_FALSE(foreign.empty());
    EXPECT_EQ(readFile(foreign), "kept") << "what the move did not make is never removed";
    ASSERT_EQ(f.store.inventory().records.size(), 1u) << "the kept stage holds the record open";
    const std::string stage = f.store.inventory().records.front().stagePath;
    EXPECT_EQ(f.store.inventory().records.front().unclaimedPaths, std::vector<std::string>{stage});

    ASSERT_EQ(::unlink(foreign.c_str()), 0);
    f.onCheckpoint = nullptr;
    auto again = f.transaction().resume(f.store.inventory().records.front().operationID);
    EXPECT_TRUE(again.isSwitchComplete);
    EXPECT_TRUE(again.pendingTasks.empty()) << again.pendingMessage().value_or("");
    EXPECT_FALSE(AppTransferStore::exists(stage));
    f.expectMovedOut();
}

namespace {

// Every path below `root` with its size, in one text, for comparing a tree
// before and after.
std::string treeListing(const std::string& root) {
    const std::string listing = root + ".listing";
    shell("cd '" + root + "' && find . -printf '%p %s\\n' | sort > '" + listing + "'");
    std::string text = readFile(listing);
    ::unlink(listing.c_str());
    return text;
}

}  // namespace

// The old copy is compared with its recording once, by its removal, after
// its deletion is booked and right before its first file goes. A change found
// there keeps it whole and unbooks the deletion, so that what someone then
// takes away from it is a change too, not what an interrupted removal left.
// An old copy changed after the switch (as through a descriptor or a mapping
// kept open), once its removal is booked: nothing of it goes, it is compared
// in full once more, and then kept whole where the person sees it (beside the
// portal after a move out, at its own place on the drive after a move back);
// the move settles with a warning that names that place, and no hidden stage
// or record stays for every later pass to fail on.
TEST(AppTransferTransaction, AnOldCopyChangedAfterTheSwitchIsKeptWhereThePersonSeesItAndTheMoveSettles) {
    for (bool out : {true, false}) {
        SCOPED_TRACE(out ? "out" : "back");
        Fixture f;
        if (!out) ASSERT_TRUE(f.transaction().start(f.out()).isSwitchComplete);
        std::string oldCopy, before;
        int compared = 0;
        f.onCheckpoint = [&](Checkpoint point) {
            if (point != Checkpoint::beforeCleanup) return;
            ++compared;
            if (!oldCopy.empty()) return;
            const auto records = f.store.inventory().records;
            ASSERT_EQ(records.size(), 1u);
            for (const auto& item : records.front().cleanupItems)
                if (item.role == AppTransferCleanupItem::Role::source) oldCopy = item.path;
            ASSERT_FALSE(oldCopy.empty());
            EXPECT_TRUE(records.front().cleanupItems.front().deletionStarted) << "booked before it is compared";
            writeFile(oldCopy + "/Contents/Resources/en.lproj/Localizable.strings", "\"a\" = \"changed\";\n");
            before = treeListing(oldCopy);
        };
        AppTransferResult result = f.transaction().start(out ? f.out() : f.back());
        ASSERT_FALSE(oldCopy.empty()) << "the removal was never reached";
        EXPECT_GE(compared, 2) << "compared once more before it is kept";
        EXPECT_TRUE(result.isSwitchComplete);
        EXPECT_TRUE(result.pendingTasks.empty()) << result.pendingMessage().value_or("");
        EXPECT_TRUE(f.store.inventory().records.empty()) << "the move settles";
        const std::string kept = out ? f.local + "/Sample (" + localized("修改过的旧副本") + ").app" : f.moved;
        EXPECT_EQ(treeListing(kept), before) << "the changed old copy is kept whole";
        EXPECT_EQ(readFile(kept + "/Contents/Resources/en.lproj/Localizable.strings"), "\"a\" = \"changed\";\n");
        ASSERT_EQ(result.warnings.size(), 1u);
        EXPECT_NE(result.warnings.front().find(kept), std::string::npos) << result.warnings.front();
        EXPECT_EQ(hiddenItems(f.local), std::vector<std::string>{});
        EXPECT_EQ(hiddenItems(f.external), std::vector<std::string>{});
        const std::string active = out ? f.moved : f.app;
        EXPECT_EQ(readFile(active + "/Contents/Resources/en.lproj/Localizable.strings"), "\"a\" = \"b\";\n")
            << "the active copy is the one moved";
        if (out) EXPECT_EQ(linkTarget(f.app), f.moved) << "the portal stands";
    }
}

// A person's cancel, wherever it comes before the switch (a copy cut short,
// a proven copy, a copy published at the destination, a declined password
// at the swap): the attempt is undone at once, with the cancel still bound,
// nothing of it is left for a later pass to resume, and the next move of the
// application starts afresh.
TEST(AppTransferTransaction, ACancelledAttemptIsUndoneAndTheNextStartsAfresh) {
    struct Case {
        const char* name;
        Checkpoint point;
        AppTransferRecord::Direction direction;
        bool passwordDeclined;
    };
    const Case cases[] = {
        {"copy begun", Checkpoint::candidateCreated, AppTransferRecord::Direction::migrate, false},
        {"copy read, not proven", Checkpoint::sourceRecorded, AppTransferRecord::Direction::migrate, false},
        {"copy proven", Checkpoint::verified, AppTransferRecord::Direction::migrate, false},
        {"copy published", Checkpoint::destinationPublished, AppTransferRecord::Direction::migrate, false},
        {"portal staged", Checkpoint::portalPrepared, AppTransferRecord::Direction::migrate, false},
        {"password declined", Checkpoint::portalPrepared, AppTransferRecord::Direction::migrate, true},
        {"back: copy begun", Checkpoint::candidateCreated, AppTransferRecord::Direction::restore, false},
        {"back: copy proven", Checkpoint::beforeSwitch, AppTransferRecord::Direction::restore, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool back = c.direction == AppTransferRecord::Direction::restore;
        Fixture f;
        if (back) ASSERT_TRUE(f.transaction().start(f.out()).isSwitchComplete);
        auto cancellation = TaskCancellation::make();
        TaskBinding<std::shared_ptr<TaskCancellation>> bound(&TaskContext::cancellation, cancellation);
        AppTransferTransaction::Configuration config = linkPortalConfiguration(f.store);
        config.hooks = AppTransferHooks::defaults();
        config.hooks.checkpoint = [&](Checkpoint reached, const AppTransferRecord&) {
            if (reached != c.point || cancellation->isCancelled() || c.passwordDeclined) return;
            cancellation->cancel();
            throw CancellationError();
        };
        if (c.passwordDeclined) {
            config.hooks.exchange = [](const std::string& a, const std::string&) { throw posixError(EACCES, a); };
            config.hooks.administratorOperation = [&](const PrivilegedAppTransfer::Request&) {
                cancellation->cancel();
                throw CancellationError();
            };
        }
        EXPECT_THROW(AppTransferTransaction(config).start(back ? f.back() : f.out()), CancellationError);
        ASSERT_TRUE(cancellation->isCancelled()) << "the cancel was never reached";
        EXPECT_TRUE(f.store.inventory().records.empty()) << "a record is left for a later pass to resume";
        EXPECT_EQ(hiddenItems(f.local), std::vector<std::string>{}) << "left beside the local place";
        EXPECT_EQ(hiddenItems(f.external), std::vector<std::string>{}) << "left on the drive";
        if (back) {
            EXPECT_EQ(linkTarget(f.app), f.moved) << "the portal stays";
            EXPECT_EQ(readFile(f.moved + "/Contents/MacOS/Sample"), "#!/bin/sh\nexit 0\n");
        } else {
            EXPECT_EQ(readFile(f.app + "/Contents/MacOS/Sample"), "#!/bin/sh\nexit 0\n") << "the original stays";
            EXPECT_FALSE(AppTransferStore::exists(f.moved)) << "a copy is left at the destination";
        }

        TaskBinding<std::shared_ptr<TaskCancellation>> fresh(&TaskContext::cancellation, nullptr);
        auto again = f.transaction().start(back ? f.back() : f.out());
        EXPECT_TRUE(again.isSwitchComplete);
        EXPECT_TRUE(again.pendingTasks.empty()) << again.pendingMessage().value_or("");
        if (!back) f.expectMovedOut();
    }
}

// A cancel that comes once the entry is switched (as the task center sends
// it: seen at the next checkpoint) has nothing left to undo: the move settles
// there, its old copy and its stages removed and its record gone, so that no
// hidden copy waits for a later pass.
TEST(AppTransferTransaction, ACancelAfterTheSwitchLetsTheMoveSettle) {
    for (bool back : {false, true}) {
        for (Checkpoint point : {Checkpoint::entrySwitched, Checkpoint::committed, Checkpoint::beforeCleanup}) {
            SCOPED_TRACE(std::string(back ? "back at " : "out at ") + AppTransferHooks::rawValue(point));
            Fixture f;
            if (back) ASSERT_TRUE(f.transaction().start(f.out()).isSwitchComplete);
            auto cancellation = TaskCancellation::make();
            TaskBinding<std::shared_ptr<TaskCancellation>> bound(&TaskContext::cancellation, cancellation);
            f.onCheckpoint = [&](Checkpoint reached) {
                if (reached == point) cancellation->cancel();
            };
            const AppTransferResult result = f.transaction().start(back ? f.back() : f.out());
            ASSERT_TRUE(cancellation->isCancelled()) << "the cancel was never sent";
            EXPECT_TRUE(result.isSwitchComplete);
            EXPECT_TRUE(result.pendingTasks.empty()) << result.pendingMessage().value_or("");
            if (back) {
                EXPECT_TRUE(isDirectory(f.app)) << "the application is back in its place";
                EXPECT_FALSE(AppTransferStore::exists(f.moved)) << "the external copy is left";
                const auto left = f.store.inventory().records;
                EXPECT_TRUE(left.empty()) << "a record is left for a later pass: "
                                          << (left.empty() ? "" : left.front().recoverableReason.value_or(""));
                EXPECT_EQ(hiddenItems(f.local), std::vector<std::string>{});
                EXPECT_EQ(hiddenItems(f.external), std::vector<std::string>{});
            } else {
                f.expectMovedOut();
            }
        }
    }
}

// A drive whose file system cannot hold what the application holds (an exFAT
// disk makes no symbolic link): the move ends at once, saying why, with its
// partial copy and stages gone and no record left for every later pass to
// fail on; the application stays where it was. An application such a drive
// can hold goes out there and comes back, every stage and record settled.
TEST(AppTransferTransaction, ADriveThatCannotHoldTheBundleEndsTheMoveWithNothingLeft) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    worldHost({"disk", "attach", "Transfer exFAT", "--size", "64M", "--format", "exfat"});
    const std::string folder = "/Volumes/Transfer exFAT/Applications";
    shell("mkdir -p '" + folder + "'");
    {
        Fixture f(folder);
        try {
            f.transaction().start(f.out());
            ADD_FAILURE() << "a bundle with a link was moved to a drive without links";
        } catch (const AppTransferError& e) {
            EXPECT_NE(e.userText().find(localized(
                          "目标位置的文件系统无法保存此应用的全部内容（例如符号链接、文件名或文件大小），本次移动已结束，应用保留在原位置。")),
                      std::string::npos)
                << e.userText();
        }
        const auto left = f.store.inventory().records;
        EXPECT_TRUE(left.empty()) << "a record is left for every pass to fail on: "
                                  << (left.empty() ? "" : left.front().recoverableReason.value_or(""));
        EXPECT_EQ(hiddenItems(f.local), std::vector<std::string>{});
        EXPECT_EQ(hiddenItems(f.external), std::vector<std::string>{}) << "a stage or a partial copy is left on the drive";
        EXPECT_FALSE(AppTransferStore::exists(f.moved));
        EXPECT_TRUE(isDirectory(f.app + "/Contents/Resources/Base.lproj/")) << "the application stays whole";
    }
    {
        SCOPED_TRACE("a bundle without links, out and back");
        Fixture f(folder);
        // Its seal broken by the change: no seal to keep across the drive.
        ASSERT_EQ(::unlink((f.app + "/Contents/Resources/Base.lproj").c_str()), 0);
        const auto out = f.transaction().start(f.out());
        EXPECT_TRUE(out.isSwitchComplete);
        EXPECT_TRUE(out.pendingTasks.empty()) << out.pendingMessage().value_or("");
        const auto back = f.transaction().start(f.back());
        EXPECT_TRUE(back.isSwitchComplete);
        EXPECT_TRUE(back.pendingTasks.empty()) << back.pendingMessage().value_or("");
        EXPECT_TRUE(f.store.inventory().records.empty());
        EXPECT_EQ(hiddenItems(f.local), std::vector<std::string>{});
        EXPECT_EQ(hiddenItems(f.external), std::vector<std::string>{});
        EXPECT_FALSE(AppTransferStore::exists(f.moved)) << "the copy on the drive stays after the move back";
        EXPECT_EQ(readFile(f.app + "/Contents/MacOS/Sample"), "#!/bin/sh\nexit 0\n");
    }
    detachWorldDisk("Transfer exFAT");
}

// An application the copy refuses as it is (a socket in it, a hard link to a
// file outside it, a file or a folder it may not read) ends the move at
// once: its stage and partial copy go and its record with them, so that no
// later start moves it by itself once the cause is gone; the application
// stays whole where it was, and the next move the person asks for works.
TEST(AppTransferTransaction, AnApplicationTheCopyRefusesEndsTheMoveWithNothingForALaterStart) {
    const struct {
        const char* what;
        std::function<void(Fixture&)> make;
        std::function<void(Fixture&)> undo;
    } refusals[] = {
        {"a socket",
         [](Fixture& f) {
             // Bound by a relative name: the test folder's path may be longer than a socket's.
             const std::string folder = f.app + "/Contents/Resources";
             const int previous = ::open(".", O_RDONLY | O_DIRECTORY);
             ASSERT_EQ(::chdir(folder.c_str()), 0);
             const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strcpy(address.sun_path, "control.sock");
             EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(s);
             ASSERT_EQ(::fchdir(previous), 0);
             ::close(previous);
         },
         [](Fixture& f) { ::unlink((f.app + "/Contents/Resources/control.sock").c_str()); }},
        {"a hard link to a file outside it",
         [](Fixture& f) {
             ASSERT_EQ(::link((f.app + "/Contents/Resources/large.bin").c_str(), (f.dir / "outside.bin").c_str()), 0);
         },
         [](Fixture& f) { ::unlink((f.dir / "outside.bin").c_str()); }},
        {"a file it may not read",
         [](Fixture& f) { ASSERT_EQ(::chmod((f.app + "/Contents/Resources/large.bin").c_str(), 0), 0); },
         [](Fixture& f) { ::chmod((f.app + "/Contents/Resources/large.bin").c_str(), 0644); }},
        {"a folder it may not read",
         [](Fixture& f) { ASSERT_EQ(::chmod((f.app + "/Contents/Resources/en.lproj").c_str(), 0), 0); },
         [](Fixture& f) { ::chmod((f.app + "/Contents/Resources/en.lproj").c_str(), 0755); }},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        Fixture f;
        refusal.make(f);
        EXPECT_THROW(f.transaction().start(f.out()), Error) << "an application the copy refuses was moved";
        const auto left = f.store.inventory().records;
        EXPECT_TRUE(left.empty()) << "a record is left for a later start: "
                                  << (left.empty() ? "" : left.front().recoverableReason.value_or(""));
        EXPECT_EQ(hiddenItems(f.local), std::vector<std::string>{});
        EXPECT_EQ(hiddenItems(f.external), std::vector<std::string>{}) << "a stage or a partial copy is left";
        EXPECT_FALSE(AppTransferStore::exists(f.moved));
        EXPECT_TRUE(isDirectory(f.app)) << "the application stays where it was";

        refusal.undo(f);
        EXPECT_TRUE(f.store.inventory().records.empty()) << "a later start finds a move to take up";
        const auto again = f.transaction().start(f.out());
        EXPECT_TRUE(again.isSwitchComplete);
        EXPECT_EQ(linkTarget(f.app), f.moved);
    }
}

// The application starts, or a process that could write it appears, once
// the move has begun: the move refuses and ends at once, its stages and
// copy gone and its record with them, so that no later start moves the
// application without being asked; the next move the person asks for works.
TEST(AppTransferTransaction, AnApplicationThatStartsDuringTheMoveEndsItWithNothingForALaterStart) {
    const struct {
        const char* what;
        Checkpoint at;
        bool holder;  // a process holding a file, else the application itself
    } trials[] = {
        {"the application starts after the copy", Checkpoint::copied, false},
        {"the application starts before the switch", Checkpoint::beforeSwitch, false},
        {"a writer appears after the copy", Checkpoint::copied, true},
        {"a writer appears once the copy is published", Checkpoint::destinationPublished, true},
    };
    for (const auto& trial : trials) {
        SCOPED_TRACE(trial.what);
        Fixture f;
        bool started = false;
        f.bundleHolders = [&](const std::string& path) {
            if (!started || !trial.holder) return std::vector<WriterProcess>{};
            WriterProcess p;
            p.pid = 4242;
            p.paths = {path + "/Contents/Resources/large.bin"};
            return std::vector<WriterProcess>{p};
        };
        f.onCheckpoint = [&](Checkpoint point) {
            if (point != trial.at || started) return;
            started = true;
            if (!trial.holder) f.running = {{f.app, std::string("com.example.Sample")}};
        };
        EXPECT_THROW(f.transaction().start(f.out()), Error) << "the move went on";
        ASSERT_TRUE(started) << "the step was never reached";
        const auto left = f.store.inventory().records;
        EXPECT_TRUE(left.empty()) << "a record is left for a later start: "
                                  << (left.empty() ? "" : left.front().recoverableReason.value_or(""));
        EXPECT_EQ(hiddenItems(f.local), std::vector<std::string>{});
        EXPECT_EQ(hiddenItems(f.external), std::vector<std::string>{}) << "a stage or a copy is left";
        EXPECT_FALSE(AppTransferStore::exists(f.moved));
        EXPECT_TRUE(isDirectory(f.app)) << "the application stays where it was";

        f.running.clear();
        started = false;
        f.onCheckpoint = nullptr;
        const auto again = f.transaction().start(f.out());
        EXPECT_TRUE(again.isSwitchComplete);
        EXPECT_EQ(linkTarget(f.app), f.moved);
    }
}
