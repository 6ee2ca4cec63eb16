// The data page of the main window offscreen, clicked as a person would, in
// a world with real drives, through the real scanner, mover, volume
// migrator, keychain and task center: a data folder moves to a drive by
// link and back, and onto an encrypted data volume of its own and back
// (its password set once, then unlocked from the keychain); the statistics
// line and the sizes follow; a process writing into the folder is shown in
// the writer panel and ended from it; links made by hand are taken under
// management or unbound.
#include "apps/running/AppRunningState.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/model/DataDirStatus.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/workspace/VolumeMountEvents.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/HeldFileWrites.hpp"
#include "tests/support/WorldDisks.hpp"
#include "tests/ui/DataDirsWindowFixture.hpp"
#include "ui/data-browser/AppDataDirectoryBrowser.hpp"
#include "ui/data-browser/AppDataDirectoryRow.hpp"
#include "ui/data-browser/DataDirOperationButtons.hpp"
#include "ui/data-browser/PopupMenuPanel.hpp"
#include "ui/data-directories/AppDataPane.hpp"
#include "ui/data-directories/DataDirsWidgets.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/DataDirsPage.hpp"
#include "ui/main-window/PageToolbar.hpp"
#include "ui/tasks/MigrationTaskDetail.hpp"
#include "ui/volume-password/VolumePasswordSheet.hpp"
#include "ui/writer-resolution/WriterResolutionSheet.hpp"

#include "apps/lists/AppListCacheStore.hpp"
#include "apps/lists/AppSizeCacheStore.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

class DataDirsFlows : public DataDirsWindowFixture {
protected:
    // Chooses the link from the split button's menu of a local folder's row and confirms it.
    void moveByLink(DataDirOperationButtons* buttons) {
        ASSERT_TRUE(buttons);
        ASSERT_TRUE(buttons->chevron());
        QTest::mouseClick(buttons->chevron(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([] { return PopupMenuPanel::shared().isOpen(); }));
        auto* card = PopupMenuPanel::shared().panel()->findChild<QWidget*>("AlternateMigrationCard");
        ASSERT_TRUE(card);
        QTest::mouseClick(card, Qt::LeftButton, {}, card->rect().center());
        answer("继续");
    }
};

}  // namespace

TEST_F(DataDirsFlows, ADataFolderMovesByLinkAndBack) {
    const AppItem app = makeApp("Inkwell", "com.example.inkwell");
    const std::string drive = attachWorldDisk("Flows", "256M");
    const std::string folder = worldHome + "/Library/Application Support/Inkwell";
    const std::string notes = readFile(folder + "/notes.txt");
    openWindow();
    window->lists().chooseExternalFolder(drive);
    clickApp(app);
    auto* buttons = buttonsOf(folder, DataDirStatus::local);
    ASSERT_TRUE(buttons);
    ASSERT_FALSE(statsTexts().empty());
    EXPECT_EQ(statsTexts().front().rfind("应用数据：", 0), 0u) << statsTexts().front();

    // On an APFS drive the volume is offered first; the link is the alternate.
    moveByLink(buttons);
    if (HasFatalFailure()) return;
    auto moved = finishedJob(1);
    ASSERT_EQ(moved->status(), MigrationJob::Status::completed) << moved->message();
    EXPECT_TRUE(isLink(folder));
    EXPECT_EQ(readFile(drive + "/Application Support/Inkwell/notes.txt"), notes);
    // The finished card says what was done, as an application's move does.
    EXPECT_EQ(moved->message().rfind("已移到「" + drive + "/Application Support/Inkwell」，本机释放了 ", 0), 0u)
        << moved->message();

    buttons = buttonsOf(folder, DataDirStatus::linked);
    ASSERT_TRUE(buttons);
    ASSERT_TRUE(waitUntil([&] { return has(statsTexts(), "1 个已链接"); })) << "the statistics follow";
    EXPECT_TRUE(model().state().migratedAppDataIDs.count(app.id()));
    ASSERT_TRUE(waitUntil([&] {
        auto s = model().state().appDataSizeSummaries.find(app.id());
        return s != model().state().appDataSizeSummaries.end() && s->second.migratedBytes >= 4096 + 8192;
    })) << "the list's sizes follow";

    QAbstractButton* restore = buttonNamed(buttons, "还原");
    ASSERT_TRUE(restore);
    QTest::mouseClick(restore, Qt::LeftButton);
    // The question and the finished card write the folder in the home alike.
    const std::string place = "~/Library/Application Support/Inkwell";
    WarningSheet* question = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (question = page->view()->requestSheet()->sheetView()) != nullptr; }));
    const std::string asked = question->model().request().intro.value_or("");
    EXPECT_NE(asked.find("还原到：" + place + "\n"), std::string::npos) << asked;
    answer("继续");
    auto back = finishedJob(2);
    ASSERT_EQ(back->status(), MigrationJob::Status::completed) << back->message();
    EXPECT_EQ(back->message().rfind("已移回「" + place + "」，在本机占用 ", 0), 0u) << back->message();
    EXPECT_FALSE(isLink(folder));
    EXPECT_EQ(readFile(folder + "/notes.txt"), notes);
    ASSERT_TRUE(buttonsOf(folder, DataDirStatus::local));
    EXPECT_FALSE(has(statsTexts(), "1 个已链接"));
}

TEST_F(DataDirsFlows, AFolderMovesOntoAnEncryptedVolumeAndBackUnlockedFromTheKeychain) {
    const AppItem app = makeApp("Quillbox", "com.example.quillbox");
    const char* tool = std::getenv("MOORWICK_HOST");
    ASSERT_EQ(shell("printf 'drive passphrase\\n' | '" + std::string(tool) + "' disk attach --size 1G --encrypted Vault >/dev/null"), 0);
    const std::string drive = "/Volumes/Vault";
    const std::string folder = worldHome + "/Library/Application Support/Quillbox";
    const std::string notes = readFile(folder + "/notes.txt");
    openWindow();
    window->lists().chooseExternalFolder(drive);
    clickApp(app);
    auto* buttons = buttonsOf(folder, DataDirStatus::local);
    ASSERT_TRUE(buttons);
    QAbstractButton* mount = buttonNamed(buttons, "挂载迁移");
    ASSERT_TRUE(mount);
    QTest::mouseClick(mount, Qt::LeftButton);
    answer("继续");  // the guidance of an encrypted drive

    // The new volume's password, saved in the keychain.
    VolumePasswordDialog* password = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (password = page->view()->passwordSheet()) != nullptr; }));
    VolumePasswordSheet* sheet = password->sheet();
    QTest::keyClicks(sheet->passwordField(), "data volume secret");
    QTest::keyClicks(sheet->confirmationField(), "data volume secret");
    ASSERT_TRUE(sheet->keychainBox()->isChecked());
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    auto moved = finishedJob(1);
    ASSERT_EQ(moved->status(), MigrationJob::Status::completed) << moved->message();
    EXPECT_EQ(moved->message().rfind("已移到「" + drive + "」，本机释放了 ", 0), 0u) << moved->message();
    const auto record = store->record(folder);
    ASSERT_TRUE(record);
    EXPECT_EQ(model().volumes().credentials().count(), 0u) << "the job has taken the password; nothing keeps it";
    EXPECT_EQ(readFile(folder + "/notes.txt"), notes) << "the data at its usual place, on its volume";
    ASSERT_TRUE(buttonsOf(folder, DataDirStatus::mounted));
    ASSERT_TRUE(waitUntil([&] { return has(statsTexts(), "1 个挂载迁移"); }));

    // Unmounted and locked, then mounted again: the keychain unlocks it.
    QTest::mouseClick(buttonNamed(buttonsOf(folder, DataDirStatus::mounted), "卸载"), Qt::LeftButton);
    auto unmounted = finishedJob(2);
    ASSERT_EQ(unmounted->status(), MigrationJob::Status::completed) << unmounted->message();
    ASSERT_EQ(shell("'" + std::string(tool) + "' volume lock " + record->volumeUUID + " >/dev/null"), 0);
    APFSVolumeEncryption::forgetTransientPassphrase(record->volumeUUID);
    model().scans().reloadCurrentTab(false, false);
    auto* again = buttonsOf(folder, DataDirStatus::awaitingUnlock);
    if (!again) again = buttonsOf(folder, DataDirStatus::awaitingMount);
    ASSERT_TRUE(again) << "the volume waits to be mounted";
    QAbstractButton* remount = buttonNamed(again, "解锁");
    if (!remount) remount = buttonNamed(again, "挂载");
    ASSERT_TRUE(remount);
    QTest::mouseClick(remount, Qt::LeftButton);
    auto mounted = finishedJob(3);
    ASSERT_EQ(mounted->status(), MigrationJob::Status::completed) << mounted->message();
    EXPECT_EQ(readFile(folder + "/notes.txt"), notes);

    // And back to this Mac.
    QAbstractButton* back = buttonNamed(buttonsOf(folder, DataDirStatus::mounted), "还原");
    ASSERT_TRUE(back);
    QTest::mouseClick(back, Qt::LeftButton);
    answer("继续");
    auto restored = finishedJob(4);
    ASSERT_EQ(restored->status(), MigrationJob::Status::completed) << restored->message();
    EXPECT_EQ(restored->message().rfind("已移回「~/Library/Application Support/Quillbox」", 0), 0u) << restored->message();
    EXPECT_FALSE(store->record(folder));
    EXPECT_EQ(readFile(folder + "/notes.txt"), notes);
}

TEST_F(DataDirsFlows, AWriterHoldingAFileIsShownAndEndedFromThePanel) {
    const AppItem app = makeApp("Scribe", "com.example.scribe");
    const std::string drive = attachWorldDisk("Writers", "256M");
    const std::string folder = worldHome + "/Library/Application Support/Scribe";
    // A process keeps a file of the folder open for writing.
    pid_t writer = 0;
    const std::string script = "exec 3>>'" + folder + "/notes.txt'; exec sleep 600";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    ASSERT_EQ(::posix_spawn(&writer, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    openWindow();
    window->lists().chooseExternalFolder(drive);
    clickApp(app);
    auto* buttons = buttonsOf(worldHome + "/Library/Application Support/Scribe", DataDirStatus::local);
    moveByLink(buttons);
    if (HasFatalFailure()) return;

    auto& panel = WriterInterventionPanel::shared();
    ASSERT_TRUE(waitUntil([&] { return panel.window() != nullptr; }, longWait)) << "the writer is shown";
    ASSERT_TRUE(panel.sheet()->terminateButton()->isEnabled());
    QTest::mouseClick(panel.sheet()->terminateButton(), Qt::LeftButton);
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return ::waitpid(writer, &status, WNOHANG) == writer; }, longWait)) << "the writer ended";
    auto moved = finishedJob(1);
    ASSERT_EQ(moved->status(), MigrationJob::Status::completed) << moved->message();
    EXPECT_TRUE(isLink(folder));
}

// A link the person made by hand is taken under management, its data moved
// to the drive's usual place for it; another is unbound, leaving its data on
// the drive and an empty folder at home.
TEST_F(DataDirsFlows, AnExistingLinkIsTakenUnderManagementAndAnotherIsUnbound) {
    const AppItem app = makeApp("Quillpad", "com.example.quillpad");
    const std::string drive = attachWorldDisk("Links", "256M");
    const std::string support = worldHome + "/Library/Application Support/Quillpad";
    const std::string caches = worldHome + "/Library/Caches/com.example.quillpad";
    const std::string notes = readFile(support + "/notes.txt");
    // Both folders were moved by hand to a place of the person's choosing.
    const auto byHand = [&](const std::string& folder, const std::string& target) {
        makeDirectories(path_components::parent(target));
        std::filesystem::copy(folder, target, std::filesystem::copy_options::recursive);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory_symlink(target, folder);
    };
    byHand(support, drive + "/Elsewhere/Quillpad");
    byHand(caches, drive + "/Elsewhere/cache");
    openWindow();
    window->lists().chooseExternalFolder(drive);
    clickApp(app);

    auto* buttons = buttonsOf(support, DataDirStatus::existingSymlink);
    ASSERT_TRUE(buttons);
    QAbstractButton* details = buttonNamed(buttons, "链接详情");
    ASSERT_TRUE(details);
    QTest::mouseClick(details, Qt::LeftButton);
    answerIn("现有软链", "规范化管理");
    answerIn("确认规范化管理", "确认");
    auto managed = finishedJob(1);
    ASSERT_EQ(managed->status(), MigrationJob::Status::completed) << managed->message();
    EXPECT_TRUE(isLink(support));
    EXPECT_EQ(readFile(drive + "/Application Support/Quillpad/notes.txt"), notes) << "moved to its usual place";
    EXPECT_EQ(readFile(support + "/notes.txt"), notes) << "and reached through the link";
    ASSERT_TRUE(buttonsOf(support, DataDirStatus::linked)) << "now a managed link";

    buttons = buttonsOf(caches, DataDirStatus::existingSymlink);
    ASSERT_TRUE(buttons);
    details = buttonNamed(buttons, "链接详情");
    ASSERT_TRUE(details);
    QTest::mouseClick(details, Qt::LeftButton);
    answerIn("现有软链", "强制解绑", true);
    auto unbound = finishedJob(2);
    ASSERT_EQ(unbound->status(), MigrationJob::Status::completed) << unbound->message();
    EXPECT_FALSE(isLink(caches));
    EXPECT_TRUE(std::filesystem::is_directory(caches));
    EXPECT_TRUE(std::filesystem::is_empty(caches)) << "an empty folder at home";
    EXPECT_EQ(readFile(drive + "/Elsewhere/cache/cache.db"), std::string(2048, 'c')) << "the data stays on the drive";
}

// A folder whose data lies on the drive at its usual place while nothing is
// at home waits to be linked back, and is, from its row.
TEST_F(DataDirsFlows, DataLeftOnTheDriveIsLinkedBackFromItsRow) {
    const AppItem app = makeApp("Penwell", "com.example.penwell");
    const std::string drive = attachWorldDisk("Relink", "256M");
    const std::string support = worldHome + "/Library/Application Support/Penwell";
    const std::string notes = readFile(support + "/notes.txt");
    const std::string onDrive = drive + "/Application Support/Penwell";
    makeDirectories(path_components::parent(onDrive));
    std::filesystem::copy(support, onDrive, std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(support);
    openWindow();
    window->lists().chooseExternalFolder(drive);
    clickApp(app);
    auto* buttons = buttonsOf(support, DataDirStatus::awaitingReconnect);
    ASSERT_TRUE(buttons);
    QAbstractButton* relink = buttonNamed(buttons, "接回");
    ASSERT_TRUE(relink);
    QTest::mouseClick(relink, Qt::LeftButton);
    answerIn("接回外部数据", "接回");
    auto job = finishedJob(1);
    ASSERT_EQ(job->status(), MigrationJob::Status::completed) << job->message();
    EXPECT_TRUE(isLink(support));
    EXPECT_EQ(readFile(support + "/notes.txt"), notes);
    ASSERT_TRUE(buttonsOf(support, DataDirStatus::linked)) << "a managed link now";
}

namespace {

// Every file below `folder` with its digest, in name order.
std::string digestsOf(const std::string& folder, const std::string& into) {
    EXPECT_EQ(shell("cd '" + folder + "' && find . -type f -print0 | sort -z | xargs -0 sha256sum > '" + into + "'"), 0);
    return readFile(into);
}

}  // namespace

// The user deletes by hand the link a move left: the row says the folder is
// not found and still offers its restore, which brings the data home.
TEST_F(DataDirsFlows, ALinkDeletedByHandIsRestoredFromItsRow) {
    const AppItem app = makeApp("Slatewood", "com.example.slatewood");
    const std::string drive = attachWorldDisk("Unlinked", "256M");
    const std::string folder = worldHome + "/Library/Application Support/Slatewood";
    const std::string before = digestsOf(folder, dir / "before.txt");
    openWindow();
    window->lists().chooseExternalFolder(drive);
    clickApp(app);
    moveByLink(buttonsOf(folder, DataDirStatus::local));
    auto moved = finishedJob(1);
    ASSERT_EQ(moved->status(), MigrationJob::Status::completed) << moved->message();
    ASSERT_TRUE(isLink(folder));

    ASSERT_EQ(::unlink(folder.c_str()), 0);
    model().refreshRequested();
    auto* buttons = buttonsOf(folder, DataDirStatus::notFound);
    ASSERT_TRUE(buttons) << "the recorded link's place is empty; the row shows "
                         << (pane().browser()->row(folder) ? pane().browser()->row(folder)->model().row.item.status
                                                           : std::string("nothing"));
    EXPECT_TRUE(pane().browser()->row(folder)->model().row.item.hasManagedLinkRecord);
    QAbstractButton* restore = buttonNamed(buttons, "还原");
    ASSERT_TRUE(restore) << "its data on the drive can still come back";
    QTest::mouseClick(restore, Qt::LeftButton);
    answer("继续");
    auto back = finishedJob(2);
    ASSERT_EQ(back->status(), MigrationJob::Status::completed) << back->message();
    EXPECT_FALSE(isLink(folder));
    EXPECT_EQ(digestsOf(folder, dir / "after.txt"), before) << "every file is home as it was";
    ASSERT_TRUE(buttonsOf(folder, DataDirStatus::local));
}

// The drive is pulled while a folder is copied onto it: the job fails and
// says so in the user's words, the window tells of it, and the folder is
// untouched at its place.
TEST_F(DataDirsFlows, ADrivePulledDuringALinkMoveFailsInTheUsersWordsAndKeepsTheFolder) {
    const AppItem app = makeApp("Driftmark", "com.example.driftmark");
    const std::string drive = attachWorldDisk("Pulled Link", "512M");
    const std::string folder = worldHome + "/Library/Application Support/Driftmark";
    ASSERT_EQ(shell("mkdir -p '" + folder + "/packs' && for i in $(seq 1 8); do "
                    "head -c 1048576 /dev/urandom > '" + folder + "/packs/pack-'$i.bin; done"),
              0);
    const std::string before = digestsOf(folder, dir / "before.txt");
    // The copy is held once it is well under way, until the drive is gone.
    static HeldFileWrites held("/packs/pack-", 3 << 20);
    HeldFileWrites::Holding holding(held);
    openWindow();
    window->lists().chooseExternalFolder(drive);
    clickApp(app);
    moveByLink(buttonsOf(folder, DataDirStatus::local));
    ASSERT_TRUE(waitUntil([&] { return !center->jobs().empty(); }));
    auto job = center->jobs().front();
    ASSERT_TRUE(waitUntil([&] { return held.holding() || MigrationJob::isFinished(job->status()); }, longWait));
    ASSERT_FALSE(MigrationJob::isFinished(job->status())) << "the move ended before the drive could go: " << job->message();
    detachWorldDisk("Pulled Link");
    held.release();
    ASSERT_TRUE(waitUntil([&] { return MigrationJob::isFinished(job->status()) && !operations.isBusy(); }, longWait));
    EXPECT_NE(job->status(), MigrationJob::Status::completed) << job->message();
    const std::string disconnected = localized("外部存储未连接，请连接后重试。");
    EXPECT_NE(job->message().find(disconnected), std::string::npos)
        << "the job says the drive went away, not only that a path failed: " << job->message();
    // The task's detail, where the window tells of a failed data job, says the same.
    TaskViewServices tasks;
    tasks.center = center.get();
    tasks.operationState = &operations;
    MigrationTaskDetail detail(job, tasks);
    EXPECT_NE(detail.messageText().toStdString().find(disconnected), std::string::npos)
        << "the task's detail shows the reason: " << detail.messageText().toStdString();
    EXPECT_FALSE(isLink(folder));
    EXPECT_EQ(digestsOf(folder, dir / "after.txt"), before) << "every file is at its place as it was";
}
