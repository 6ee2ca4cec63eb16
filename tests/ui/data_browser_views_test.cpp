// The folder browser and the operation buttons as a person uses them:
// clicks on disclosure controls, group headers and pills, arrow keys and
// Command-C in the outline, a reveal request, the panel's buttons and the
// handle, and the split button's popup.
#include "tests/ui/UiTest.hpp"
#include "core/l10n/Localization.hpp"
#include "ui/data-browser/AppDataDirectoryBrowser.hpp"
#include "ui/data-browser/AppDataDirectoryRow.hpp"
#include "ui/data-browser/DataDirOperationButtons.hpp"
#include "ui/data-browser/DataDirRowView.hpp"
#include "ui/data-browser/ElidedLabel.hpp"
#include "ui/data-browser/PopupMenuPanel.hpp"
#include "ui/kit/AppAppearance.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QClipboard>
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

using namespace moorwick;
using namespace moorwick::test;

namespace {

DataDirItem folder(const std::string& path, const std::string& status = "本地") {
    DataDirItem item;
    item.name = path.substr(path.find_last_of('/') + 1);
    item.path = path;
    item.status = status;
    item.isMigratable = true;
    item.size = "1 MB";
    item.description = "说明";
    return item;
}

std::vector<DataDirGroup> groups() {
    auto a = folder("/L/Application Support/A");
    auto x = folder("/L/Application Support/A/x");
    x.children = {folder("/L/Application Support/A/x/deep")};
    a.children = {x};
    std::vector<DataDirItem> caches;
    for (int i = 0; i < 30; ++i) caches.push_back(folder("/L/Caches/C" + std::to_string(i), "已链接"));
    return {{DataDirType::applicationSupport, {a, folder("/L/Application Support/B")}}, {DataDirType::caches, caches}};
}

std::set<std::string> everything(const std::vector<DataDirGroup>& gs) {
    std::set<std::string> ids;
    for (const auto& g : gs)
        for (const auto& row : DataDirTree::rows(g.items, {})) ids.insert(row.id());
    return ids;
}

std::vector<std::string> shownIDs(const AppDataDirectoryBrowser& b) {
    std::vector<std::string> ids;
    for (auto* row : b.rows()) ids.push_back(row->id());
    return ids;
}

class DataBrowserViews : public UiTest {
protected:
    AppDataDirectoryBrowser* makeBrowser(std::optional<DataDirTree::RevealRequest> reveal = std::nullopt) {
        auto* b = new AppDataDirectoryBrowser(defaults.get());
        b->onReveal = [this](const std::string& path) { revealed.push_back(path); };
        const auto gs = groups();
        b->setInputs({gs, everything(gs), false, false, reveal},
                     [](const DataDirItem& item) -> std::optional<std::string> {
                         if (item.path == "/L/Application Support/B") return std::string("处理中");
                         return std::nullopt;
                     },
                     [this](const DataDirItem& item) -> QWidget* {
                         DataDirOperationCallbacks c;
                         c.onRestore = [this](const DataDirItem& i) { restored.push_back(i.path); };
                         c.onMigrate = [this](const DataDirItem& i) { migrated.push_back(i.path); };
                         return new DataDirOperationButtons(item, c, false, false, true, {});
                     });
        b->resize(900, 600);
        b->show();
        window.reset(b);
        return b;
    }
    // A local folder's split button in a window of its own: the link is the
    // alternate when `prefersVolume`.
    DataDirOperationButtons* splitButton(const DataDirOperationCallbacks& callbacks, bool prefersVolume) {
        auto* holder = new QWidget();
        window.reset(holder);
        auto* buttons = new DataDirOperationButtons(folder("/Users/u/Projects"), callbacks, false, prefersVolume, false, {}, holder);
        holder->resize(400, 80);
        holder->show();
        return buttons;
    }
    std::unique_ptr<QWidget> window;
    std::vector<std::string> revealed, restored, migrated;
};

TEST_F(DataBrowserViews, ClicksAndKeysWorkTheOutline) {
    auto* b = makeBrowser();
    ASSERT_EQ(b->rows().size(), 34u);
    // The disclosure control of A hides its two descendants.
    QTest::mouseClick(b->row("/L/Application Support/A")->disclosure(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(b->rows().size(), 32u);
    EXPECT_FALSE(b->row("/L/Application Support/A/x"));
    EXPECT_EQ(b->expandAllButton()->toolTip(), "展开全部");
    QTest::mouseClick(b->expandAllButton(), Qt::LeftButton);
    EXPECT_EQ(b->rows().size(), 34u);
    EXPECT_EQ(b->expandAllButton()->toolTip(), "折叠全部");
    // The group header closes the group of caches.
    QTest::mouseClick(b->groupHeader(DataDirType::caches), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(shownIDs(*b).back(), "/L/Application Support/B");
    QTest::mouseClick(b->groupHeader(DataDirType::caches), Qt::LeftButton);
    QApplication::processEvents();

    // A click on a row selects it and focuses the outline; the keys walk from there.
    QTest::mouseClick(b->row("/L/Application Support/A/x")->parentWidget(), Qt::LeftButton, {}, QPoint(5, 5));
    QApplication::processEvents();
    EXPECT_EQ(b->model().selectedItemID, "/L/Application Support/A/x");
    ASSERT_TRUE(waitUntil([&] { return b->outlineHasFocus(); }));
    QTest::keyClick(b->outline(), Qt::Key_Left);  // closes the open folder
    EXPECT_FALSE(b->row("/L/Application Support/A/x/deep"));
    QTest::keyClick(b->outline(), Qt::Key_Left);  // then goes to its parent
    EXPECT_EQ(b->model().selectedItemID, "/L/Application Support/A");
    QTest::keyClick(b->outline(), Qt::Key_Down);
    QTest::keyClick(b->outline(), Qt::Key_Down);
    EXPECT_EQ(b->model().selectedItemID, "/L/Application Support/B");
    QTest::keyClick(b->outline(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "/L/Application Support/B");
    // A row with a running task shows its status; its pills call the screen's callbacks with the row.
    EXPECT_EQ(b->row("/L/Application Support/B")->model().badgeStatus(), "处理中");
    auto* pills = static_cast<DataDirOperationButtons*>(b->row("/L/Caches/C3")->actions());
    ASSERT_EQ(pills->buttons().size(), 1u);
    QTest::mouseClick(pills->buttons()[0], Qt::LeftButton);
    EXPECT_EQ(restored, std::vector<std::string>{"/L/Caches/C3"});
}

TEST_F(DataBrowserViews, RevealOpensTheFolderAndCentresIt) {
    auto* b = makeBrowser(DataDirTree::RevealRequest{"first", {"/L/Caches/C25"}});
    ASSERT_TRUE(waitUntil([&] { return b->model().selectedItemID == std::optional<std::string>("/L/Caches/C25"); }));
    auto* scroll = static_cast<QScrollArea*>(b->outline());
    ASSERT_TRUE(waitUntil([&] { return scroll->verticalScrollBar()->value() > 0; }));
    QWidget* frame = b->row("/L/Caches/C25")->parentWidget();
    const int centre = frame->mapTo(scroll->viewport(), QPoint(0, frame->height() / 2)).y();
    EXPECT_NEAR(centre, scroll->viewport()->height() / 2, frame->height());

    // A later request for a folder inside a closed folder and group opens them.
    b->collapseAll();
    const auto gs = groups();
    b->setInputs({gs, everything(gs), false, false, DataDirTree::RevealRequest{"second", {"/L/Application Support/A/x/deep"}}},
                 {}, {});
    EXPECT_TRUE(b->row("/L/Application Support/A/x/deep"));
    EXPECT_EQ(b->model().selectedItemID, "/L/Application Support/A/x/deep");
}

TEST_F(DataBrowserViews, InformationPanelFollowsTheSelectionAndItsHeight) {
    auto* b = makeBrowser();
    EXPECT_EQ(b->panelHeight(), 48);
    ASSERT_TRUE(b->informationPanel()->findChild<QWidget*>("InformationHint"));
    // The expand button switches to the expanded form and keeps the height.
    QTest::mouseClick(b->informationPanel()->findChild<QAbstractButton*>("InformationExpand"), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(b->panelHeight(), 180);
    EXPECT_EQ(defaults->real("appDataDirectoryInformationPanelHeight"), 180);
    b->select("/L/Caches/C1");
    QApplication::processEvents();
    auto* title = b->informationPanel()->findChild<ElidedLabel*>("InformationTitle");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->fullText().toStdString(), "C1");
    ASSERT_TRUE(b->informationPanel()->findChild<QWidget*>("InformationDetails"));
    QTest::mouseClick(b->informationPanel()->findChild<QAbstractButton*>("InformationReveal"), Qt::LeftButton);
    EXPECT_EQ(revealed, std::vector<std::string>{"/L/Caches/C1"});
    QTest::mouseClick(b->informationPanel()->findChild<QAbstractButton*>("InformationClose"), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_FALSE(b->model().selectedItemID);

    // Dragging the handle up makes the panel taller, down to the minimum and no further.
    b->dragHandle(0);
    b->dragHandle(-100);
    b->endHandleDrag();
    EXPECT_EQ(b->panelHeight(), 280);
    b->dragHandle(400);
    b->endHandleDrag();
    QApplication::processEvents();
    EXPECT_EQ(b->panelHeight(), 48);
    EXPECT_TRUE(b->informationPanel()->findChild<QWidget*>("InformationHint"));
    // A stored height comes back in the next browser.
    b->setStoredPanelHeight(220);
    auto* next = new AppDataDirectoryBrowser(defaults.get());
    next->resize(900, 600);
    EXPECT_EQ(next->panelHeight(), 220);
    delete next;
    // The page hidden behind another drops the hover (and its cursor).
    b->setHandleHovered(true);
    b->setPageActive(false);
    EXPECT_FALSE(b->isHandleHovered());
}

TEST_F(DataBrowserViews, SplitButtonOpensOneAlternateAndClosesOnASecondClick) {
    DataDirOperationCallbacks c;
    std::vector<std::string> calls;
    c.onMigrate = [&](const DataDirItem&) { calls.push_back("link"); };
    c.onMountMigrate = [&](const DataDirItem&) { calls.push_back("volume"); };
    auto* buttons = splitButton(c, false);
    QWidget* holder = window.get();
    ASSERT_TRUE(buttons->chevron());
    QTest::mouseClick(buttons->buttons()[0], Qt::LeftButton);
    EXPECT_EQ(calls, std::vector<std::string>{"link"});
    QTest::mouseClick(buttons->chevron(), Qt::LeftButton);
    auto& popup = PopupMenuPanel::shared();
    ASSERT_TRUE(popup.isOpen());
    EXPECT_TRUE(popup.hasOutsideClickMonitor());
    // Its right edge stands on the chevron's.
    const QRect anchor(buttons->chevron()->mapToGlobal(QPoint(0, 0)), buttons->chevron()->size());
    EXPECT_EQ(popup.panel()->geometry().right(), anchor.right());
    // The second click on the chevron closes it without reopening.
    QTest::mouseClick(buttons->chevron(), Qt::LeftButton);
    EXPECT_FALSE(popup.isOpen());
    // Picking the card closes the popup and runs the alternate method.
    buttons->presentAlternateMigrationMenu();
    auto* card = popup.panel()->findChild<QAbstractButton*>("AlternateMigrationCard");
    ASSERT_TRUE(card);
    QTest::mouseClick(card, Qt::LeftButton);
    EXPECT_EQ(calls, (std::vector<std::string>{"link", "volume"}));
    EXPECT_FALSE(popup.isOpen());
    // A click elsewhere in the window closes it.
    buttons->presentAlternateMigrationMenu();
    ASSERT_TRUE(popup.isOpen());
    QTest::mouseClick(holder, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_FALSE(popup.isOpen());
    EXPECT_FALSE(popup.hasOutsideClickMonitor());
}

// The chevron is reached with Tab; its card is then used as a menu is.
TEST_F(DataBrowserViews, TheAlternateCardIsChosenAndClosedWithTheKeyboard) {
    DataDirOperationCallbacks c;
    std::vector<std::string> calls;
    c.onMigrate = [&](const DataDirItem&) { calls.push_back("link"); };
    c.onMountMigrate = [&](const DataDirItem&) { calls.push_back("volume"); };
    QAbstractButton* chevron = splitButton(c, true)->chevron();
    ASSERT_TRUE(chevron);
    auto& popup = PopupMenuPanel::shared();
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
        chevron->click();
        ASSERT_TRUE(popup.isOpen());
        QTest::keyClick(chevron, Qt::Key_Escape);
        EXPECT_FALSE(popup.isOpen()) << "Escape leaves the card open";
        EXPECT_TRUE(calls.empty()) << "Escape chose something";
        chevron->click();
        ASSERT_TRUE(popup.isOpen());
        QTest::keyClick(chevron, key);
        EXPECT_FALSE(popup.isOpen());
        EXPECT_EQ(calls, std::vector<std::string>{"link"}) << "key " << key;
        calls.clear();
    }
}

// The list draws its rows anew while a popup is open (sizes arrive, a rescan
// ends): the card of the row that opened it still does what it offers.
TEST_F(DataBrowserViews, TheAlternateCardWorksAfterItsRowWasDrawnAnew) {
    DataDirOperationCallbacks c;
    std::vector<std::string> moved;
    c.onMigrate = [&](const DataDirItem& item) { moved.push_back(item.path); };
    c.onMountMigrate = [](const DataDirItem&) {};
    auto* buttons = splitButton(c, true);
    ASSERT_TRUE(buttons->chevron());
    QTest::mouseClick(buttons->chevron(), Qt::LeftButton);
    auto& popup = PopupMenuPanel::shared();
    ASSERT_TRUE(popup.isOpen());
    auto* card = popup.panel()->findChild<QAbstractButton*>("AlternateMigrationCard");
    ASSERT_TRUE(card);
    delete buttons;
    QTest::mouseClick(card, Qt::LeftButton);
    EXPECT_EQ(moved, std::vector<std::string>{"/Users/u/Projects"}) << "the choice was lost with its row";
    EXPECT_FALSE(popup.isOpen());
}

// German's "Auf Volume verschieben" is wider than the actions column made
// for the source texts: the column widens for every row and its header alike,
// and no button is cut.
TEST_F(DataBrowserViews, TheActionsColumnHoldsTheLongestTitleOfTheLanguage) {
    // The fixture carries the source and English tables only.
    const std::string exe = currentExecutablePath();
    const std::string shipped = exe.substr(0, exe.find_last_of('/')) + "/../Moorwick.app/Contents/Resources";
    const std::string resources = dir / "Resources";
    for (const char* table : {"de", "fr", "ru"})
        shell("cp -R '" + shipped + "/" + table + ".lproj' '" + resources + "/'");
    bundle = std::make_unique<LocalizationBundle>(resources);
    LocalizationBundle::setMainOverride(bundle.get());
    for (const char* language : {"zh-Hans", "en", "de", "fr", "ru"}) {
        setLanguage(language);
        auto* b = new AppDataDirectoryBrowser(defaults.get());
        const auto gs = groups();
        b->setInputs({gs, everything(gs), false, false, std::nullopt}, {}, [](const DataDirItem& item) -> QWidget* {
            DataDirOperationCallbacks c;
            c.onMigrate = [](const DataDirItem&) {};
            c.onMountMigrate = [](const DataDirItem&) {};
            c.onRestore = [](const DataDirItem&) {};
            return new DataDirOperationButtons(item, c, false, true, false, {});
        });
        b->resize(1000, 600);
        b->show();
        window.reset(b);
        QApplication::processEvents();
        const QLabel* header = nullptr;
        for (auto* label : b->findChildren<QLabel*>())
            if (label->text() == QString::fromStdString(localized("操作"))) header = label;
        ASSERT_TRUE(header) << language;
        ASSERT_FALSE(b->rows().empty()) << language;
        for (auto* row : b->rows()) {
            QWidget* actions = row->actions();
            ASSERT_TRUE(actions) << language;
            EXPECT_GE(actions->width(), actions->sizeHint().width()) << language << ": " << row->id();
            EXPECT_GE(actions->x(), 0) << language << ": " << row->id();
            EXPECT_EQ(actions->parentWidget()->width(), header->width()) << language << ": " << row->id();
        }
    }
}

TEST_F(DataBrowserViews, PopupHangsBelowOrAboveItsAnchor) {
    const QRect screen(0, 0, 1000, 800);
    struct Case {
        const char* what;
        QRect anchor;
        QSize popup;
        std::optional<QRect> screen;
        QPoint origin;
    } cases[] = {
        {"below, right edges aligned", QRect(600, 100, 20, 20), QSize(300, 80), screen, QPoint(320, 124)},
        {"more than a point below the screen: above instead", QRect(600, 720, 20, 20), QSize(300, 80), screen,
         QPoint(320, 636)},
        {"ending exactly a point below the screen: still below", QRect(600, 700, 20, 20), QSize(300, 77), screen,
         QPoint(320, 724)},
        {"ending two points below: above", QRect(600, 700, 20, 20), QSize(300, 78), screen, QPoint(320, 618)},
        {"wide: past the left edge, never clamped", QRect(50, 100, 20, 20), QSize(300, 80), screen, QPoint(-230, 124)},
        {"no screen: no flip", QRect(50, 720, 20, 20), QSize(300, 80), std::nullopt, QPoint(-230, 744)},
        {"a second screen lower down: its own bottom counts", QRect(600, 850, 20, 20), QSize(300, 80),
         QRect(0, 800, 1000, 200), QPoint(320, 874)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PopupMenuPanel::origin(c.anchor, c.popup, 4, c.screen), c.origin) << c.what;
}

// Right to left the row's split button has its arrow on the left: the popup
// hangs from there into the window, left edges aligned, as it hangs from the
// right edge left to right.
TEST_F(DataBrowserViews, RightToLeftThePopupHangsFromTheAnchorsLeftEdge) {
    const QRect screen(0, 0, 1000, 800);
    struct Case {
        const char* what;
        QRect anchor;
        QPoint leftToRight, rightToLeft;
    } cases[] = {
        {"an arrow near the window's left edge", QRect(20, 100, 20, 20), QPoint(-260, 124), QPoint(20, 124)},
        {"near the bottom: above, on the same side", QRect(20, 720, 20, 20), QPoint(-260, 636), QPoint(20, 636)},
        {"in the middle", QRect(600, 100, 20, 20), QPoint(320, 124), QPoint(600, 124)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PopupMenuPanel::origin(c.anchor, QSize(300, 80), 4, screen, Qt::LeftToRight), c.leftToRight) << c.what;
        EXPECT_EQ(PopupMenuPanel::origin(c.anchor, QSize(300, 80), 4, screen, Qt::RightToLeft), c.rightToLeft) << c.what;
    }
    // A row's split button laid out right to left opens its popup from its arrow's left edge.
    DataDirOperationCallbacks callbacks;
    callbacks.onMigrate = [](const DataDirItem&) {};
    callbacks.onMountMigrate = [](const DataDirItem&) {};
    auto* buttons = splitButton(callbacks, false);
    window->setLayoutDirection(Qt::RightToLeft);
    QApplication::processEvents();
    ASSERT_TRUE(buttons->chevron());
    QTest::mouseClick(buttons->chevron(), Qt::LeftButton);
    auto& popup = PopupMenuPanel::shared();
    ASSERT_TRUE(popup.isOpen());
    const QRect arrow(buttons->chevron()->mapToGlobal(QPoint(0, 0)), buttons->chevron()->size());
    EXPECT_EQ(popup.panel()->geometry().left(), arrow.left()) << "it hangs into the window, not out of it";
    // Its card reads from the right too: the symbol leads on the right, before the title.
    auto* card = popup.panel()->findChild<QAbstractButton*>("AlternateMigrationCard");
    ASSERT_TRUE(card);
    auto symbolColumns = [&] {
        const QImage image = card->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QColor accent = SystemColors::accent().resolve(card);
        int first = -1, last = -1;
        // Inside the outline (also in the accent, but faint).
        for (int x = 4; x < image.width() - 4; ++x)
            for (int y = 4; y < image.height() - 4; ++y) {
                const QColor c = image.pixelColor(x, y);
                if (std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) +
                        std::abs(c.blue() - accent.blue()) < 60) {
                    if (first < 0) first = x;
                    last = x;
                }
            }
        return std::pair{first, last};
    };
    const auto [rtlFirst, rtlLast] = symbolColumns();
    ASSERT_GE(rtlFirst, 0) << "no symbol seen";
    EXPECT_GT(rtlFirst, card->width() * 3 / 4) << "right to left the symbol stands on the right";
    card->setLayoutDirection(Qt::LeftToRight);
    const auto [ltrFirst, ltrLast] = symbolColumns();
    EXPECT_LT(ltrLast, card->width() / 4) << "left to right on the left";
    popup.dismiss();
}

TEST_F(DataBrowserViews, ANarrowRowShortensItsTextsWithAnEllipsis) {
    const std::string deep = "/Users/u/Library/Application Support/Some Vendor With A Long Name/Nested Product Folder";
    auto item = folder(deep + "/com.example.AnExtremelyLongBundleIdentifierThatCannotFit");
    AppDataDirectoryRowModel model;
    model.row.item = item;
    model.homeDirectory = "/Users/u";
    auto* holder = new QWidget();
    window.reset(holder);
    auto* outlineRow = new AppDataDirectoryRow(model, {}, new QWidget(), holder);
    auto* toolRow = new DataDirRowView(item, false, 0, {}, false, false, std::nullopt, {}, holder);
    outlineRow->setGeometry(0, 0, 470, 60);
    toolRow->setGeometry(0, 60, 470, 70);
    holder->resize(470, 130);
    holder->show();
    QApplication::processEvents();
    const std::pair<QWidget*, const char*> labels[] = {
        {outlineRow, "name"}, {outlineRow, "contextPath"}, {toolRow, "path"}};
    for (const auto& [row, name] : labels) {
        auto* label = row->findChild<QLabel*>(QString::fromLatin1(name));
        ASSERT_TRUE(label) << name;
        EXPECT_TRUE(label->text().contains(QChar(0x2026))) << name << " shows " << label->text().toStdString();
        EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width()) << name;
    }
    EXPECT_EQ(outlineRow->findChild<QLabel*>(QStringLiteral("name"))->toolTip(), QString())
        << "the row's tooltip, the whole path, shows over its name";
}

// The folder sheet's path fields are boxes with room inside their border: a
// long path there is shortened within that room, not cut at its inner edge.
TEST_F(DataBrowserViews, AFieldWithInnerMarginsShortensItsTextWithinThem) {
    auto* holder = new QWidget();
    window.reset(holder);
    auto* field = new ElidedLabel(QStringLiteral("/Volumes/Moorwick External/Moorwick Library/Projects/2026"),
                                  QApplication::font(), SystemColors::primaryLabel(), Qt::ElideMiddle, holder);
    field->setContentsMargins(14, 0, 14, 0);
    field->setGeometry(0, 0, 230, 38);
    holder->resize(230, 38);
    holder->show();
    QApplication::processEvents();
    EXPECT_TRUE(field->text().contains(QChar(0x2026))) << field->text().toStdString();
    EXPECT_LE(field->fontMetrics().horizontalAdvance(field->text()), field->contentsRect().width());
    EXPECT_GE(field->sizeHint().width(), field->fontMetrics().horizontalAdvance(field->fullText()) + 28)
        << "the room inside is asked for as well";
}

namespace {

// The pixels a label's text darkens or lights: the label drawn with its text
// against the same label drawn without it.
int inkOfLabelText(QLabel* label) {
    const QImage with = label->grab().toImage();
    const QString text = label->text();
    label->setText(QString());
    const QImage without = label->grab().toImage();
    label->setText(text);
    int ink = 0;
    for (int y = 0; y < with.height(); ++y)
        for (int x = 0; x < with.width(); ++x)
            if (with.pixel(x, y) != without.pixel(x, y)) ++ink;
    return ink;
}

}  // namespace

// Folder names such as a messaging account's "wxid_..." folders are told
// apart by their underscores: the browser's rows must show the whole of each
// line of text, down to the glyphs that reach the font's last pixel row.
TEST_F(DataBrowserViews, RowTextsShowTheirUnderscores) {
    auto item = folder("/Users/u/Library/Containers/com.example.chat/Data/Documents/chat_files/wxid_k3m9p2x7q1ab_5c1d");
    auto* b = new AppDataDirectoryBrowser(defaults.get());
    // More rows than the browser's height holds: the list is squeezed to
    // the rows' least height, as a messaging app's many folders do.
    std::vector<DataDirItem> many{item};
    for (int i = 0; i < 12; ++i) many.push_back(folder("/Users/u/Library/Containers/c/chat_files/wxid_" + std::to_string(i) + "_x"));
    const std::vector<DataDirGroup> gs{{DataDirType::containers, many}};
    b->setInputs({gs, everything(gs), false, false, std::nullopt},
                 [](const DataDirItem&) -> std::optional<std::string> { return std::nullopt; },
                 [](const DataDirItem& i) -> QWidget* {
                     return new DataDirOperationButtons(i, {}, false, false, true, {});
                 });
    b->resize(900, 600);
    b->show();
    window.reset(b);
    QApplication::processEvents();
    ASSERT_EQ(b->rows().size(), many.size());
    EXPECT_GE(b->rows()[0]->height(), b->rows()[0]->layout()->minimumSize().height());
    for (const char* name : {"name", "contextPath"}) {
        auto* label = b->rows()[0]->findChild<QLabel*>(QString::fromLatin1(name));
        ASSERT_TRUE(label) << name;
        ASSERT_TRUE(label->text().contains(QLatin1Char('_'))) << name << " shows " << label->text().toStdString();
        // The same text, font and width with room above and below.
        QLabel roomy(label->text());
        roomy.setFont(label->font());
        roomy.setPalette(label->palette());
        roomy.setStyleSheet(label->styleSheet());
        roomy.setAlignment(label->alignment());
        roomy.resize(label->width(), label->height() * 3);
        EXPECT_EQ(inkOfLabelText(label), inkOfLabelText(&roomy)) << name << " is cut off at " << label->height() << " px";
    }
}

TEST_F(DataBrowserViews, ClassicRowShowsItsStateAndClosesThePopupWhenItGoes) {
    auto item = folder("/Users/u/.gradle");
    item.autoMountPaused = true;
    item.status = "已挂载";
    DataDirOperationCallbacks c;
    std::vector<std::string> calls;
    c.onMount = [&](const DataDirItem&) { calls.push_back("mount"); };
    c.onUnmount = [&](const DataDirItem&) { calls.push_back("unmount"); };
    auto* row = new DataDirRowView(item, false, 0, c, false, false, std::nullopt, {});
    window.reset(row);
    row->resize(760, 70);
    row->show();
    EXPECT_EQ(row->model().badges(), (std::vector<std::string>{"自动挂载已暂停", "已挂载"}));
    ASSERT_EQ(row->operationButtons()->buttons().size(), 1u);
    QTest::mouseClick(row->operationButtons()->buttons()[0], Qt::LeftButton);
    EXPECT_EQ(calls, std::vector<std::string>{"mount"});

    auto local = folder("/Users/u/.cargo");
    DataDirOperationCallbacks split = c;
    split.onMountMigrate = [&](const DataDirItem&) { calls.push_back("volume"); };
    auto* splitRow = new DataDirRowView(local, false, 0, split, false, false, std::nullopt, {});
    splitRow->resize(760, 70);
    splitRow->show();
    splitRow->operationButtons()->presentAlternateMigrationMenu();
    ASSERT_TRUE(PopupMenuPanel::shared().isOpen());
    delete splitRow;
    EXPECT_FALSE(PopupMenuPanel::shared().isOpen());
}

}  // namespace
