// A person's moves through the relocation service: an application out with
// a stub portal and back, a suite out with a folder mirror and back, an
// application without .app extension behind a link, and the refusals that
// must come before anything is copied.
#include "apps/relocation/AppMigrationStartBlockChecks.hpp"
#include "apps/transfer/AppMigrationStartBlockError.hpp"
#include "apps/transfer/AppTransferError.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/codesigning/StaticCode.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/portable/PathComponents.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/apps/relocation/PortalFixture.hpp"
#include "tests/support/WorldDisks.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Kind = AppMigrationService::LocalPortalKind;

namespace {

// The name is whatever follows the last slash, so "/x/Editor.app" gives "Editor.app". Without a
// slash, rfind returns npos, npos + 1 wraps to 0 and the whole string is the name. The folder flag
// has to set both isFolder and the container kind, since a suite is described by the two together.
AppItem item(const std::string& path, bool folder = false) {
    AppItem a;
    a.name = path.substr(path.rfind('/') + 1);
    a.path = path;
    a.status = "本地";
    a.isFolder = folder;
    if (folder) a.containerKind = AppContainerKind::appSuiteFolder;
    return a;
}

// Returns an empty text when the step succeeds, so comparing with "" tells refused from accepted.
// Only Error and its subclasses are caught; another exception passes through and fails the test
// that called it.
std::string errorText(const std::function<void()>& step) {
    try {
        step();
    } catch (const Error& e) {
        return localizedDescription(e);
    }
    return {};
}

// False covers two cases: the bundle cannot be opened as code at all, or it opens but its validity
// check fails. The optional is read only after create has reported ok, which is what makes the
// dereference valid.
bool signatureVerifies(const std::string& bundle) {
    std::optional<codesigning::StaticCode> code;
    if (codesigning::StaticCode::create(bundle, code) != codesigning::status::ok) return false;
    return code->checkValidity(25).status == codesigning::status::ok;
}

}  // namespace

TEST(RelocationFlows, AnApplicationMovesOutBehindAStubAndBack) {
    PortalFixture f;
    const std::string app = f.makeApp(f.local, "Editor.app", "com.example.editor", "3.0", "300");
    const std::string moved = f.external + "/Editor.app";
    std::vector<std::pair<std::string, std::string>> dock;
    auto options = f.options();
    // Recording the calls instead of touching a Dock lets the test compare them as a whole. The
    // vector is captured by reference, so it is declared before the service that may call this
    // function. The typed literal makes the lambda return int64_t rather than int.
    options.dockShortcutUpdater = [&](const std::string& from, const std::string& to) {
        dock.emplace_back(from, to);
        return int64_t{1};
    };
    AppMigrationService service(options);

    AppTransferResult out = service.moveAndLink(item(app), moved, {});
    ASSERT_TRUE(out.isSwitchComplete) << out.pendingMessage().value_or("");
    EXPECT_TRUE(out.pendingTasks.empty()) << out.pendingMessage().value_or("");
    EXPECT_EQ(AppMigrationService::localPortalKind(app, moved), Kind::stubPortal);
    EXPECT_EQ(readFile(app + "/Contents/Resources/real_app_path.txt"), moved);
    EXPECT_EQ(readPlist(app + "/Contents/Info.plist").string("MoorwickTargetBundleIdentifier"), "com.example.editor");
    EXPECT_TRUE(signatureVerifies(app)) << "the stub's signature verifies in its final place";
    // The icon's content carries the version given to makeApp, so "icns-of-3.0" shows that the
    // bundle outside is the one built above and not a stub.
    EXPECT_EQ(readFile(moved + "/Contents/Resources/AppIcon.icns"), "icns-of-3.0");
    // Comparing the whole list checks the direction, from the local path to the external one, and
    // also that the updater ran exactly once.
    EXPECT_EQ(dock, (std::vector<std::pair<std::string, std::string>>{{app, moved}}));
    EXPECT_TRUE(leftovers(f.local).empty());
    EXPECT_TRUE(leftovers(f.external).empty());

    AppItem external = item(moved);
    // The restore destination is derived from the external item and the local folder, and must
    // give the path the application had before it left.
    EXPECT_EQ(service.localDestinationForRestore(external, f.local, {}), app);
    auto back = service.moveBack(external, app);
    ASSERT_TRUE(back.transferResult.isSwitchComplete) << back.transferResult.pendingMessage().value_or("");
    EXPECT_FALSE(AppMigrationService::localPortalKind(app)) << "a real application again";
    // The identifier tells the real application from a portal: a stub would carry the same
    // identifier with a ".moorwick.stub" suffix.
    EXPECT_EQ(readPlist(app + "/Contents/Info.plist").string("CFBundleIdentifier"), "com.example.editor");
    EXPECT_FALSE(lexists(moved));
    EXPECT_TRUE(f.store.inventory().records.empty());
    EXPECT_TRUE(leftovers(f.local).empty());
}

// The move back replaces the portal and removes it: a file somebody put
// into it would go with it. It stops the move back before anything is
// copied, and once the file is elsewhere the move back goes on; what the
// Finder leaves in a folder it showed stops nothing.
TEST(RelocationFlows, AFilePutIntoAStubPortalStopsTheMoveBackAndIsKept) {
    PortalFixture f;
    const std::string app = f.makeApp(f.local, "Editor.app", "com.example.editor", "3.0", "300");
    const std::string moved = f.external + "/Editor.app";
    AppMigrationService service = f.service();
    ASSERT_TRUE(service.moveAndLink(item(app), moved, {}).isSwitchComplete);
    // This file stays in the portal through both refusals and the final move back. The last step
    // can therefore succeed only if a Finder file does not count as a foreign item.
    writeFile(app + "/Contents/Resources/.DS_Store", "finder");

    // One file lies at the top of the bundle, the other deep among the resources that the stub
    // itself brings. A check that looked only at the top level, or only for unknown folders, would
    // miss the second.
    for (const std::string put : {"notes.txt", "Contents/Resources/Draft.rtf"}) {
        SCOPED_TRACE(put);
        writeFile(app + "/" + put, "mine");
        std::string text;
        // The full description of the exception is needed here, because the text has to hold both
        // the reason and the item's relative path. If moveBack returned normally, the text would
        // stay empty and both searches below would fail.
        try {
            service.moveBack(item(moved), app);
        } catch (const std::exception&) {
            text = describeError(std::current_exception());
        }
        EXPECT_NE(text.find(localized("本地入口中有不属于入口的项目，请先将其移到其他位置，再将应用移回本机。")),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(put), std::string::npos) << "the message names the item: " << text;
        EXPECT_TRUE(f.store.inventory().records.empty()) << "no transfer was started";
        EXPECT_TRUE(leftovers(f.local).empty());
        EXPECT_EQ(readFile(app + "/" + put), "mine");
        // The foreign file does not change what the portal is recognised as, so the refusal comes
        // from the extra item and not from the stub no longer counting as a portal.
        EXPECT_EQ(AppMigrationService::localPortalKind(app, moved), Kind::stubPortal);
        ::unlink((app + "/" + put).c_str());
    }

    // The loop removed each file after its round, so the same call that was refused twice now
    // finds only the portal's own content and the Finder's file.
    auto back = service.moveBack(item(moved), app);
    ASSERT_TRUE(back.transferResult.isSwitchComplete) << back.transferResult.pendingMessage().value_or("");
    EXPECT_FALSE(AppMigrationService::localPortalKind(app)) << "a real application again";
    EXPECT_FALSE(lexists(moved));
}

TEST(RelocationFlows, ASuiteMovesOutBehindAMirrorAndItsMirrorBecomesARealFolderAgain) {
    PortalFixture f;
    const std::string suite = f.local + "/Orbit Suite";
    f.makeApp(suite, "Orbit Writer.app", "com.example.writer");
    f.makeApp(suite, "Orbit Sheets.app", "com.example.sheets");
    makeDirectories(suite + "/Templates");
    writeFile(suite + "/Templates/letter.txt", "Dear");
    const std::string moved = f.external + "/Orbit Suite";
    AppMigrationService service = f.service();

    AppTransferResult out = service.moveAndLink(item(suite, true), moved, {});
    ASSERT_TRUE(out.isSwitchComplete) << out.pendingMessage().value_or("");
    // The mirror is a real local folder whose entries are portals of their own: each application
    // gets a stub, while a plain folder such as Templates becomes a link to its external
    // counterpart.
    EXPECT_EQ(AppMigrationService::localPortalKind(suite, moved), Kind::folderMirror);
    EXPECT_EQ(AppMigrationService::localPortalKind(suite + "/Orbit Writer.app", moved + "/Orbit Writer.app"),
              Kind::stubPortal);
    EXPECT_EQ(linkTarget(suite + "/Templates"), moved + "/Templates");
    EXPECT_EQ(readFile(moved + "/Templates/letter.txt"), "Dear");

    // A file of the user's in the mirror stops the move back before anything is copied.
    writeFile(suite + "/notes.txt", "mine");
    AppItem external = item(moved, true);
    // The exact wording is not checked, only that an error came. The lines after it show that it
    // came early enough: no record, no leftovers, and the user's file still has its content.
    EXPECT_NE(errorText([&] { service.moveBack(external, suite); }), "");
    EXPECT_TRUE(f.store.inventory().records.empty()) << "no transfer was started";
    EXPECT_TRUE(leftovers(f.local).empty());
    EXPECT_EQ(readFile(suite + "/notes.txt"), "mine");
    ::unlink((suite + "/notes.txt").c_str());

    auto back = service.moveBack(external, suite);
    ASSERT_TRUE(back.transferResult.isSwitchComplete) << back.transferResult.pendingMessage().value_or("");
    EXPECT_FALSE(AppMigrationService::localPortalKind(suite)) << "the mirror is a real folder again";
    EXPECT_TRUE(isDirectory(suite + "/Templates"));
    // Before the move this path led through a link to the external side. Since the external suite
    // must also be gone, the letter can be read here only if its content really came back.
    EXPECT_EQ(readFile(suite + "/Templates/letter.txt"), "Dear");
    EXPECT_FALSE(AppMigrationService::localPortalKind(suite + "/Orbit Writer.app"));
    EXPECT_FALSE(lexists(moved));
    EXPECT_TRUE(leftovers(f.local).empty());
}

TEST(RelocationFlows, AnItemWithoutTheAppExtensionMovesBehindALink) {
    PortalFixture f;
    const std::string app = f.local + "/Tool";
    // The bundle is built directly at a path without ".app". It is a complete bundle with an
    // identifier, so it is the name that decides here that the portal is a link and not a stub.
    makeBundle(app, {"com.example.tool"});
    AppMigrationService service = f.service();
    auto out = service.moveAndLink(item(app), f.external + "/Tool", {});
    ASSERT_TRUE(out.isSwitchComplete) << out.pendingMessage().value_or("");
    EXPECT_EQ(linkTarget(app), f.external + "/Tool");
}

TEST(RelocationFlows, ARunningApplicationIsRefusedWithItsStartBlockAndNothingIsWritten) {
    PortalFixture f;
    const std::string app = f.makeApp(f.local, "Editor.app", "com.example.editor");
    AppMigrationService service = f.service();
    AppMigrationService::MoveOutOptions options;
    // No process is started in this test. The refusal rests on the flag the caller passes in the
    // options, so a caller has to find out for itself whether the application runs.
    options.isRunning = true;
    try {
        service.moveAndLink(item(app), f.external + "/Editor.app", options);
        FAIL() << "a running application must not move";
    } catch (const AppMigrationStartBlockError& block) {
        // The source text is compared, not the localized one, so the expectation holds whatever
        // language the test runs in.
        EXPECT_EQ(block.sourceText(), "应用正在运行，迁移尚未开始。应用仍在原位置。");
        EXPECT_EQ(block.block().source, app);
        // Validation must pass at this point, since the source is in place and the destination is
        // free. It is called bare, so an exception would leave this handler and fail the test.
        app_migration_start_block::validate(block.block());
        // A confirmed start whose destination appeared meanwhile is refused.
        makeDirectories(f.external + "/Editor.app");
        // The same block is validated a second time with only the destination changed, which shows
        // that validate looks at the disk again instead of relying on what was true when the block
        // was made.
        EXPECT_NE(errorText([&] { app_migration_start_block::validate(block.block()); }), "");
    }
    EXPECT_TRUE(f.store.inventory().records.empty());
    EXPECT_FALSE(AppMigrationService::localPortalKind(app));
}

// The write check before a move asks the applications folder for one new
// entry and leaves nothing there: it writes nothing durably (whose temporary
// file a kill would leave behind), and takes away the empty probe an earlier
// run was killed with, never a file with content under that name. A folder
// that takes no entry refuses with nothing made.
TEST(RelocationFlows, TheWriteCheckLeavesNothingInTheApplicationsFolder) {
    PortalFixture f;
    const std::string app = f.makeApp(f.local, "Editor.app", "com.example.editor");
    const std::string stale = f.local + "/" + AppMigrationService::writeProbePrefix + "STALE";
    const std::string foreign = f.local + "/" + AppMigrationService::writeProbePrefix + "FOREIGN";
    // Both names carry the probe prefix and differ only in content. The empty one is a leftover
    // probe that may go; the other holds bytes and has to survive, so the prefix alone must not
    // decide.
    writeFile(stale, "");
    writeFile(foreign, "someone's");
    // The listing is taken after both probes are written, so it contains the stale one that is
    // taken out of the expected list further down.
    const auto before = listedNames(f.local);
    std::vector<std::string> durableSteps;
    // The observer is static and captures a local vector by reference. It is cleared straight
    // after the check, because a later durable write would otherwise call into a vector that no
    // longer exists.
    DurableFile::setStepObserver([&](const std::string& step) { durableSteps.push_back(step); });
    EXPECT_NO_THROW(AppMigrationService::checkWritePermission(app));
    DurableFile::setStepObserver({});
    EXPECT_EQ(durableSteps, std::vector<std::string>{}) << "the probe went through a durable write";
    auto expected = before;
    // With Editor.app and the two probes in the folder, the expected list keeps Editor.app and the
    // FOREIGN probe. Comparing complete listings also catches a new probe that the check itself
    // left behind.
    expected.erase(std::find(expected.begin(), expected.end(), path_components::lastComponent(stale)));
    EXPECT_EQ(listedNames(f.local), expected) << "the stale probe goes, everything else stays";
    EXPECT_EQ(readFile(foreign), "someone's");

    ASSERT_EQ(::chmod(f.local.c_str(), 0555), 0);
    // Mode 0555 does not stop root, for whom access still reports the folder as writable. The
    // refusal is therefore expected only where the mode really takes effect. The mode is restored
    // afterwards, since entries of an unwritable folder cannot be removed.
    if (::access(f.local.c_str(), W_OK) != 0) {
        EXPECT_THROW(AppMigrationService::checkWritePermission(app), BrackwellError);
        EXPECT_EQ(listedNames(f.local), expected);
    }
    ::chmod(f.local.c_str(), 0755);
}

TEST(RelocationFlows, ADestinationHoldingAnotherApplicationIsNeverReplaced) {
    PortalFixture f;
    const std::string app = f.makeApp(f.local, "Editor.app", "com.example.editor", "2.0", "200");
    f.makeApp(f.external, "Editor.app", "com.example.other");
    AppMigrationService service = f.service();
    // The file names are equal and only the bundle identifiers differ. No replacement choice is
    // offered, so there is nothing a user could confirm, and the move without a choice is refused
    // as well.
    EXPECT_FALSE(service.replacementChoice(item(app), f.external + "/Editor.app")) << "another application";
    EXPECT_NE(errorText([&] { service.moveAndLink(item(app), f.external + "/Editor.app", {}); }), "");
    EXPECT_EQ(readPlist(f.external + "/Editor.app/Contents/Info.plist").string("CFBundleIdentifier"), "com.example.other");
    EXPECT_FALSE(AppMigrationService::localPortalKind(app));

    // The same application, older, at the destination: a choice the user confirms.
    std::filesystem::remove_all(f.external + "/Editor.app");
    f.makeApp(f.external, "Editor.app", "com.example.editor", "1.9", "190");
    auto choice = service.replacementChoice(item(app), f.external + "/Editor.app");
    ASSERT_TRUE(choice);
    // The comparison is told from the source's side: 2.0 (200) is moving onto 1.9 (190), so the
    // result is newer.
    EXPECT_EQ(choice->versionComparison, AppMigrationService::ReplacementChoice::VersionComparison::newer);
    AppMigrationService::MoveOutOptions options;
    // The confirmed choice has to be handed back in the options. It is what lets the move replace
    // an existing destination, which the version read at the end shows as 2.0.
    options.replacementChoice = choice;
    auto out = service.moveAndLink(item(app), f.external + "/Editor.app", options);
    ASSERT_TRUE(out.isSwitchComplete) << out.pendingMessage().value_or("");
    EXPECT_EQ(readPlist(f.external + "/Editor.app/Contents/Info.plist").string("CFBundleShortVersionString"), "2.0");
}

TEST(RelocationFlows, UnlinkingRemovesOnlyThisProgramsPortals) {
    PortalFixture f;
    const std::string app = f.makeApp(f.local, "Editor.app", "com.example.editor");
    AppMigrationService service = f.service();
    // A real application is refused with this exact message, so the test cannot pass on some
    // unrelated error. Its Contents folder is then checked to be still there.
    EXPECT_EQ(errorText([&] { service.deleteLink(item(app)); }), localized("尝试删除非链接文件"));
    EXPECT_TRUE(isDirectory(app + "/Contents"));

    const std::string moved = f.external + "/Editor.app";
    ASSERT_TRUE(service.moveAndLink(item(app), moved, {}).isSwitchComplete);
    service.deleteLink(item(app));
    EXPECT_FALSE(lexists(app));
    EXPECT_EQ(readFile(moved + "/Contents/Resources/AppIcon.icns"), "icns-of-1.0") << "the external copy stays";

    const std::string suite = f.external + "/Suite";
    f.makeApp(suite, "A.app", "com.example.a");
    // The mirror is built directly around an external suite, without a move, because only its
    // removal matters here.
    service.createLocalPortal(f.local + "/Suite", suite, Kind::folderMirror, std::nullopt);
    writeFile(f.local + "/Suite/mine.txt", "mine");
    EXPECT_NE(errorText([&] { service.deleteLink(item(f.local + "/Suite", true)); }), "");
    EXPECT_EQ(readFile(f.local + "/Suite/mine.txt"), "mine") << "a mirror holding a user's file is never removed";
    ::unlink((f.local + "/Suite/mine.txt").c_str());
    // The user's file is already gone at this point, so the mirror holds nothing but its own
    // entries. The only reason left to refuse is that the suite cannot be found at the recorded
    // path.
    std::filesystem::rename(suite, f.dir / "Suite elsewhere");
    EXPECT_NE(errorText([&] { service.deleteLink(item(f.local + "/Suite", true)); }), "")
        << "nor one whose external folder is missing";
    std::filesystem::rename(f.dir / "Suite elsewhere", suite);
    // With the suite back at its path and no foreign file inside, the same call goes through. It
    // takes away the local side only; the external application must still be there.
    service.deleteLink(item(f.local + "/Suite", true));
    EXPECT_FALSE(lexists(f.local + "/Suite"));
    EXPECT_TRUE(isDirectory(suite + "/A.app"));
}

TEST(RelocationFlows, UnlinkingWaitsForTheLockAnotherProcessHolds) {
    PortalFixture f;
    const std::string app = f.makeApp(f.local, "Editor.app", "com.example.editor");
    AppMigrationService service = f.service();
    ASSERT_TRUE(service.moveAndLink(item(app), f.external + "/Editor.app", {}).isSwitchComplete);
    // A second lock object on the store's lock path plays the other holder. It must have acquired
    // the lock before deleteLink starts, otherwise there would be nothing to wait for.
    auto held = std::make_unique<OperationLock>(f.store.operationLockPath(), [] {});
    ASSERT_TRUE(held->tryAcquire());
    // The holder lets go after 400 milliseconds by destroying the lock, while deleteLink is
    // already waiting on the main thread. The main thread does not touch the pointer again before
    // join, so the two never use it at once.
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        held.reset();
    });
    EXPECT_EQ(errorText([&] { service.deleteLink(item(app)); }), "") << "the removal waits for the lock, not fails on it";
    // The join is required: destroying a std::thread that is still joinable ends the process.
    other.join();
    EXPECT_FALSE(lexists(app));
    EXPECT_TRUE(isDirectory(f.external + "/Editor.app/Contents"));
}

TEST(RelocationFlows, ASynchronousChangeIsRefusedWhileAnotherRuns) {
    PortalFixture f;
    AppMigrationService service = f.service();
    // The coordinator is reached through a static function and shared by every service. What
    // begins here must be ended again, or the changes in later tests of the same process would be
    // refused.
    AppMigrationService::mutationCoordinator().beginSynchronously();
    const uint64_t generation = AppMigrationService::mutationCoordinator().currentGeneration();
    EXPECT_EQ(errorText([&] { service.deleteLink(item(f.local + "/Any.app")); }), localized("应用操作正在进行，请稍后重试。"));
    // Two answers to the same busy state: deleteLink reports an error to its caller, whereas
    // retiring transfers gives an empty list.
    EXPECT_TRUE(service.retireUnrecoverableTransfers().empty());
    // The operation is ended from another thread than the one that began it. Joining at once fixes
    // the order, so the coordinator is idle when the generations are tried.
    std::thread later([&] { AppMigrationService::mutationCoordinator().end(); });
    later.join();
    // Being idle is not enough; the generation must match too. If 5 was read while the operation
    // ran, 4 is turned away and 5 is accepted, so ending an operation does not itself move the
    // generation on.
    EXPECT_FALSE(AppMigrationService::mutationCoordinator().beginIfIdle(generation - 1)) << "a stale generation";
    EXPECT_TRUE(AppMigrationService::mutationCoordinator().beginIfIdle(generation));
    AppMigrationService::mutationCoordinator().end();
}

TEST(RelocationFlows, LinkingAnExternalApplicationBuildsAStubAndReplacesOnlyItsOwnPortal) {
    PortalFixture f;
    const std::string app = f.makeApp(f.external, "Editor.app", "com.example.editor");
    AppMigrationService service = f.service();
    AppItem external = item(app);
    external.status = "未链接";
    service.linkAppWhenReady(external, f.local + "/Editor.app");
    EXPECT_EQ(AppMigrationService::localPortalKind(f.local + "/Editor.app", app), Kind::stubPortal);
    // Linking again over the portal just built must replace it and not be refused as a conflict.
    // The old portal is set aside during the exchange, which is why leftovers are checked next.
    service.linkAppWhenReady(external, f.local + "/Editor.app");
    EXPECT_EQ(AppMigrationService::localPortalKind(f.local + "/Editor.app", app), Kind::stubPortal);
    EXPECT_TRUE(leftovers(f.local).empty()) << "the backup of the old portal is gone";

    f.makeApp(f.local, "Other.app", "com.example.local");
    // Here a real application occupies the place instead of a portal. It has to be refused, and
    // the identifier read afterwards shows that the local application was not exchanged for a
    // stub.
    EXPECT_NE(errorText([&] { service.linkAppWhenReady(external, f.local + "/Other.app"); }), "");
    EXPECT_EQ(readPlist(f.local + "/Other.app/Contents/Info.plist").string("CFBundleIdentifier"), "com.example.local");
}

TEST(RelocationFlows, AMissingSourceIsRetiredWithEveryCopyKept) {
    PortalFixture f;
    const std::string app = f.makeApp(f.local, "Editor.app", "com.example.editor");
    auto options = f.options();
    options.transferHooks = AppTransferHooks::defaults();
    // The interruption leaves a record while the source is still in place, which is the starting
    // point the rest of the test changes.
    options.transferHooks->checkpoint = [](AppTransferHooks::Checkpoint point, const AppTransferRecord&) {
        if (point == AppTransferHooks::Checkpoint::verified) throw std::runtime_error("interrupted");
    };
    AppMigrationService interrupted(options);
    EXPECT_THROW(interrupted.moveAndLink(item(app), f.external + "/Editor.app", {}), std::exception);
    auto records = f.store.inventory().records;
    ASSERT_EQ(records.size(), 1u);
    AppMigrationService service = f.service();
    // The record is retryable first. Only the rename in between changes, so the reason given
    // afterwards can come from nothing but the missing source.
    EXPECT_TRUE(service.retryDisposition(records[0]).retryable);
    std::filesystem::rename(app, f.dir / "moved away.app");
    EXPECT_EQ(service.retryDisposition(records[0]).reason, "记录中的源应用已不在原位。");
    auto retired = service.retireUnrecoverableTransfers();
    ASSERT_EQ(retired.size(), 1u);
    // Each retired entry reads as the application's name, a full-width colon and the reason, here
    // the same reason that retryDisposition gave.
    EXPECT_EQ(retired[0], "Editor.app：记录中的源应用已不在原位。");
    EXPECT_TRUE(f.store.inventory().records.empty());
    EXPECT_TRUE(isDirectory(f.dir / "moved away.app")) << "the application itself is untouched";
}

TEST(RelocationFlows, TheFinderMovesADeletedItemToTheTrash) {
    PortalFixture f;
    const std::string home = std::getenv("HOME");
    const std::string odd = home + "/Odd \"quoted\" \\ name.app";
    makeDirectories(odd + "/Contents");

    // Until the user allows the program to control the Finder, the Finder
    // refuses: the item stays where it is and the message says what to do.
    // The system asks the first time; the person answers "Don't Allow".
    worldHost({"policy", "automation", "deny"});
    // A placeholder outside the try block keeps the caught error for the checks below. If nothing
    // is thrown its code stays 0 and the comparison fails too.
    Error refused("", 0, "");
    try {
        AppMigrationService::removeItemViaFinder(odd);
        ADD_FAILURE() << "the Finder obeyed without the user's consent";
    } catch (const Error& e) {
        refused = e;
    }
    EXPECT_EQ(refused.code(), -1743);
    EXPECT_EQ(refused.sourceText(), AppMigrationService::finderNotAuthorized);
    EXPECT_TRUE(isDirectory(odd + "/Contents")) << "nothing moved";
    makeDirectories(home + "/Library/Application Support/com.apple.TCC");
    // This consent entry is the only thing that changes between the refused call and the next one,
    // so the same item can now be moved.
    writeFile(home + "/Library/Application Support/com.apple.TCC/AppleEvents.consent", "com.apple.finder\n");

    AppMigrationService::removeItemViaFinder(odd);
    EXPECT_FALSE(lexists(odd));
    EXPECT_TRUE(isDirectory(home + "/.Trash/Odd \"quoted\" \\ name.app/Contents")) << "escapes were undone";
    // A second item of the same name keeps the first in the Trash.
    makeDirectories(odd);
    AppMigrationService::removeItemViaFinder(odd);
    // The number goes before the extension: "name.app" becomes "name 2.app". The first item keeps
    // its name in the Trash and is not overwritten.
    EXPECT_TRUE(isDirectory(home + "/.Trash/Odd \"quoted\" \\ name 2.app"));

    // Consent is given by now, so this failure concerns the item that does not exist. The code has
    // to appear in the text the user sees.
    const std::string text = errorText([&] { AppMigrationService::removeItemViaFinder(home + "/Missing.app"); });
    EXPECT_NE(text.find("-1728"), std::string::npos) << text;
}
