// The sheet of every pending item: an application move that stopped with
// its copy on the drive is listed there with the copy and its size (it was
// never shown: the sheet said nothing was pending), and a folder moved by
// link shows its old copy with the actions its state allows, each going
// where the program settles it.
#include "tests/ui/tasks/TaskViewsFixture.hpp"
#include "core/l10n/Localization.hpp"
#include "ui/tasks/DataCleanupResolutionHost.hpp"
#include "ui/tasks/DataMigrationTaskRecoveryView.hpp"
#include "ui/tasks/DataTaskRecoveryModel.hpp"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>

#include <filesystem>

using namespace moorwick;
using namespace moorwick::test;

namespace {

namespace fs = std::filesystem;
using Action = PendingItem::Action;
using Content = DataTaskRecoveryModel::Content;

class PendingItemsSheetTest : public TaskViewsTest {
protected:
    // An application move stopped while its copy was made on the drive.
    AppTransferRecord stoppedMove() {
        AppTransferRecord t;
        t.operationID = opC;
        t.appName = "Notes";
        t.sourcePath = dir / "Applications/Notes.app";
        t.destinationPath = dir / "Drive/Notes.app";
        t.stagePath = dir / "Drive/.moorwick-stage";
        t.phase = AppTransferRecord::Phase::copying;
        fs::create_directories(t.stagePath + "/Contents");
        writeFile(t.stagePath + "/Contents/Info.plist", "0123456789");
        return t;
    }
    // A folder moved by link whose old copy of 4 bytes waits beside it.
    DataTransferRecord switchedWithOldCopy() {
        auto t = retainedTransfer(dir / "Containers/x", opB, 100);
        fs::create_directories(*t.backupPath);
        writeFile(*t.backupPath + "/state", "data");
        return t;
    }
    void load(DataTaskRecoveryModel& model) {
        model.load();
        ASSERT_TRUE(waitUntil([&] { return !model.loading(); })) << "the sheet never loaded";
        ASSERT_FALSE(model.errorMessage()) << *model.errorMessage();
    }
};

TEST_F(PendingItemsSheetTest, AnApplicationMovesCopyOnTheDriveIsListed) {
    journal.writeDocument(journalWith({}));
    pendingApplications.records = {stoppedMove()};
    DataTaskRecoveryModel model(nullptr, services());
    load(model);
    EXPECT_EQ(model.content(), Content::records) << "not: no pending move records were found";
    ASSERT_EQ(model.selection().items.size(), 1u);
    const auto& item = model.selection().items[0];
    EXPECT_EQ(item.source, PendingItem::Source::application);
    ASSERT_EQ(item.copies.size(), 1u);
    EXPECT_EQ(item.copies[0].path, pendingApplications.records[0].stagePath);
    EXPECT_EQ(item.copies[0].size.bytes, 10);

    // The stand-in sheet names the copy with its size and retries the move.
    DataMigrationTaskRecoveryView sheet(nullptr, services());
    sheet.show();
    ASSERT_TRUE(waitUntil([&] { return !sheet.model().loading(); }));
    PendingRecordsList* list = nullptr;
    for (auto* widget : sheet.findChildren<QWidget*>())
        if (auto* found = dynamic_cast<PendingRecordsList*>(widget)) list = found;
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->recordLines().size(), 1);
    const std::string line = list->recordLines()[0].toStdString();
    EXPECT_NE(line.find(item.copies[0].path), std::string::npos) << line;
    EXPECT_NE(line.find(item.copies[0].size.formattedSize()), std::string::npos) << line;
    ASSERT_NE(sheet.button(QString::fromStdString(localized("重试"))), nullptr);
    QTest::mouseClick(sheet.button(QString::fromStdString(localized("重试"))), Qt::LeftButton);
    center->waitForWorkers();
    EXPECT_EQ(retriedApplications, std::vector<std::string>{opC}) << "the application transfer's own retry";
    EXPECT_TRUE(maintenanceRuns.empty()) << "not the data stage";
}

TEST_F(PendingItemsSheetTest, AnOldCopyIsKeptOrRemovedOnlyWhereItsStateAllows) {
    auto switched = switchedWithOldCopy();
    auto copying = symlinkMigration(dir / "Containers/y", dir / "Drive/y", opA);
    copying.phase = DataTransferRecord::Phase::copying;
    journal.writeDocument(journalWith({switched, copying}));
    DataTaskRecoveryModel model(nullptr, services());
    load(model);
    ASSERT_EQ(model.selection().items.size(), 2u);
    ASSERT_NE(model.item(opB), nullptr);
    EXPECT_EQ(model.item(opB)->actions, (std::vector<Action>{Action::retry, Action::keep, Action::remove}));
    ASSERT_NE(model.item(opA), nullptr);
    EXPECT_EQ(model.item(opA)->actions, std::vector<Action>{Action::retry});

    // A removal the state does not allow submits nothing; an allowed one is
    // the data stage's retry of that transfer, whose removal proves each file.
    model.removeOldCopy(opA);
    model.removeOldCopy(opB);
    center->waitForWorkers();
    EXPECT_EQ(maintenanceRuns, std::vector<std::string>{opB});

    // Keeping is recorded in the journal, and the sheet reads it again.
    model.keepOldCopy(opA);
    model.keepOldCopy(opB);
    ASSERT_TRUE(waitUntil([&] {
        return !model.loading() && model.item(opB) && !model.item(opB)->allows(Action::keep);
    })) << "the sheet never showed the decision";
    ASSERT_TRUE(journal.store.transfer(opB));
    EXPECT_EQ(journal.store.transfer(opB)->cleanupDisposition, DataTransferRecord::CleanupDisposition::keep);
    EXPECT_FALSE(journal.store.transfer(opA)->cleanupDisposition);
    ASSERT_NE(model.item(opB), nullptr);
    EXPECT_EQ(model.item(opB)->actions, (std::vector<Action>{Action::retry, Action::remove}));
}

// A folder the journal links to external storage whose folder pair was
// removed is listed with the way back to its pair; a folder of a saved pair,
// a data folder of an application, and every link while the saved pairs
// cannot be read are not.
TEST_F(PendingItemsSheetTest, AFolderWhosePairWasRemovedIsListedWithTheWayBackToIt) {
    auto link = [](const std::string& op, const std::string& original, const std::string& destination,
                   const std::string& type) {
        ManagedDataLinkRecord l;
        l.operationID = op;
        l.originalPath = original;
        l.destinationPath = destination;
        l.destinationIdentity = identity(40, volumeX);
        l.appName = original.substr(original.rfind('/') + 1);
        l.dataDirType = type;
        l.createdAt = at(0);
        return l;
    };
    const std::string home = dir / "Home";
    auto document = journalWith({});
    document.managedLinks = {link(opA, home + "/Projects", dir / "Drive/Pairs/Projects", "自定义"),
                             link(opB, home + "/Kept", dir / "Drive/Pairs/Kept", "自定义"),
                             link(opC, home + "/Library/Application Support/Notes",
                                  dir / "Drive/Notes", "Application Support")};
    journal.writeDocument(document);
    std::optional<std::vector<CustomDirConfig>> saved =
        std::vector<CustomDirConfig>{{"1B2C3D4E-5F6A-4B7C-8D9E-0F1A2B3C4D5E", home + "/Kept", dir / "Drive/Pairs", 0,
                                      CustomDirConfig::Carrier::link}};
    std::vector<CustomDirConfig> readopted;
    auto withPairs = [&] {
        auto s = services();
        s.savedPairs = [&] { return saved; };
        s.readoptPair = [&](const CustomDirConfig& pair) { readopted.push_back(pair); };
        return s;
    };
    const auto listed = [](const DataTaskRecoveryModel& model) {
        std::vector<std::string> out;
        for (const auto& item : model.selection().items)
            if (item.source == PendingItem::Source::folderPair) out.push_back(item.operationID);
        return out;
    };
    {
        DataTaskRecoveryModel model(nullptr, withPairs());
        load(model);
        EXPECT_EQ(listed(model), std::vector<std::string>{opA});
        ASSERT_NE(model.item(opA), nullptr);
        EXPECT_EQ(model.item(opA)->actions, std::vector<Action>{Action::restorePair});
    }
    {
        saved.reset();
        DataTaskRecoveryModel model(nullptr, withPairs());
        load(model);
        EXPECT_TRUE(listed(model).empty()) << "the pairs are unknown, so no link is without one";
        saved.emplace();
    }

    // The stand-in sheet names the folder and where it is linked, and brings its pair back.
    DataMigrationTaskRecoveryView sheet(nullptr, withPairs());
    sheet.show();
    ASSERT_TRUE(waitUntil([&] { return !sheet.model().loading(); }));
    ASSERT_FALSE(sheet.model().errorMessage()) << *sheet.model().errorMessage();
    PendingRecordsList* list = nullptr;
    for (auto* widget : sheet.findChildren<QWidget*>())
        if (auto* found = dynamic_cast<PendingRecordsList*>(widget)) list = found;
    ASSERT_NE(list, nullptr);
    QStringList lines = list->recordLines();
    ASSERT_EQ(lines.size(), 2) << "both pairless folders";
    EXPECT_NE(lines.join("\n").toStdString().find(dir / "Drive/Pairs/Projects"), std::string::npos)
        << lines.join("\n").toStdString();
    EXPECT_EQ(sheet.button(QString::fromStdString(localized("重试"))), nullptr) << "nothing there to retry";
    QPushButton* back = sheet.button(QString::fromStdString(localized("恢复目录配对")));
    ASSERT_NE(back, nullptr);
    QTest::mouseClick(back, Qt::LeftButton);
    ASSERT_EQ(readopted.size(), 1u);
    EXPECT_EQ(readopted[0].localPath, home + "/Projects");
    EXPECT_EQ(readopted[0].externalBasePath, dir / "Drive/Pairs");
    EXPECT_EQ(readopted[0].carrier, CustomDirConfig::Carrier::link);
}

// The same for a folder of a pair that moved it onto a volume: the journal
// keeps the volume mounted at the folder, and the pair comes back onto the
// drive the volume lives on. A volume of a saved pair and an application's
// are not listed.
TEST_F(PendingItemsSheetTest, AFolderWhoseVolumePairWasRemovedIsListedAndItsPairComesBack) {
    const std::string home = dir / "Home";
    auto volume = [&](const std::string& folder, const char* uuid, const std::string& type) {
        ContainerMountRecord m = mountRecord(folder, uuid);
        m.dataDirType = type;
        m.externalRootPath = dir / "Drive";
        m.volumeName = "Moorwick-" + folder.substr(folder.rfind('/') + 1);
        return m;
    };
    auto document = journalWith({});
    document.mounts = {volume(home + "/Shots", volumeX, "自定义"), volume(home + "/Kept", volumeY, "自定义"),
                       volume(home + "/Library/Containers/com.example.notes", "0A0B0C0D-1111-4222-8333-444444444444",
                              "container")};
    journal.writeDocument(document);
    std::vector<CustomDirConfig> readopted;
    auto s = services();
    s.savedPairs = [&] {
        return std::optional<std::vector<CustomDirConfig>>(std::vector<CustomDirConfig>{
            {"1B2C3D4E-5F6A-4B7C-8D9E-0F1A2B3C4D5E", home + "/Kept", dir / "Drive", 0, CustomDirConfig::Carrier::volume}});
    };
    s.readoptPair = [&](const CustomDirConfig& pair) { readopted.push_back(pair); };
    DataTaskRecoveryModel model(nullptr, s);
    load(model);
    std::vector<std::string> listed;
    for (const auto& item : model.selection().items)
        if (item.source == PendingItem::Source::folderPair) listed.push_back(item.location);
    EXPECT_EQ(listed, std::vector<std::string>{home + "/Shots"});
    const PendingItem* item = model.item(home + "/Shots");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->actions, std::vector<Action>{Action::restorePair});
    ASSERT_FALSE(item->notes.empty());
    EXPECT_EQ(item->notes[0], localizedFormat("目录配对已移除，文件夹仍挂载着外部存储「%1$@」上的卷「%2$@」",
                                              {dir / "Drive", "Moorwick-Shots"}));

    model.restorePair(home + "/Shots");
    ASSERT_TRUE(waitUntil([&] { return !model.loading(); }));
    ASSERT_FALSE(model.errorMessage()) << *model.errorMessage();
    ASSERT_EQ(readopted.size(), 1u);
    EXPECT_EQ(readopted[0].localPath, home + "/Shots");
    EXPECT_EQ(readopted[0].externalBasePath, dir / "Drive");
    EXPECT_EQ(readopted[0].carrier, CustomDirConfig::Carrier::volume);
}

// A link whose folder outside is not named like the folder here has no pair
// to come back as: the sheet says so and saves nothing.
TEST_F(PendingItemsSheetTest, AFolderLinkedUnderAnotherNameGetsNoPair) {
    ManagedDataLinkRecord l;
    l.operationID = opA;
    l.originalPath = dir / "Home/Projects";
    l.destinationPath = dir / "Drive/Pairs/Projects 2";
    l.destinationIdentity = identity(40, volumeX);
    l.appName = "Projects";
    l.dataDirType = "自定义";
    l.createdAt = at(0);
    auto document = journalWith({});
    document.managedLinks = {l};
    journal.writeDocument(document);
    auto s = services();
    s.savedPairs = [] { return std::optional<std::vector<CustomDirConfig>>(std::vector<CustomDirConfig>{}); };
    bool saved = false;
    s.readoptPair = [&](const CustomDirConfig&) { saved = true; };
    DataTaskRecoveryModel model(nullptr, s);
    load(model);
    model.restorePair(opA);
    EXPECT_FALSE(saved);
    ASSERT_TRUE(model.errorMessage());
    EXPECT_EQ(*model.errorMessage(),
              localizedFormat("无法恢复目录配对：外部存储上的文件夹与本机文件夹不同名：%@", {l.destinationPath}));
}

// A record whose snapshot beside the journal is gone is listed with its
// folder, the missing file, a way to read the journal again and a way to
// forget it, beside the other records, which keep their own actions.
// Forgetting asks first, saying what is kept; confirmed, the record leaves
// the journal with its bytes kept beside it, and the other record stays.
TEST_F(PendingItemsSheetTest, ARecordThatCannotBeReadIsListedBesideTheOthersAndForgottenAfterAsking) {
    auto damaged = symlinkMigration(dir / "Containers/z", dir / "Drive/z", opC);
    plist::Value stored = journalWith({switchedWithOldCopy(), damaged}).encoded();
    const std::string missing(64, 'a');
    plist::Value named{plist::Dictionary{}};
    named.set("keptBeside", missing);
    named.set("byteCount", int64_t{100000});
    (*stored.mutableDictionary())["transfers"].mutableArray()->at(1).set("sourceBaseline", named);
    const plist::Value damagedEntry = stored.find("transfers")->arrayValue()->at(1);
    fs::create_directories(fs::path(journal.journal).parent_path());
    writeFile(journal.journal, stored.serialize(plist::Format::binary), 0600);

    DataTaskRecoveryModel model(nullptr, services());
    load(model);
    ASSERT_NE(model.item(opB), nullptr) << "the readable record is listed as before";
    EXPECT_EQ(model.item(opB)->actions, (std::vector<Action>{Action::retry, Action::keep, Action::remove}));
    ASSERT_EQ(model.selection().unreadable.size(), 1u);
    const std::string key = pending_items::unreadableKey(model.selection().unreadable[0]);
    const PendingItem* unreadable = model.item(key);
    ASSERT_NE(unreadable, nullptr);
    EXPECT_EQ(unreadable->source, PendingItem::Source::unreadableRecord);
    EXPECT_EQ(unreadable->location, dir / "Containers/z");
    EXPECT_EQ(unreadable->actions, std::vector<Action>{Action::forgetRecord});
    ASSERT_EQ(unreadable->notes.size(), 3u);
    EXPECT_NE(unreadable->notes[1].find(journal.journal + "." + missing), std::string::npos) << unreadable->notes[1];
    EXPECT_EQ(unreadable->notes[2], localizedFormat("记录类型：%@", {localized("迁移记录")}));

    DataMigrationTaskRecoveryView sheet(nullptr, services());
    sheet.show();
    ASSERT_TRUE(waitUntil([&] { return !sheet.model().loading(); }));
    PendingRecordsList* list = nullptr;
    for (auto* widget : sheet.findChildren<QWidget*>())
        if (auto* found = dynamic_cast<PendingRecordsList*>(widget)) list = found;
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->recordLines().size(), 2);
    const std::string line = list->recordLines()[1].toStdString();
    for (const auto& part : {localized("迁移记录无法读取，数据和记录已保留，未继续更改。"), dir / "Containers/z",
                             journal.journal + "." + missing})
        EXPECT_NE(line.find(part), std::string::npos) << line;
    EXPECT_NE(sheet.button(QString::fromStdString(localized("刷新"))), nullptr) << "the way to read it again";

    // Forgetting asks first: nothing changes until it is confirmed.
    const std::string before = journal.bytes();
    auto* forget = sheet.button(QString::fromStdString(localized("忘记此记录")));
    ASSERT_NE(forget, nullptr);
    QTest::mouseClick(forget, Qt::LeftButton);
    const auto& question = sheet.confirmation().request();
    ASSERT_TRUE(question) << "the record is forgotten without a question";
    EXPECT_EQ(question->intro, std::optional<std::string>(dir / "Containers/z"));
    std::vector<std::string> bullets;
    for (const auto& bullet : question->bullets) bullets.push_back(bullet.text);
    EXPECT_EQ(bullets, (std::vector<std::string>{localized("文件夹和外部存储上的副本都保持原样，不会被删除或移动"),
                                                 localized("这条记录及其附属文件会改名保留在迁移记录旁边，不会被删除"),
                                                 localized("软件将不再完成或撤回这次操作，之后请自行检查这些文件")}));
    ASSERT_EQ(question->actions.size(), 1u);
    EXPECT_FALSE(question->actions[0].isDefault);
    EXPECT_EQ(journal.bytes(), before);

    WarningSheetRequest confirmed = *question;
    confirmed.actions[0].handler();
    ASSERT_TRUE(waitUntil([&] { return !sheet.model().loading() && sheet.model().selection().unreadable.empty(); }))
        << "the record is still listed";
    ASSERT_FALSE(sheet.model().errorMessage()) << *sheet.model().errorMessage();
    EXPECT_NE(sheet.model().item(opB), nullptr) << "the other record is still there";
    EXPECT_TRUE(journal.store.recordsForInspection().unreadableTransfers.empty());
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(fs::path(journal.journal).parent_path()))
        if (e.path().filename().string().find(".forgotten-") != std::string::npos) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << "the record is not kept beside the journal";
    EXPECT_EQ(plist::Value::parse(readFile(aside[0])), damagedEntry);
}

// A damaged entry of another kind is listed with its kind and the folder it
// still names, as one line of text; one that names nothing says what it
// holds instead. A mount record is not forgotten while a volume is mounted
// at its folder.
TEST_F(PendingItemsSheetTest, ADamagedEntryOfAnotherKindIsListedWithItsKindAndWhatItHolds) {
    const std::string folder = dir / "Containers/two\nlines";
    plist::Value stored = journalWith({switchedWithOldCopy()}).encoded();
    plist::Value mount = mountRecord(folder, volumeY).encoded();
    mount.set("volumeName", int64_t{1});
    (*stored.mutableDictionary())["mounts"].mutableArray()->push_back(mount);
    (*stored.mutableDictionary())["managedLinks"].mutableArray()->push_back(plist::Value(int64_t{5}));
    (*stored.mutableDictionary())["remountInterventions"].mutableDictionary()->emplace(volumeY, plist::Value(int64_t{3}));
    fs::create_directories(fs::path(journal.journal).parent_path());
    writeFile(journal.journal, stored.serialize(plist::Format::binary), 0600);

    DataTaskRecoveryModel model(nullptr, services());
    load(model);
    ASSERT_NE(model.item(opB), nullptr);
    ASSERT_EQ(model.selection().unreadable.size(), 3u);
    std::map<JournalEntryKind, const PendingItem*> listed;
    for (const auto& u : model.selection().unreadable) listed[u.kind] = model.item(pending_items::unreadableKey(u));
    const PendingItem* damagedMount = listed[JournalEntryKind::mount];
    ASSERT_NE(damagedMount, nullptr);
    EXPECT_EQ(damagedMount->location.find('\n'), std::string::npos) << "a name writes no line of its own";
    EXPECT_NE(damagedMount->location.find("two"), std::string::npos);
    EXPECT_EQ(damagedMount->notes.at(2), localizedFormat("记录类型：%@", {localized("挂载记录")}));
    EXPECT_EQ(damagedMount->notes.at(3), localized("此文件夹上仍挂载着卷时，不能忘记这条挂载记录；请先推出该卷。"));
    const PendingItem* damagedLink = listed[JournalEntryKind::link];
    ASSERT_NE(damagedLink, nullptr);
    EXPECT_EQ(damagedLink->notes.at(2), localizedFormat("记录类型：%@", {localized("链接记录")}));
    EXPECT_EQ(damagedLink->notes.at(3),
              localized("这条记录读不出文件夹：忘记它之前，符号链接迁移及其还原都不会进行，挂载迁移不受影响。"));
    // A damaged remount reason is about the folder of its volume's mount record, even a damaged one.
    const PendingItem* damagedReason = listed[JournalEntryKind::remountIntervention];
    ASSERT_NE(damagedReason, nullptr);
    EXPECT_EQ(damagedReason->location, damagedMount->location);
    EXPECT_EQ(damagedReason->notes.at(2), localizedFormat("记录类型：%@", {localized("重新挂载原因记录")}));
    for (const auto* item : {damagedMount, damagedLink, damagedReason})
        EXPECT_EQ(item->actions, std::vector<Action>{Action::forgetRecord});
}

// A journal that cannot be read as a whole stops every listing: the sheet
// says so with the file and its cause, and offers nothing to forget.
TEST_F(PendingItemsSheetTest, AJournalThatCannotBeReadAtAllIsShownWithItsCause) {
    fs::create_directories(fs::path(journal.journal).parent_path());
    writeFile(journal.journal, "bplist00 not a property list", 0600);
    DataTaskRecoveryModel model(nullptr, services());
    model.load();
    ASSERT_TRUE(waitUntil([&] { return !model.loading(); }));
    ASSERT_TRUE(model.errorMessage());
    EXPECT_EQ(model.content(), Content::explanation);
    const std::string& text = *model.errorMessage();
    EXPECT_EQ(text.rfind(localized("迁移记录无法读取，数据和记录已保留，未继续更改。"), 0), 0u) << text;
    EXPECT_NE(text.find(journal.journal), std::string::npos) << text;
    EXPECT_TRUE(model.selection().items.empty());
    EXPECT_EQ(readFile(journal.journal), "bplist00 not a property list");
}

}  // namespace

// A path with no break in it (a digest as a file name) is shortened in the
// middle, never pushing the row's buttons past the list's edge, in the
// languages with the longest buttons and in one written right to left; the
// whole path stays in the tooltip and in the record's line.
TEST_F(PendingItemsSheetTest, AnUnbrokenPathKeepsTheRowsButtonsInsideTheList) {
    const std::string digest(64, 'a');
    const std::string path = "/Users/someone/Library/Caches/" + digest + "0123456789abcdef0123456789abcdef.blob";
    for (const char* language : {"zh-Hans", "de", "ar"}) {
        setLanguage(language);
        DataCleanupResolutionContent content;
        DataTransferRecord transfer = symlinkMigration(path, dir / "Drive/x", opA);
        content.transfers = {transfer};
        PendingItem item;
        item.operationID = opA;
        item.location = path;
        item.actions = {Action::retry, Action::keep, Action::remove};
        content.items = {item};
        content.onRetry = content.onKeep = content.onRemove = [](const std::string&) {};
        PendingRecordsList list(content);
        list.show();
        QCoreApplication::processEvents();
        const auto buttons = list.findChildren<QPushButton*>();
        ASSERT_EQ(buttons.size(), 4) << language << ": the row's three and the list's own";
        for (const auto* button : buttons) {
            const QRect shown(button->mapTo(&list, QPoint(0, 0)), button->size());
            EXPECT_GE(shown.left(), 0) << language << " " << button->text().toStdString();
            EXPECT_LE(shown.right(), list.width()) << language << " " << button->text().toStdString();
            EXPECT_TRUE(button->isVisible());
        }
        bool elided = false;
        for (const auto* label : list.findChildren<QLabel*>())
            if (label->toolTip().contains(QString::fromStdString(path))) {
                elided = true;
                EXPECT_FALSE(label->text().contains(QString::fromStdString(digest))) << language;
                EXPECT_LE(label->mapTo(&list, QPoint(label->width(), 0)).x(), list.width()) << language;
            }
        EXPECT_TRUE(elided) << language << ": the whole path is in no tooltip";
        ASSERT_FALSE(list.recordLines().isEmpty());
        EXPECT_TRUE(list.recordLines()[0].contains(QString::fromStdString(digest))) << "the record's line keeps the whole path";
    }
}
