// WeChat's accounts on the data page of the main window offscreen, in the
// world's sample Library (WeChat's sandbox container with the accounts that
// logged in on this Mac, laid out by the world's tool) and a real drive:
// with the account split switched on, each account is a row of its own; an
// account's msg and business folders move onto volumes of their own from the
// account's row and its sheet, the row's state and the sizes follow, and the
// account comes back whole. A member the move cannot read stops the job
// after the member before it has moved: nothing of the account is lost, the
// failure is shown with a retry, and the retry finishes the account. A drive
// pulled after a split leaves the account's members empty at home, never
// written in; plugged back, they are mounted again from the account's row.
#include "data/journal/ContainerMountStore.hpp"
#include "data/model/DataDirStatus.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/ui/DataDirsWindowFixture.hpp"
#include "ui/data-browser/WeChatAccountMigrationSheet.hpp"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QRadioButton>

#include <filesystem>
#include <map>
#include <set>

#include <sys/stat.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

const std::string weChatFiles = worldHome + "/Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files";
// Two of the sample's accounts with both media members (msg and business).
const std::string splitAccount = weChatFiles + "/wxid_k3m9p2x7q1ab_5c1d";
const std::string secondAccount = weChatFiles + "/wxid_r8t2v6n4w0cd_9e3f";

bool isMountPoint(const std::string& path) {
    struct stat self{}, parent{};
    return ::stat(path.c_str(), &self) == 0 && ::stat((path + "/..").c_str(), &parent) == 0 && self.st_dev != parent.st_dev;
}

// Every file below `folder` (its relative path) with its bytes: what the
// account holds, read through mounted members too. A volume's own records
// of the program (hidden files at its root) are no data of the account.
std::map<std::string, std::string> accountFiles(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (auto it = std::filesystem::recursive_directory_iterator(folder); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        if (it->symlink_status().type() != std::filesystem::file_type::regular) continue;
        const auto& path = it->path();
        if (path.filename().string().front() == '.' && isMountPoint(path.parent_path().string())) continue;
        files[std::filesystem::relative(path, folder).string()] = readFile(path.string());
    }
    return files;
}

// The files missing, added or changed since `before`, one a line; empty when none.
std::string changedFiles(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& now) {
    std::string out;
    for (const auto& [path, bytes] : before) {
        const auto found = now.find(path);
        if (found == now.end()) out += "missing " + path + "\n";
        else if (found->second != bytes) out += "changed " + path + "\n";
    }
    for (const auto& [path, bytes] : now)
        if (!before.count(path)) out += "added " + path + "\n";
    return out;
}

class DataDirsWeChatFlow : public DataDirsWindowFixture {
protected:
    void SetUp() override {
        DataDirsWindowFixture::SetUp();
        if (IsSkipped()) return;
        if (!std::getenv("MOORWICK_BENCH_FD")) GTEST_SKIP() << "this world has no test bench";
        worldHost({"populate"});
        weChat.name = "WeChat.app";
        weChat.path = "/Applications/WeChat.app";
        weChat.bundlePath = weChat.path;
    }

    // The window on WeChat's data with the account split switched on.
    void openOnWeChat(const std::string& drive) {
        openWindow();
        window->lists().chooseExternalFolder(drive);
        clickApp(weChat);
        QCheckBox* split = pane().findChild<QCheckBox*>("weChatSplit");
        ASSERT_TRUE(split);
        ASSERT_TRUE(waitUntil([&] { return !model().state().isScanning && split->isVisible(); }, longWait))
            << "the switch is offered for WeChat";
        ASSERT_FALSE(split->isChecked());
        QTest::mouseClick(split, Qt::LeftButton);
        ASSERT_TRUE(model().partialWeChatMigrationEnabled());
    }
    const DataDirItem* listed(const std::string& path) {
        for (const auto& item : model().state().libraryItems)
            if (item.path == path) return &item;
        return nullptr;
    }
    // Starts the split of the account from its row: its sheet, then the
    // guidance of the drive.
    void splitFromRow(const std::string& account) {
        auto* buttons = buttonsOf(account, DataDirStatus::local);
        ASSERT_TRUE(buttons);
        // A container moves onto a volume only: its one move button is that.
        QAbstractButton* mount = buttonNamed(buttons, "迁移");
        ASSERT_TRUE(mount);
        QTest::mouseClick(mount, Qt::LeftButton);
        WeChatAccountMigrationSheet* sheet = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            QDialog* shown = page->view()->presentedSheet();
            sheet = shown ? shown->findChild<WeChatAccountMigrationSheet*>() : nullptr;
            return sheet != nullptr;
        })) << "the account's sheet";
        ASSERT_TRUE(sheet->modeButton(WeChatAccountMigrationModel::Mode::split)->isChecked()) << "split is preselected";
        ASSERT_TRUE(waitUntil([&] { return sheet->startButton()->isEnabled(); }, longWait)) << "the account is measured";
        QTest::mouseClick(sheet->startButton(), Qt::LeftButton);
        ASSERT_TRUE(model().state().selectedApp);
        answerIn("迁移「" + model().state().selectedApp->displayName() + "」的数据", "迁移数据");
    }
    std::string statusOf(const std::string& path) {
        const DataDirItem* item = listed(path);
        return item ? item->status : "not listed";
    }
    // The row's buttons once the browser shows it in one of the statuses.
    DataDirOperationButtons* rowShowsOneOf(const std::string& path, const std::set<std::string>& statuses) {
        DataDirOperationButtons* found = nullptr;
        waitUntil([&] {
            if (model().state().isScanning) return false;
            auto* row = pane().browser()->row(path);
            if (!row || !statuses.count(row->model().row.item.status)) return false;
            found = dynamic_cast<DataDirOperationButtons*>(row->actions());
            return found != nullptr;
        }, longWait);
        return found;
    }
    int64_t migratedBytes() {
        auto s = model().state().appDataSizeSummaries.find(weChat.id());
        return s == model().state().appDataSizeSummaries.end() ? 0 : s->second.migratedBytes;
    }

    AppItem weChat;
};

}  // namespace

TEST_F(DataDirsWeChatFlow, AnAccountSplitsOntoVolumesFromItsRowAndComesBackWhole) {
    const std::string drive = attachWorldDisk("WeChat Drive", "512M");
    const auto before = accountFiles(splitAccount);
    openOnWeChat(drive);

    // Every account of the container is a row; one with both media members
    // lists them.
    ASSERT_TRUE(buttonsOf(splitAccount, DataDirStatus::local));
    for (const auto& name : listedNamesStartingWith(weChatFiles, "wxid_"))
        EXPECT_TRUE(listed(weChatFiles + "/" + name)) << name << " is listed";
    ASSERT_TRUE(listed(splitAccount));
    const DataDirItem shown = *listed(splitAccount);
    const DataDirItem* row = &shown;
    ASSERT_EQ(row->weChatSplitMembers.size(), 2u);
    EXPECT_EQ((std::set<std::string>{row->weChatSplitMembers[0].path, row->weChatSplitMembers[1].path}),
              (std::set<std::string>{splitAccount + "/msg", splitAccount + "/business"}));
    const int64_t membersBytes = row->weChatSplitMembers[0].sizeBytes + row->weChatSplitMembers[1].sizeBytes;
    ASSERT_GT(membersBytes, 0);

    splitFromRow(splitAccount);
    auto moved = finishedJob(1);
    ASSERT_EQ(moved->status(), MigrationJob::Status::completed) << moved->message();
    EXPECT_EQ(moved->title(), "拆分迁移微信账号数据 · " + row->name);
    for (const char* member : {"/msg", "/business"}) {
        EXPECT_TRUE(store->record(splitAccount + member)) << member << " is journaled";
        EXPECT_TRUE(isMountPoint(splitAccount + member)) << member << " is on a volume of its own";
    }
    EXPECT_FALSE(store->record(splitAccount)) << "the account itself stays";
    EXPECT_FALSE(isMountPoint(splitAccount + "/db_storage"));
    EXPECT_EQ(changedFiles(before, accountFiles(splitAccount)), "") << "the account reads as before";

    // The row and the list's sizes follow.
    auto* buttons = buttonsOf(splitAccount, DataDirStatus::mounted);
    ASSERT_TRUE(buttons);
    ASSERT_TRUE(waitUntil([&] { return has(statsTexts(), "1 个挂载迁移"); }));
    ASSERT_TRUE(waitUntil([&] { return migratedBytes() >= membersBytes; }, longWait)) << migratedBytes();

    // And back to this Mac.
    QAbstractButton* restore = buttonNamed(buttons, "还原");
    ASSERT_TRUE(restore);
    QTest::mouseClick(restore, Qt::LeftButton);
    answerIn("还原微信账号数据", "还原");
    auto back = finishedJob(2);
    ASSERT_EQ(back->status(), MigrationJob::Status::completed) << back->message();
    EXPECT_EQ(back->title(), "还原微信账号数据 · " + row->name);
    for (const char* member : {"/msg", "/business"}) {
        EXPECT_FALSE(store->record(splitAccount + member)) << member;
        EXPECT_FALSE(isMountPoint(splitAccount + member)) << member;
    }
    EXPECT_EQ(changedFiles(before, accountFiles(splitAccount)), "") << "the account came back whole";
    ASSERT_TRUE(buttonsOf(splitAccount, DataDirStatus::local));
    ASSERT_TRUE(waitUntil([&] { return !has(statsTexts(), "1 个挂载迁移"); }));
}

TEST_F(DataDirsWeChatFlow, AMemberThatCannotBeReadStopsTheSplitWithNothingLostAndTheRetryFinishesIt) {
    const std::string drive = attachWorldDisk("WeChat Retry", "512M");
    // A favourite of the account's that the move cannot read: msg moves
    // first, then business fails.
    const std::string unreadable = splitAccount + "/business/favorite/data/2026-11/a71f.dat";
    ASSERT_TRUE(std::filesystem::is_regular_file(unreadable)) << "the sample has the favourite";
    const auto before = accountFiles(splitAccount);
    ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
    openOnWeChat(drive);

    splitFromRow(splitAccount);
    auto failed = finishedJob(1);
    ASSERT_EQ(failed->status(), MigrationJob::Status::attention) << "failed, to be retried: " << failed->message();
    // The task's recovery (its button in the task list) shows the failure on
    // the page with a retry; while it waits, the account is whole.
    ASSERT_TRUE(failed->recoveryAction());
    failed->recoveryAction()();
    ASSERT_TRUE(waitUntil([&] {
        auto* sheet = page->view()->requestSheet()->sheetView();
        return sheet && sheet->model().request().title == "数据操作未完成";
    }, longWait));
    EXPECT_TRUE(store->record(splitAccount + "/msg")) << "the member before stays moved";
    EXPECT_TRUE(isMountPoint(splitAccount + "/msg"));
    EXPECT_FALSE(store->record(splitAccount + "/business")) << "the failing member stays at home";
    EXPECT_FALSE(isMountPoint(splitAccount + "/business"));
    ASSERT_EQ(::chmod(unreadable.c_str(), 0644), 0);
    EXPECT_EQ(changedFiles(before, accountFiles(splitAccount)), "") << "nothing of the account is lost";

    answerIn("数据操作未完成", "重试");
    // The retry runs the job again in place: the same job, a new attempt.
    std::shared_ptr<MigrationJob> retried;
    ASSERT_TRUE(waitUntil([&] {
        retried = onlyJob();
        return retried && retried != failed && jobFinished(retried);
    }, longWait));
    EXPECT_EQ(retried->id, failed->id);
    ASSERT_EQ(retried->status(), MigrationJob::Status::completed) << retried->message();
    EXPECT_EQ(center->jobs().size(), 1u);
    for (const char* member : {"/msg", "/business"}) {
        EXPECT_TRUE(store->record(splitAccount + member)) << member;
        EXPECT_TRUE(isMountPoint(splitAccount + member)) << member;
    }
    EXPECT_EQ(changedFiles(before, accountFiles(splitAccount)), "");

    // The account retried into place comes back as any other.
    auto* buttons = buttonsOf(splitAccount, DataDirStatus::mounted);
    ASSERT_TRUE(buttons);
    QTest::mouseClick(buttonNamed(buttons, "还原"), Qt::LeftButton);
    answerIn("还原微信账号数据", "还原");
    auto back = finishedJob(2);
    ASSERT_EQ(back->status(), MigrationJob::Status::completed) << back->message();
    EXPECT_EQ(changedFiles(before, accountFiles(splitAccount)), "");
}

// The drive pulled after the split: the account's row says its volumes are
// gone and nothing is written in their place; plugged back, the row goes on
// with the split, the members are mounted again and the account reads as
// before.
TEST_F(DataDirsWeChatFlow, ASplitAccountWhoseDriveIsPulledIsMountedAgainFromItsRowOnceItIsBack) {
    const std::string drive = attachWorldDisk("WeChat Pulled", "512M");
    const auto before = accountFiles(secondAccount);
    openOnWeChat(drive);
    splitFromRow(secondAccount);
    auto moved = finishedJob(1);
    ASSERT_EQ(moved->status(), MigrationJob::Status::completed) << moved->message();

    detachWorldDisk("WeChat Pulled");
    model().scans().reloadCurrentTab(false, false);
    ASSERT_TRUE(rowShowsOneOf(secondAccount, {DataDirStatus::volumeMissing, DataDirStatus::awaitingMount}))
        << "the row tells the volumes are gone: " << statusOf(secondAccount);
    for (const char* member : {"/msg", "/business"}) {
        EXPECT_TRUE(store->record(secondAccount + member)) << member << " keeps its record";
        EXPECT_FALSE(isMountPoint(secondAccount + member)) << member;
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(secondAccount + "/db_storage/message/message_0.db")) << "the rest stays home";

    attachWorldDisk("WeChat Pulled", "");
    model().scans().reloadCurrentTab(false, false);
    // Plugged back, the volumes wait to be mounted at the account: the row
    // goes on with the split, which mounts what the journal holds.
    DataDirOperationButtons* back = rowShowsOneOf(secondAccount, {DataDirStatus::awaitingMount});
    ASSERT_TRUE(back) << statusOf(secondAccount);
    QAbstractButton* resume = buttonNamed(back, "继续");
    ASSERT_TRUE(resume);
    QTest::mouseClick(resume, Qt::LeftButton);
    answerIn("迁移「" + model().state().selectedApp->displayName() + "」的数据", "迁移数据");
    auto mounted = finishedJob(2);
    ASSERT_EQ(mounted->status(), MigrationJob::Status::completed) << mounted->message();
    ASSERT_TRUE(buttonsOf(secondAccount, DataDirStatus::mounted));
    for (const char* member : {"/msg", "/business"}) EXPECT_TRUE(isMountPoint(secondAccount + member)) << member;
    EXPECT_EQ(changedFiles(before, accountFiles(secondAccount)), "") << "the account reads as before";
}
