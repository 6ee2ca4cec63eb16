// The settings page's smaller pieces: classic mode is turned on only
// through its acknowledgement (and an announced installation closes it
// without turning it on), the log size picker stores what was picked and
// pins it, the folder names are saved all at once or not at all, and the
// wrap row packs controls like words.
#include "data/layout/ExternalDirectoryNaming.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "tests/support/VisualOrder.hpp"
#include "tests/ui/QtVisualOrder.hpp"
#include "tests/ui/settings/SettingsFixture.hpp"
#include "ui/kit/AppSettingsViews.hpp"
#include "ui/settings/ExternalDirectoryNamingSettingsView.hpp"
#include "ui/settings/LogSettingsSection.hpp"
#include "ui/settings/MigrationSections.hpp"
#include "ui/settings/SettingsWrapRowLayout.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QRegularExpression>
#include <QGlyphRun>
#include <QTextLayout>
#include <QPushButton>

#include <cmath>

using namespace moorwick;
using namespace moorwick::test;

namespace {

using Tab = AppStoreSettingsView::SettingsTab;
using Slot = ExternalDirectorySlot;

// Shared base for the page tests below. Each test builds its own page or card and judges it by two
// things: what the widgets show and what ends up in the fixture's defaults.
class SettingsSectionsTest : public SettingsPageTest {
protected:
    // Ten fixed passes, because handling one queued event can post another. It waits for no
    // condition, so a test that depends on background work needs waitUntil instead.
    void settle() {
        for (int i = 0; i < 10; ++i) QApplication::processEvents();
    }
};

TEST_F(SettingsSectionsTest, ClassicModeTurnsOnOnlyThroughItsAcknowledgement) {
    AppStoreSettingsView page(pageServices());
    page.show();
    page.selectTab(Tab::migration);
    auto* classic = page.classicMode();
    ASSERT_NE(classic, nullptr);
    EXPECT_FALSE(classic->showsBanner());

    // The click only asks. The switch must still read unchecked while the sheet is up, and the
    // confirm button stays disabled until the box is ticked.
    classic->modeSwitch()->click();
    auto* sheet = classic->acknowledgementSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_FALSE(classic->modeSwitch()->isChecked()) << "on before the risks were acknowledged";
    EXPECT_FALSE(sheet->confirmButton()->isEnabled());
    sheet->acknowledgement()->click();
    EXPECT_TRUE(sheet->confirmButton()->isEnabled());
    // Cancelled with the box already ticked, so a ticked box alone is shown not to turn the mode
    // on. From here the old sheet pointer must not be used again; the later steps fetch the sheet
    // anew.
    sheet->cancelButton()->click();
    settle();
    // Nothing stored and a stored false both pass here, as value_or folds them together.
    EXPECT_FALSE(defaults->boolean(settings_keys::classicDataMigrationEnabled).value_or(false));
    EXPECT_EQ(classic->acknowledgementSheet(), nullptr);

    // Asked again: the box starts cleared. An installation about to start closes it.
    classic->modeSwitch()->click();
    ASSERT_NE(classic->acknowledgementSheet(), nullptr);
    EXPECT_FALSE(classic->acknowledgementSheet()->acknowledgement()->isChecked());
    // The box is ticked first so that confirming would be possible. The notification then has to
    // close the sheet without counting as that confirmation.
    classic->acknowledgementSheet()->acknowledgement()->click();
    NotificationCenter::defaultCenter().post(AppUpdateController::willInstallUpdateNotification);
    settle();
    EXPECT_EQ(classic->acknowledgementSheet(), nullptr);
    EXPECT_FALSE(defaults->boolean(settings_keys::classicDataMigrationEnabled).value_or(false));
    EXPECT_FALSE(classic->modeSwitch()->isChecked());

    classic->modeSwitch()->click();
    classic->acknowledgementSheet()->acknowledgement()->click();
    classic->acknowledgementSheet()->confirmButton()->click();
    settle();
    // Stricter than the checks above: an optional without a value is not equal to true, so the
    // setting must really have been written.
    EXPECT_EQ(defaults->boolean(settings_keys::classicDataMigrationEnabled), true);
    EXPECT_TRUE(classic->modeSwitch()->isChecked());
    EXPECT_TRUE(classic->showsBanner());
    // Off at once, without asking.
    classic->modeSwitch()->click();
    // No settle() before these checks: turning off has to store false and hide the banner within
    // the click itself.
    EXPECT_EQ(classic->acknowledgementSheet(), nullptr);
    EXPECT_EQ(defaults->boolean(settings_keys::classicDataMigrationEnabled), false);
    EXPECT_FALSE(classic->showsBanner());
    EXPECT_NE(ClassicModeSection::description(26), ClassicModeSection::description(27));
}

TEST_F(SettingsSectionsTest, APickedLogSizeIsStoredAndPinned) {
    // 3145728 is 3 × 1024 × 1024. Both values are stored before the page is built, so the section
    // meets an existing size that matches no entry, and the picker must show no selection instead
    // of the nearest one.
    defaults->set(settings_keys::maxLogSize, int64_t(3145728));
    defaults->set(settings_keys::maxLogSizeDefaultVersion, int64_t(1));
    AppStoreSettingsView page(pageServices());
    page.show();
    page.selectTab(Tab::logsAndAbout);
    settle();
    auto* log = page.logSection();
    ASSERT_NE(log, nullptr);
    auto* picker = log->sizePicker();
    EXPECT_EQ(picker->currentIndex(), -1) << "3 MB is no choice of the picker";
    struct Case {
        int64_t bytes;
    };
    for (const Case& c : {Case{5242880}, Case{-1}}) {
        // The pin is removed before each pick. Otherwise the 1 stored above, or by the previous
        // round, would satisfy the last check even if picking wrote nothing.
        defaults->remove(settings_keys::maxLogSizeDefaultVersion);
        // The entries are found by the byte count they carry, not by their label, so the test
        // holds in any language. findData gives -1 when no entry matches, which the assertion
        // catches.
        const int index = picker->findData(QVariant::fromValue<qlonglong>(c.bytes));
        ASSERT_GE(index, 0) << c.bytes;
        picker->setCurrentIndex(index);
        // Qt emits activated only when the user chooses an entry, not when setCurrentIndex is
        // called from code, so the test emits it by hand.
        emit picker->activated(index);
        EXPECT_EQ(defaults->integer(settings_keys::maxLogSize), c.bytes);
        EXPECT_EQ(defaults->integer(settings_keys::maxLogSizeDefaultVersion), 1) << "a picked size is not raised again";
    }
}

TEST_F(SettingsSectionsTest, ALogSizeReadsNumberFirstInTheLanguagesDigits) {
    setLanguage("en");
    // The second argument tells the helper whether the text is laid out from right to left: false
    // for English here, true for Arabic below.
    EXPECT_EQ(shownInOrder(LogSettingsSection::sizeChoice(10).label.toStdString(), false), "10 MB");
    setLanguage("ar");
    const std::string label = LogSettingsSection::sizeChoice(10).label.toStdString();
    EXPECT_EQ(label.find_first_of("0123456789"), std::string::npos) << "Arabic digits, as the window's other sizes: " << label;
    const std::string shown = shownInOrder(label, true);
    // The helper returns the characters as they stand from left to right, so a number read first
    // from the right must be at the end of the string. The two Arabic digits take 4 bytes in
    // UTF-8; the distance from their last occurrence to the end must therefore be 4 as well.
    EXPECT_EQ(shown.size() - shown.rfind("١٠"), std::string("١٠").size()) << "read from the right, the number comes first: " << shown;
}

TEST_F(SettingsSectionsTest, FolderNamesAreSavedAllAtOnceOrNotAtAll) {
    const std::string external = dir / "Volumes/外置";
    std::filesystem::create_directories(external);
    auto services = pageServices().completed();
    ExternalDirectoryNamingSettingsView card(external, services);
    card.show();
    auto& names = card.model();
    // The card inspects its folder by itself once built. The checks on the model start only after
    // that has ended.
    ASSERT_TRUE(waitUntil([&] { return !names.isInspecting(); }));
    EXPECT_FALSE(names.canSave());
    EXPECT_FALSE(names.hasAnyCustomized());
    EXPECT_EQ(names.text(Slot::tools), "Moorwick_Tools");

    // A draft can be a change and still be invalid: hasChanges() compares it with the current
    // name, while canSave() also needs every draft to pass validation.
    names.setDraft(Slot::tools, " Tools");
    EXPECT_TRUE(names.hasChanges());
    EXPECT_TRUE(names.validationMessage(Slot::tools).has_value()) << "a blank at the start is refused";
    EXPECT_FALSE(names.canSave());
    names.setDraft(Slot::tools, "Moorwick_Tools");
    EXPECT_FALSE(names.hasChanges()) << "the current name again is no change";

    // Two edits go through one save(): a new name and an emptied field. The empty draft must not
    // block saving, since it stands for the default name.
    names.setDraft(Slot::custom, "Mine");
    names.setDraft(Slot::shortcuts, "");
    ASSERT_TRUE(names.canSave());
    names.save();
    EXPECT_EQ(names.savedNotice(), std::optional<std::string>("已保存"));
    // Read back from the defaults rather than from the model, which would show the draft even if
    // nothing had been stored.
    EXPECT_EQ(ExternalDirectoryNaming::configuredName(Slot::custom, *defaults), std::optional<std::string>("Mine"));
    EXPECT_EQ(names.text(Slot::shortcuts), "Moorwick_Shortcuts") << "an emptied field saves the default";
    EXPECT_TRUE(names.hasAnyCustomized());
    EXPECT_TRUE(names.hasSavedName(Slot::custom));

    // Resetting one row drops the unsaved edit of another.
    names.setDraft(Slot::tools, "Edited");
    // Custom was the only customized name, so after its reset hasAnyCustomized() must be false.
    // Tools returns to its saved name, not to the draft.
    names.resetSlot(Slot::custom);
    EXPECT_EQ(names.text(Slot::tools), "Moorwick_Tools");
    EXPECT_FALSE(names.hasAnyCustomized());
    names.setDraft(Slot::tools, "Edited");
    EXPECT_EQ(names.savedNotice(), std::optional<std::string>("已保存")) << "the notice stays while typing";
    // Lets an inspection that may still be running end before the card and its model are
    // destroyed.
    ASSERT_TRUE(waitUntil([&] { return !names.isInspecting(); }));
}

TEST(SettingsWrapRow, PacksControlsLikeWords) {
    // An infinite width means no limit: all children stay on one row, and the result is as wide as
    // that row. With a finite width the result keeps the given width.
    const double open = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<QSizeF> children;
        double width;
        QSizeF expected;
    };
    // Gaps are 8 both ways. 40 + 8 + 40 = 88 just fits in 88, while 87.9 wraps into 20 + 8 + 20 =
    // 48 of height. Without a limit, 40 + 8 + 30 + 8 + 50 = 136. A row is as high as its tallest
    // child: 30 + 8 + 10 = 48. A child wider than the row gets a row to itself, and at width 0
    // each child does: 10 + 8 + 10 + 8 + 10 = 46.
    const Case cases[] = {
        {{{40, 20}, {40, 20}}, 88, {88, 20}},
        {{{40, 20}, {40, 20}}, 87.9, {87.9, 48}},
        {{{40, 20}, {30, 10}, {50, 10}}, open, {136, 20}},
        {{{40, 20}, {40, 30}, {80, 10}}, 100, {100, 48}},
        {{{200, 20}, {40, 20}}, 100, {100, 48}},
        {{{10, 10}, {10, 10}, {10, 10}}, 0, {0, 46}},
        {{}, 100, {100, 0}},
    };
    for (const auto& c : cases) {
        const QSizeF got = SettingsWrapRowLayout::sizeThatFits(c.children, c.width, 8, 8);
        EXPECT_EQ(got, c.expected) << c.children.size() << " children in " << c.width << ": " << got.width() << "x"
                                   << got.height();
    }
    const auto placed = SettingsWrapRowLayout::place({{40, 20}, {40, 30}, {80, 10}}, QRectF(0, 0, 100, 100), 8, 8);
    ASSERT_EQ(placed.size(), 3u);
    // The second child starts at 40 + 8 = 48. The third would need 88 + 8 + 80 = 176 of the 100
    // available, so it begins a new row at 30 + 8 = 38.
    EXPECT_EQ(placed[1], QPointF(48, 0));
    EXPECT_EQ(placed[2], QPointF(0, 38)) << "the second row starts below the taller child";
}

// In Arabic every folder a tab shows (the running copy's place, the log
// folder, the App Store folder) reads from its first slash, as the window's
// own layout draws it.
TEST_F(SettingsSectionsTest, ArabicTabsShowEveryPathLeftToRight) {
    setLanguage("ar");
    AppStoreSettingsView page(pageServices());
    page.resize(800, 700);
    page.show();
    // A path starts at the beginning of the text or after white space, with an optional tilde
    // before its first slash. It ends at white space or at one of two direction marks, U+2069 or
    // U+200E.
    const QRegularExpression path(QStringLiteral("(?:^|\\s)(~?/[^\\s\\x{2069}\\x{200E}]+)"));
    int paths = 0;
    for (Tab tab : {Tab::general, Tab::migration, Tab::logsAndAbout}) {
        page.selectTab(tab);
        settle();
        for (auto* label : page.findChildren<QLabel*>()) {
            // findChildren also returns the labels of tabs that are not selected, so hidden ones
            // are skipped.
            if (!label->isVisibleTo(&page)) continue;
            QString plain = label->text();
            // The marks are stripped only to find the path. The order below is worked out from the
            // label's own text, because those marks are what keep the path readable in a
            // right-to-left line.
            plain.remove(QRegularExpression(QStringLiteral("[\\x{200E}\\x{2066}-\\x{2069}]")));
            auto found = path.match(plain);
            if (!found.hasMatch()) continue;
            ++paths;
            EXPECT_TRUE(qtShownInOrder(label->text(), Qt::RightToLeft).contains(found.captured(1)))
                << label->text().toStdString() << " shown as " << qtShownInOrder(label->text(), Qt::RightToLeft).toStdString();
        }
    }
    // Without this count the test would pass even if no label had matched and nothing had been
    // compared.
    EXPECT_GE(paths, 2) << "the running copy's place and the log folder";
}

}  // namespace
