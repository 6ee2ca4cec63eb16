// The smaller parts of the data views: the display options and their wrap
// row, the progress card's texts, the six steps, the custom folder row's
// menu and badge, and the WeChat account sheet with its measurement.
#include "tests/ui/UiTest.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "ui/data-browser/CustomDirRowModel.hpp"
#include "ui/data-browser/CustomDirRowView.hpp"
#include "ui/data-browser/DataDirProgressModel.hpp"
#include "ui/data-browser/ElidedLabel.hpp"
#include "ui/data-browser/DirectoryVisibility.hpp"
#include "ui/data-browser/DirectoryVisibilityModel.hpp"
#include "ui/data-browser/WeChatAccountMigrationSheet.hpp"
#include "ui/kit/AppSettingsViews.hpp"
#include "ui/kit/MigrationProgressViews.hpp"
#include "data/model/DataDirStatus.hpp"
#include "ui/data-browser/AppDataDirectoryRowModel.hpp"
#include "ui/data-browser/DataDirBadges.hpp"

#include <QHBoxLayout>
#include <QImage>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Checks small models and widgets of the data views against literal expected values, often through
// tables of cases run in a loop. The helpers snapshot, entry, menu and sizing build a plain input
// or a readable result, and a test then alters just the fields it is about. Widget tests show the
// widget and, where its layout or measurement settles through the event loop, process events or
// wait before reading it. Callbacks write into locals captured by reference, so those locals are
// declared before the widget that calls them. Most expected texts are the Chinese source strings;
// tests about other languages call setLanguage before building anything.
class DataBrowserParts : public UiTest {};

// The three flags stand in the order zero-byte, locked structure, non-migratable, and the pills
// follow that order, which is why the pill with the lock icon is at index 1.
TEST_F(DataBrowserParts, VisibilityOptionsCountPillsAndChips) {
    AppDataVisibilityOptions none;
    EXPECT_EQ(none.activeCount(), 0);
    EXPECT_TRUE(none.activePills().empty());
    AppDataVisibilityOptions all{true, true, true};
    EXPECT_EQ(all.activeCount(), 3);
    const auto pills = all.activePills();
    ASSERT_EQ(pills.size(), 3u);
    EXPECT_EQ(pills[0].title, "含零字节目录");
    EXPECT_EQ(pills[1].icon, "lock");
    EXPECT_EQ(pills[2].dismissLabel, "关闭「不支持迁移目录」");
    EXPECT_EQ(all.with(AppDataVisibilityOptions::Option::lockedStructure, false),
              (AppDataVisibilityOptions{true, false, true}));

    using directory_visibility::chipColors;
    // With the first flag true the hue is the accent in light and dark alike. With it false the
    // appearance decides: white in dark, primary in light.
    EXPECT_EQ(chipColors(true, false, Appearance::light).background, (NamedColor{"accent", 0.12}));
    EXPECT_EQ(chipColors(true, true, Appearance::dark).border, (NamedColor{"accent", 0.35}));
    EXPECT_EQ(chipColors(false, true, Appearance::dark).background, (NamedColor{"white", 0.10}));
    EXPECT_EQ(chipColors(false, false, Appearance::light).background, (NamedColor{"primary", 0.04}));
    EXPECT_EQ(chipColors(false, true, Appearance::light).border, (NamedColor{"primary", 0.20}));
    EXPECT_EQ(directory_visibility::badgeOffsetX(true), -5);
}

TEST_F(DataBrowserParts, WrapRowsBreakOnlyPastTheLimit) {
    using directory_visibility::wrapPlacement;
    using directory_visibility::wrapSize;
    // Without a limit the width is 40 + 6 + 30 + 6 + 50 = 132 and the height that of the tallest,
    // 12. At 76 two rows form, 12 + 6 + 8 = 26 high. At 75 neither 40 + 6 + 30 nor 30 + 6 + 50
    // fits, so the height is 10 + 6 + 12 + 6 + 8 = 42.
    const std::vector<QSize> three{{40, 10}, {30, 12}, {50, 8}};
    struct Case {
        std::optional<int> limit;
        QSize size;
    } cases[] = {
        {std::nullopt, {132, 12}},  // one row: widths plus the spacings
        {76, {76, 26}},             // 40 + 6 + 30 ends exactly at the limit and stays
        {75, {50, 42}},             // one point less and every subview gets a row
        {20, {50, 42}},             // a subview wider than the limit keeps a row of its own
    };
    for (const auto& c : cases) EXPECT_EQ(wrapSize(three, c.limit, 6, 6), c.size) << c.limit.value_or(-1);
    // An empty list has to be a case of its own: counting one gap fewer than there are items would
    // give a negative size.
    EXPECT_EQ(wrapSize({}, 100, 6, 6), QSize(0, 0));
    // The rectangle's width is the limit and its corner the starting point. The second item begins
    // at 10 + 40 + 6 = 56, the third wraps to 20 + 12 + 6 = 38. The 10 high item keeps y = 20
    // beside the 12 high one, so a row aligns its items at the top.
    const auto origins = wrapPlacement(three, QRect(10, 20, 76, 100), 6, 6);
    EXPECT_EQ(origins, (std::vector<QPoint>{{10, 20}, {56, 20}, {10, 38}}));

    // The pills in their row, and a dismissed pill switches its option off.
    AppDataVisibilityOptions options{true, false, true};
    AppDataVisibilityOptions changed;
    AppDataVisibilityActivePills row(options, [&](const AppDataVisibilityOptions& o) { changed = o; });
    row.resize(400, 40);
    row.show();
    ASSERT_EQ(row.pills().size(), 2u);
    // Pills are indexed among the active options. The second option is off here, so pill 1 belongs
    // to the third one, and the callback must receive the set with that flag cleared.
    QTest::mouseClick(row.pills()[1], Qt::LeftButton);
    EXPECT_EQ(changed, (AppDataVisibilityOptions{true, false, false}));
    // Right to left the first pill starts at the leading edge, the right one.
    row.setLayoutDirection(Qt::RightToLeft);
    // The new direction is applied by a later layout pass, hence the wait. QRect::right() is x +
    // width - 1 on both sides, so equality means the two edges share the same pixel column.
    EXPECT_TRUE(waitUntil([&] { return row.pills()[0]->geometry().right() == row.rect().right(); }))
        << row.pills()[0]->geometry().x();
    AppDataVisibilityActivePills empty(AppDataVisibilityOptions{}, {});
    EXPECT_TRUE(empty.isHidden());

    // The summary and its accessory side by side, or the accessory under it.
    auto* summary = new QWidget();
    summary->setFixedSize(200, 20);
    auto* accessory = new QWidget();
    accessory->setFixedSize(150, 20);
    // Side by side the two need 200 + 150 = 350 and a gap: 400 is enough, 300 is not. Stacked, the
    // height is 20 + 6 + 20 = 46 and the accessory starts at 20 + 6 = 26.
    VisibilityStatsAccessoryRow accessoryRow(summary, accessory);
    accessoryRow.resize(400, accessoryRow.heightForWidth(400));
    accessoryRow.show();
    QApplication::processEvents();
    EXPECT_TRUE(accessoryRow.isSideBySide());
    // Asked while the row is still 400 wide and side by side, so the height must come from the
    // width passed in and not from the present arrangement.
    EXPECT_EQ(accessoryRow.heightForWidth(300), 46);
    accessoryRow.resize(300, 46);
    QApplication::processEvents();
    EXPECT_FALSE(accessoryRow.isSideBySide());
    EXPECT_EQ(accessory->y(), 26);
}

TEST_F(DataBrowserParts, VisibilityPopoverResetsOnlyTheApplicationOptions) {
    // Starts with every flag set, a value neither click should report, so a callback that was not
    // called cannot pass for a correct result.
    AppDataVisibilityOptions changed{true, true, true};
    AppDataVisibilityPopover popover(AppDataVisibilityOptions{true, false, false},
                                     [&](const AppDataVisibilityOptions& o) { changed = o; });
    EXPECT_TRUE(popover.resetButton()->isEnabled());
    // The popover applies the click to its own current options: {true, false, false} becomes
    // {true, false, true}, with the first flag kept.
    popover.optionSwitch(AppDataVisibilityOptions::Option::nonMigratable)->click();
    EXPECT_EQ(changed, (AppDataVisibilityOptions{true, false, true}));
    popover.resetButton()->click();
    EXPECT_EQ(changed, AppDataVisibilityOptions{});
    AppDataVisibilityPopover off(AppDataVisibilityOptions{}, {});
    EXPECT_FALSE(off.resetButton()->isEnabled());
    // The popover is not shown, so isVisible() would be false whatever the button's state.
    // isVisibleTo() asks whether the button would appear if the popover did.
    EXPECT_FALSE(off.resetButton()->isVisibleTo(&off));

    // Both start at the opposite of what their chip should report: the first chip is off and turns
    // on, the second is on and turns off.
    bool zero = false, tool = true;
    ToolDirectoryVisibilityChips chips(false, true, [&](bool on) { zero = on; }, [&](bool on) { tool = on; });
    chips.show();
    QTest::mouseClick(chips.chips()[0], Qt::LeftButton);
    QTest::mouseClick(chips.chips()[1], Qt::LeftButton);
    EXPECT_TRUE(zero);
    EXPECT_FALSE(tool);
    // The chip flips its own state at the click; the callback here does not hand the new value
    // back to it.
    EXPECT_TRUE(chips.chips()[0]->isOn());
}

TEST_F(DataBrowserParts, TheVisibilityPillLinesUpWithTheButtonsBesideItAndItsCountStandsOverIt) {
    for (const AppDataVisibilityOptions& options : {AppDataVisibilityOptions{}, AppDataVisibilityOptions{true, false, true}}) {
        SCOPED_TRACE(options.activeCount());
        // A header row as the data page has one: a bordered button, the options, the filter.
        QWidget row;
        auto* line = new QHBoxLayout(&row);
        line->setContentsMargins(16, 14, 16, 10);
        auto* sort = new QPushButton(QStringLiteral("Sort"), &row);
        line->addWidget(sort);
        auto* visibility = new AppDataVisibilityButton(options, {}, &row);
        line->addWidget(visibility);
        auto* filter = new AppPopoverButton(QStringLiteral("Filter"), {}, AppPopoverController::Edge::bottom, &row);
        line->addWidget(filter);
        row.show();
        // Geometry is settled by the layout once the row is shown; read earlier, the centres
        // compared below would mean nothing.
        ASSERT_TRUE(waitUntil([&] { return visibility->isVisible() && visibility->height() > 0; }));
        // pillRect() is in the button's own coordinates, so it is moved by the button's position
        // into those of the row, where the neighbours' geometry lies.
        const QRect pill = visibility->pillRect().translated(visibility->pos());
        // QRect::center() gives whole pixels, so a tolerance of 0.5 allows no difference at all.
        EXPECT_NEAR(pill.center().y(), filter->geometry().center().y(), 0.5);
        EXPECT_NEAR(pill.center().y(), sort->geometry().center().y(), 0.5);
        QWidget* badge = visibility->countBadge();
        if (options.activeCount() == 0) {
            // Both having no badge and keeping a hidden one are accepted when nothing is active.
            // The loop then moves on, because the checks below dereference the badge.
            EXPECT_TRUE(!badge || !badge->isVisible());
            continue;
        }
        ASSERT_TRUE(badge && badge->isVisible());
        // The badge's geometry is used as row coordinates without translation, so these checks
        // hold their meaning only while the badge is a direct child of the row.
        EXPECT_TRUE(row.rect().contains(badge->geometry())) << "the count is drawn whole";
        EXPECT_LT(badge->geometry().top(), pill.top());
        EXPECT_GT(badge->geometry().bottom(), pill.top()) << "over the pill's corner";
        EXPECT_TRUE(badge->testAttribute(Qt::WA_TransparentForMouseEvents)) << "a click there is the button's";
    }
}

// The times are seconds on an arbitrary clock, with sampledAt serving as "now". They give 20
// seconds in total, 10 in the stage and none idle, and no test depends on the real time.
DataTransferProgress::Snapshot snapshot(DataTransferStage stage) {
    DataTransferProgress::Snapshot s;
    s.stage = stage;
    s.startedAt = 100;
    s.stageStartedAt = 110;
    s.lastActivityAt = 120;
    s.sampledAt = 120;
    return s;
}

TEST_F(DataBrowserParts, ProgressCardTextsFollowTheSnapshot) {
    DataDirProgressModel m;
    m.snapshot = snapshot(DataTransferStage::copying);
    // The fraction is an optional: this asserts that there is none before a total is set, which is
    // different from a fraction of zero.
    EXPECT_FALSE(m.copyFraction());
    EXPECT_EQ(m.statistics()->left, "已复制 " + LocalizedByteCountFormatter::string(0));
    m.snapshot.totalBytes = 1000;
    // More copied than the total, 1500 of 1000, is held at 1.0 by the model.
    m.snapshot.copiedBytes = 1500;
    EXPECT_EQ(m.copyFraction(), 1.0);
    EXPECT_EQ(m.statistics()->left.find("已复制 "), 0u);
    EXPECT_NE(m.statistics()->left.find(" / "), std::string::npos);

    // A rate is shown while the last activity is less than 3 seconds old and the rate is above
    // zero. Activity dated after the sample, an idle time of -1, counts as recent.
    struct Rate {
        double idle;
        std::optional<double> rate;
        bool shown;
    } rates[] = {{2.9, 1e6, true}, {3, 1e6, false}, {-1, 1e6, true}, {0, 0, false}, {0, std::nullopt, false}};
    for (const auto& r : rates) {
        m.snapshot.lastActivityAt = m.snapshot.sampledAt - r.idle;
        m.snapshot.copyBytesPerSecond = r.rate;
        EXPECT_EQ(m.statistics()->right.has_value(), r.shown) << r.idle;
    }

    m.snapshot = snapshot(DataTransferStage::verifying);
    // Outside copying the statistics count items instead of bytes, and with no finished item there
    // is no line at all.
    EXPECT_FALSE(m.statistics());
    m.snapshot.completedItems = 12;
    EXPECT_EQ(m.statistics(), (DataDirProgressModel::Statistics{"当前步骤已处理 12 项", std::nullopt}));

    // The notice begins at exactly 15 seconds. 3725 seconds are 3600 + 2 * 60 + 5 and read
    // 1:02:05.
    struct Idle {
        double seconds;
        const char* notice;
    } stalls[] = {{14.9, nullptr}, {15, "已 0:15 未收到新的文件进度，正在等待当前步骤返回。"},
                  {3725, "已 1:02:05 未收到新的文件进度，正在等待当前步骤返回。"}};
    for (const auto& s : stalls) {
        m.snapshot.lastActivityAt = m.snapshot.sampledAt - s.seconds;
        if (s.notice)
            EXPECT_EQ(m.stallNotice(), std::string(s.notice));
        else
            EXPECT_FALSE(m.stallNotice());
    }
    // Negative spans become zero and fractions are cut off, so 59.9 stays 0:59. Hours appear from
    // 3600 on, with the minutes then padded to two digits, and they run past 24 without turning
    // into days: 189 seconds after 26 hours is 26:03:09.
    struct Duration {
        double seconds;
        const char* text;
    } durations[] = {{-5, "0:00"}, {59.9, "0:59"}, {3599, "59:59"}, {3600, "1:00:00"}, {26 * 3600 + 189, "26:03:09"}};
    for (const auto& d : durations) EXPECT_EQ(DataDirProgressModel::duration(d.seconds), d.text);
    // From the snapshot's times: 120 - 100 = 20 and 120 - 110 = 10. The stall cases moved only
    // lastActivityAt, which neither text uses.
    EXPECT_EQ(m.elapsedText(), "已用时 0:20");
    EXPECT_EQ(m.stageElapsedText(), "此阶段 0:10");

    // The job's own marks win over the stage it reports.
    m.snapshot = snapshot(DataTransferStage::verifying);
    m.snapshot.hasEnteredCleanup = true;
    EXPECT_EQ(m.shownStage(), DataTransferStage::cleaning);
    m.snapshot = snapshot(DataTransferStage::switching);
    // The job promises to mark its entry switch and has not marked it yet, so the card still shows
    // preparing although the stage says switching.
    m.snapshot.tracksEntrySwitchBoundaries = true;
    EXPECT_EQ(m.shownStage(), DataTransferStage::preparing);
    m.snapshot.stepTitle = "自定义标题";
    m.snapshot.detail = "自定义说明";
    EXPECT_EQ(m.stageTitle(), "自定义标题");
    EXPECT_EQ(m.explanation(), "自定义说明");

    // A single unit needs no counter. With several, unitIndex counts from zero, so index 1 of 3
    // reads "2 / 3".
    m.snapshot.unitCount = 1;
    EXPECT_FALSE(m.counterText());
    m.snapshot.unitIndex = 1;
    m.snapshot.unitCount = 3;
    EXPECT_EQ(m.counterText(), "2 / 3");
    EXPECT_EQ(m.targetText(), "");
    // The application suffix is recognised whatever its case, and the name keeps its own spelling.
    // Other paths, as below, are shortened to their last two components.
    m.snapshot.directoryPath = "/Applications/Example.APP";
    EXPECT_EQ(m.targetText(), "当前应用：Example.APP");
    m.snapshot.directoryPath = "/Users/u/Library/Containers/com.tencent.xinWeChat/Data/xwechat_files/wxid/msg/video";
    EXPECT_EQ(m.targetText(), "当前目录：msg/video");
}

TEST_F(DataBrowserParts, DirectoryStepsMarkTheStepTheOperationIsIn) {
    // Steps are numbered from zero. The stage alone does not decide: verifying is step 0 before a
    // copy has started and 3 after it. Switching is step 4, except that a job tracking its switch
    // stays at 3 until it has entered it. Recovering goes back to 0 even after a copy, and the
    // cleanup mark does not move a preparing job off 0.
    struct Case {
        DataTransferStage stage;
        bool copied, tracks, enteredSwitch, cleanup;
        int step;
    } cases[] = {
        {DataTransferStage::scanning, false, false, false, false, 1},
        {DataTransferStage::verifying, false, false, false, false, 0},
        {DataTransferStage::verifying, true, false, false, false, 3},
        {DataTransferStage::copying, true, false, false, false, 2},
        {DataTransferStage::synchronizing, false, false, false, false, 0},
        {DataTransferStage::switching, true, true, false, false, 3},
        {DataTransferStage::switching, true, true, true, false, 4},
        {DataTransferStage::switching, true, false, false, false, 4},
        {DataTransferStage::cleaning, true, false, false, false, 5},
        {DataTransferStage::preparing, false, false, false, true, 0},
        {DataTransferStage::recovering, true, false, false, false, 0},
    };
    for (const auto& c : cases) {
        auto s = snapshot(c.stage);
        s.hasStartedCopy = c.copied;
        s.tracksEntrySwitchBoundaries = c.tracks;
        s.hasEnteredEntrySwitch = c.enteredSwitch;
        s.hasEnteredCleanup = c.cleanup;
        EXPECT_EQ(migration_progress::currentStep(s), c.step) << caseName(c.stage);
    }
    EXPECT_EQ(migration_progress::percentText(0.424).toStdString(), "42%");
    // The formatter does not clamp, so a caller that must not show more than 100% has to limit the
    // fraction first, as copyFraction() does.
    EXPECT_EQ(migration_progress::percentText(1.2).toStdString(), "120%");
}

// The stored path keeps a redundant "./" while the side's url is written without it, so an
// expected path reveals which of the two was used. No size is set, which stands for a size still
// unknown.
CustomDirEntry entry(CustomDirEntryKind kind, const std::string& status) {
    CustomDirEntry e;
    e.config = {"8A4C8D0E-0000-4000-8000-000000000001", "/Users/u/Projects/./docs", "/Volumes/Ext", 0, std::nullopt};
    e.kind = kind;
    e.url = kind == CustomDirEntryKind::local ? "/Users/u/Projects/docs" : "/Volumes/Ext/docs";
    e.status = status;
    return e;
}

// Writes a menu as one line so that a case can compare order, sections and state together: "|"
// before an item that opens a section, "(off)" after a disabled one. The space after each item,
// the last included, belongs to the expected strings.
std::string menu(const CustomDirRowModel& m) {
    std::string text;
    for (const auto& item : m.menuItems())
        text += std::string(item.separatorBefore ? "|" : "") + item.title + (item.enabled ? "" : "(off)") + " ";
    return text;
}

TEST_F(DataBrowserParts, CustomRowMenusFollowTheSideAndItsStatus) {
    struct Case {
        CustomDirEntryKind kind;
        const char* status;
        // Which actions the screen offers. Offering one is not enough to show it: a linked local
        // folder has mount, unmount and restore here, yet its menu lists none of them. The mount
        // action takes its title from the status, unlocking for 等待解锁 and mounting for 卷丢失. A task
        // to view replaces everything except the reveal item.
        bool mount, unmount, restore, task;
        const char* expected;
    } cases[] = {
        {CustomDirEntryKind::local, "已链接", true, true, true, false, "在 Finder 中显示 |断开链接 |移除记录 "},
        {CustomDirEntryKind::external, "已链接", true, true, true, false, "在 Finder 中显示 |移除记录 "},
        {CustomDirEntryKind::local, "孤立链接", false, false, false, false, "在 Finder 中显示 |断开链接 |移除记录 "},
        // Asked first, so it can be offered.
        {CustomDirEntryKind::local, "外置盘未连接", false, false, true, false, "在 Finder 中显示 |移除记录 "},
        {CustomDirEntryKind::local, "已挂载", false, false, true, false, "在 Finder 中显示 |还原到本地 |移除记录(off) "},
        {CustomDirEntryKind::local, "已挂载", true, true, true, false,
         "在 Finder 中显示 |卸载卷 还原到本地 |移除记录(off) "},
        {CustomDirEntryKind::local, "等待解锁", true, false, false, false, "在 Finder 中显示 |解锁卷 |移除记录(off) "},
        {CustomDirEntryKind::local, "卷丢失", true, false, false, false, "在 Finder 中显示 |挂载卷 |移除记录(off) "},
        {CustomDirEntryKind::local, "待挂载", false, false, false, false, "在 Finder 中显示 |移除记录(off) "},
        {CustomDirEntryKind::external, "已挂载", true, true, true, false, "在 Finder 中显示 |移除记录(off) "},
        {CustomDirEntryKind::local, "已链接", true, true, true, true, "在 Finder 中显示 |查看进度 "},
    };
    for (const auto& c : cases) {
        CustomDirRowModel m;
        m.entry = entry(c.kind, c.status);
        m.hasMount = c.mount;
        m.hasUnmount = c.unmount;
        m.hasRestore = c.restore;
        m.hasViewTask = c.task;
        EXPECT_EQ(menu(m), c.expected) << c.status;
    }
    CustomDirRowModel m;
    m.entry = entry(CustomDirEntryKind::external, "未找到");
    EXPECT_EQ(m.folderName(), "docs");
    // A folder that was not found shows a dash, since no size will come; any other state without a
    // size, such as the one below, reads as still being calculated.
    EXPECT_EQ(m.sizeText(), "—");
    m.entry.status = "外部";
    EXPECT_EQ(m.sizeText(), "计算中...");
    // The status of a running task takes precedence over the entry's own in the badge.
    m.activeStatus = "已暂停";
    EXPECT_EQ(m.badgeStatus(), "已暂停");
    EXPECT_EQ(CustomDirRowModel::badgeColor("已暂停"), "orange");
    EXPECT_EQ(CustomDirRowModel::badgeColor("等待解锁"), "orange");
    EXPECT_EQ(CustomDirRowModel::badgeColor("外部"), "secondary");
    // A status without a colour of its own falls back to the secondary one.
    EXPECT_EQ(CustomDirRowModel::badgeColor("something else"), "secondary");

    // The row's menu calls the screen's callbacks with the side or its pair.
    std::vector<std::string> calls;
    // Mount, unmount, restore and task callbacks stay unset, so the linked row's menu is left with
    // the three items recorded here.
    CustomDirRowCallbacks callbacks;
    callbacks.onDeleteLink = [&](const CustomDirEntry& e) { calls.push_back("unlink " + e.url); };
    callbacks.onRemove = [&](const CustomDirConfig& c) { calls.push_back("remove " + c.id); };
    callbacks.onReveal = [&](const std::string& path) { calls.push_back("reveal " + path); };
    CustomDirRowView row(entry(CustomDirEntryKind::local, "已链接"), false, callbacks);
    // Made without a parent, so the test owns the menu. It is declared after the row and therefore
    // destroyed before it.
    std::unique_ptr<QMenu> rowMenu(row.makeMenu(nullptr));
    // Separators are QActions in the same list and are skipped. trigger() calls its handlers
    // before returning, so the calls are recorded in menu order.
    for (QAction* action : rowMenu->actions())
        if (!action->isSeparator()) action->trigger();
    EXPECT_EQ(calls, (std::vector<std::string>{"reveal /Users/u/Projects/docs", "unlink /Users/u/Projects/docs",
                                               "remove 8A4C8D0E-0000-4000-8000-000000000001"}));
}

WeChatAccountMigrationModel::Sizing sizing(int64_t total, int64_t media, int count, bool mediaIncomplete = false) {
    WeChatAccountMigrationModel::Sizing s;
    s.total.bytes = total;
    s.media.bytes = media;
    // A read issue marks the media size as incomplete while the total stays complete, which lets a
    // test separate the modes that depend on one or the other.
    if (mediaIncomplete) s.media.readIssues.emplace_back("/x/msg", true, "denied", false);
    s.filesAndVideos.bytes = media / 2;
    s.filesAndVideosCount = count;
    return s;
}

// A pair's size reads whole in every language, Arabic's kilobytes spelled
// out and its word for a size being measured as well.
TEST_F(DataBrowserParts, CustomRowSizesReadWholeInEveryLanguage) {
    for (const char* language : {"en", "de", "ar", "zh-Hans"}) {
        // Set before the entry is built, because the size text is formatted in the current
        // language.
        setLanguage(language);
        // The empty value leaves the entry without a size, so the row shows its text for a size
        // being measured.
        for (const std::optional<int64_t> bytes : {std::optional<int64_t>(600'000), std::optional<int64_t>(999'000),
                                                   std::optional<int64_t>(321'400'000), std::optional<int64_t>()}) {
            CustomDirEntry e = entry(CustomDirEntryKind::external, "外部");
            if (bytes) e.size = LocalizedByteCountFormatter::string(*bytes);
            CustomDirRowView row(e, false, {});
            row.resize(460, 60);
            row.show();
            QApplication::processEvents();
            auto* size = row.findChild<ElidedLabel*>(QStringLiteral("size"));
            ASSERT_TRUE(size);
            // text() is what the label draws, possibly shortened, and fullText() what it was
            // given; equal strings mean that nothing was elided.
            EXPECT_EQ(size->text().toStdString(), size->fullText().toStdString()) << language;
        }
    }
}

TEST_F(DataBrowserParts, WeChatSheetStartsOnlyWithCompleteSizes) {
    using Mode = WeChatAccountMigrationModel::Mode;
    WeChatAccountMigrationModel m;
    EXPECT_EQ(m.mode, Mode::split);
    EXPECT_FALSE(m.canStartSelectedMode());
    EXPECT_EQ(m.sizeBlock().front().kind, WeChatAccountMigrationModel::Line::Kind::measuring);
    m.sizing = sizing(10'000'000'000, 12'000'000'000, 2);
    // The remainder would be 10 GB - 12 GB, a negative amount, and is shown as zero.
    EXPECT_EQ(m.sizeBlock()[1].value, LocalizedByteCountFormatter::string(0)) << "media above the total keeps nothing locally";
    m.sizing = sizing(10'000, 4'000, 0, true);
    struct Case {
        Mode mode;
        bool canStart;
        bool warns;
    } cases[] = {{Mode::whole, true, false}, {Mode::split, false, true}, {Mode::filesAndVideos, false, true}};
    // The order matters: the loop leaves the model in its last mode, filesAndVideos, and the check
    // after it reads the size block in that mode.
    for (const auto& c : cases) {
        m.mode = c.mode;
        EXPECT_EQ(m.canStartSelectedMode(), c.canStart) << static_cast<int>(c.mode);
        EXPECT_EQ(m.sizeBlock().back().kind == WeChatAccountMigrationModel::Line::Kind::warning, c.warns);
    }
    EXPECT_EQ(m.sizeBlock().size(), 1u) << "no folders to move: only the warning";
}

TEST_F(DataBrowserParts, WeChatSheetMeasuresAwayFromTheInterfaceAndHandsBackTheChoice) {
    DataDirItem account;
    account.path = "/Users/u/Library/Containers/com.tencent.xinWeChat/Data/xwechat_files/wxid_a";
    // Filled by the measuring function and read only after the model holds its result, so the
    // entry has been written by then.
    std::vector<std::pair<std::string, std::string>> measured;
    std::optional<WeChatAccountMigrationModel::Mode> chosen;
    bool dismissed = false;
    WeChatAccountMigrationSheet sheet(
        account, "com.tencent.xinWeChat",
        [&](WeChatAccountMigrationModel::Mode mode, std::optional<WeChatAccountMigrationModel::Sizing>) { chosen = mode; },
        [&] { dismissed = true; },
        [&](const std::string& path, const std::string& container) {
            measured.emplace_back(path, container);
            return sizing(1000, 400, 1);
        });
    EXPECT_FALSE(sheet.startButton()->isEnabled());
    sheet.show();
    ASSERT_TRUE(waitUntil([&] { return sheet.model().sizing.has_value(); }));
    EXPECT_EQ(measured.size(), 1u);
    EXPECT_EQ(measured[0].second, "com.tencent.xinWeChat");
    ASSERT_TRUE(sheet.startButton()->isEnabled());
    // The model starts in split mode, so getting whole back from Return shows that the button's
    // choice was used.
    sheet.modeButton(WeChatAccountMigrationModel::Mode::whole)->click();
    QTest::keyClick(&sheet, Qt::Key_Return);
    EXPECT_EQ(chosen, WeChatAccountMigrationModel::Mode::whole);
    EXPECT_FALSE(dismissed) << "starting leaves the closing to the screen";
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_TRUE(dismissed);

    // A failure of the service is shown in the block and nothing can start.
    WeChatAccountMigrationSheet failing(
        account, "com.tencent.xinWeChat", {}, {},
        [](const std::string&, const std::string&) -> WeChatAccountMigrationModel::Sizing {
            // The sheet has to catch this around the measuring call and turn it into the model's
            // error message, leaving the sizing unset.
            throw WeChatAccountMigrationService::Failure::invalidAccount();
        });
    failing.show();
    ASSERT_TRUE(waitUntil([&] { return failing.model().errorMessage.has_value(); }));
    EXPECT_EQ(*failing.model().errorMessage, "无法确认微信账号目录，未改动数据。");
    EXPECT_FALSE(failing.startButton()->isEnabled());

    // A sheet closed before its measurement ends takes none of it.
    std::function<void()> later;
    auto* closing = new WeChatAccountMigrationSheet(
        account, "com.tencent.xinWeChat", {}, {},
        [](const std::string&, const std::string&) { return sizing(1, 1, 1); },
        [&](std::function<void()> work, std::function<void()> then) {
            work();
            later = then;
        });
    closing->show();
    delete closing;
    // Calling an empty std::function throws, so the test stops here if no completion was handed
    // over.
    ASSERT_TRUE(later);
    later();  // runs without a sheet to apply to
}

}  // namespace

// A folder row's state stands in a column of fixed width: a state whose
// words are longer than the column (as "External Drive Not Connected" is in
// English) is cut short with an ellipsis inside the badge, and read whole on
// hover, rather than cut through its letters and its symbol at both edges.
TEST_F(DataBrowserParts, AStatusLongerThanItsColumnIsCutShortInsideTheBadge) {
    setLanguage("en");
    const int column = static_cast<int>(AppDataDirectoryRowModel::statusColumnWidth);
    // Whether the words are read whole in the column: a little wider than
    // it, a state still is, on a narrower padding.
    struct Case {
        const char* status;
        bool whole;
    } cases[] = {
        {DataDirStatus::volumeMissing, false},
        {DataDirStatus::autoMountPaused, false},
        {DataDirStatus::awaitingReconnect, true},
        {DataDirStatus::mounted, true},
    };
    for (const auto& c : cases) {
        const std::string title = DataDirStatus::localized(c.status);
        DataDirStatusBadge badge(c.status, true, false);
        // The badge gets the width it asks for, up to the column's. A short state keeps its
        // natural size, a longer one is squeezed to the column.
        const QSize size(std::min(column, badge.sizeHint().width()), badge.sizeHint().height());
        badge.resize(size);
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // Empty flags leave out the window background that render() paints by default, so the
        // image holds only what the badge itself draws on the transparent fill.
        badge.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        // The glyphs and the symbol, not the faint fill.
        int first = size.width(), last = -1;
        for (int x = 0; x < image.width(); ++x)
            for (int y = 0; y < image.height(); ++y)
                if (qAlpha(image.pixel(x, y)) > 140) first = std::min(first, x), last = std::max(last, x);
        ASSERT_LT(first, last) << title << ": nothing was drawn";
        // Columns 0 and 1 must be free of ink, and so must the last two: the largest index allowed
        // is width - 3.
        EXPECT_GE(first, 2) << title << ": ink at the left edge (" << first << " of " << size.width() << ")";
        EXPECT_LE(last, size.width() - 3) << title << ": ink at the right edge (" << last << " of " << size.width() << ")";
        const QString shown = capsule::shownTitle(badge.capsuleStyle(), size.width());
        if (c.whole) {
            EXPECT_EQ(shown.toStdString(), title);
            EXPECT_TRUE(badge.toolTip().isEmpty()) << title;
        } else {
            EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
            EXPECT_EQ(badge.toolTip().toStdString(), title) << "the whole state is read on hover";
        }
    }
    // A tooltip the owner gave the badge is its own.
    DataDirStatusBadge paused(DataDirStatus::autoMountPaused, true, false);
    // Set before the resize on purpose: at column width this title is shortened, the case in which
    // the badge would otherwise supply its own tooltip.
    paused.setToolTip(QStringLiteral("help"));
    paused.resize(column, paused.sizeHint().height());
    EXPECT_EQ(paused.toolTip(), QStringLiteral("help"));
}
