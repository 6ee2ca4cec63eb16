/*
 * Opens the folder panel in several interface languages and reads back what Qt's own dialog shows.
 * Each case sets the language, calls applyInterfaceLanguage and then builds a fresh QFileDialog,
 * which prepareFolderPanel adapts. The checks reach the dialog's inner widgets by their Qt object
 * names, so they depend on the dialog being Qt's own and not the system's.
 */
#include "tests/ui/UiTest.hpp"
#include "ui/kit/FolderPanel.hpp"
#include "ui/kit/InterfaceText.hpp"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyledItemDelegate>

#include <string>

using namespace moorwick;

namespace {

class FolderPanelTest : public test::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // German too, so that the interface language is German and not the
        // English a missing table falls back to.
        const std::string german = dir / "Resources/de.lproj";
        // printf '' leaves the table empty, which is enough: the labels checked below are Qt's,
        // not entries of this table. The quotes keep a path with spaces in one shell word.
        test::shell("mkdir -p '" + german + "' && printf '' > '" + german + "/Localizable.strings'");
        bundle = std::make_unique<LocalizationBundle>(dir / "Resources");
        // The override gets a bare pointer while bundle keeps the ownership, so bundle has to live
        // as long as texts are looked up through it.
        LocalizationBundle::setMainOverride(bundle.get());
    }
    void TearDown() override {
        // The path test ends in German, so English is put back here. applyInterfaceLanguage has to
        // follow setLanguage, or Qt's labels would stay behind.
        languages->setLanguage("en");
        applyInterfaceLanguage();
        UiTest::TearDown();
    }
    static QString label(QFileDialog& panel, const char* name) {
        auto* found = panel.findChild<QLabel*>(QString::fromLatin1(name));
        return found ? found->text() : QStringLiteral("<none>");
    }
    static QString cancelText(QFileDialog& panel) {
        auto* box = panel.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        auto* cancel = box ? box->button(QDialogButtonBox::Cancel) : nullptr;
        return cancel ? cancel->text() : QStringLiteral("<none>");
    }
};

// Qt's own labels follow the interface language, German and Arabic alike,
// and go back to Qt's English when the language does.
TEST_F(FolderPanelTest, QtsOwnLabelsAreInTheInterfaceLanguage) {
    struct Case {
        const char* language;
        // What applyInterfaceLanguage must return: true for German and Arabic, false for English.
        bool translated;
        const char* lookIn;  // empty: any text but the English one
        const char* cancel;
    };
    // English comes last on purpose: it then tests the way back from a translated state.
    for (const Case& c : {Case{"de", true, "Suchen in:", "Abbrechen"}, Case{"ar", true, "", ""},
                          Case{"en", false, "Look in:", "Cancel"}}) {
        SCOPED_TRACE(c.language);
        languages->setLanguage(c.language);
        EXPECT_EQ(applyInterfaceLanguage(), c.translated);
        QFileDialog panel(nullptr, QStringLiteral("title"), dir.path().c_str());
        panel.setFileMode(QFileDialog::Directory);
        prepareFolderPanel(panel);
        const QString lookIn = label(panel, "lookInLabel");
        if (*c.lookIn) EXPECT_EQ(lookIn.toStdString(), c.lookIn);
        else {
            EXPECT_NE(lookIn, QStringLiteral("Look in:"));
            EXPECT_NE(lookIn, QStringLiteral("<none>"));
        }
        if (*c.cancel) EXPECT_EQ(cancelText(panel).toStdString(), c.cancel);
        else EXPECT_NE(cancelText(panel), QStringLiteral("Cancel"));
        EXPECT_NE(label(panel, "fileNameLabel"), QStringLiteral("<none>"));
    }
}

// In Arabic the panel is laid out right to left, but the folder it looks in
// and the typed path read left to right, and each cell of its list is one
// isolated run (a date's digits are not reordered).
TEST_F(FolderPanelTest, ArabicPanelKeepsItsPathsLeftToRight) {
    // German is the counterpart: a left-to-right language, in which the cells must carry no added
    // marks.
    for (const char* language : {"ar", "de"}) {
        SCOPED_TRACE(language);
        const bool arabic = std::string(language) == "ar";
        languages->setLanguage(language);
        applyInterfaceLanguage();
        QFileDialog panel(nullptr, QStringLiteral("title"), dir.path().c_str());
        prepareFolderPanel(panel);
        EXPECT_TRUE(panel.testOption(QFileDialog::DontUseNativeDialog));
        EXPECT_EQ(panel.layoutDirection(), arabic ? Qt::RightToLeft : Qt::LeftToRight);
        for (const char* name : {"lookInCombo", "fileNameEdit"}) {
            auto* widget = panel.findChild<QWidget*>(QString::fromLatin1(name));
            ASSERT_NE(widget, nullptr) << name;
            EXPECT_EQ(widget->layoutDirection(), Qt::LeftToRight) << name;
        }
        auto* tree = panel.findChild<QAbstractItemView*>(QStringLiteral("treeView"));
        ASSERT_NE(tree, nullptr);
        ASSERT_NE(tree->model(), nullptr);
        // Qt's file model reads the folder in the background, so the rows arrive late. The
        // Resources folder made in SetUp guarantees at least one.
        ASSERT_TRUE(test::waitUntil([&] { return tree->model()->rowCount(tree->rootIndex()) > 0; }));
        const QModelIndex name = tree->model()->index(0, 0, tree->rootIndex());
        // Column 3 of Qt's file model is the modification date, column 0 the name.
        const QModelIndex date = tree->model()->index(0, 3, tree->rootIndex());
        // Asks the delegate for the text it would paint. The bar marks where that text ends.
        auto shown = [&](const QModelIndex& index) {
            auto* delegate = qobject_cast<QStyledItemDelegate*>(tree->itemDelegateForIndex(index));
            return delegate ? delegate->displayText(index.data(), QLocale()).toStdString() + "|" : std::string("<none>");
        };
        const QString raw = date.data().toString();
        ASSERT_FALSE(raw.isEmpty());
        const std::string plainDate = raw.toStdString() + "|", plainName = name.data().toString().toStdString() + "|";
        if (arabic) {
            // U+2066 forces the date left to right, while U+2068 on the name takes the direction
            // from its first strong character. U+2069 closes either one.
            EXPECT_EQ(shown(date), "\u2066" + raw.toStdString() + "\u2069|");
            EXPECT_EQ(shown(name), "\u2068" + name.data().toString().toStdString() + "\u2069|");
        } else {
            EXPECT_EQ(shown(date), plainDate);
            EXPECT_EQ(shown(name), plainName);
        }
    }
}

}  // namespace
