// Names and texts from outside are shown as written: a drive, application,
// folder, process or share named with markup, and an error that holds it,
// never read as rich text, in labels, message boxes, tooltips, lists and
// menus; release notes keep their formatting but no markup of their own.
#include "apps/model/AppStatus.hpp"
#include "core/locks/OperationLock.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/app-list/AppRowView.hpp"
#include "ui/main-window/MoveProgress.hpp"
#include "ui/main-window/MoveRequests.hpp"
#include "ui/data-browser/ElidedLabel.hpp"
#include "ui/kit/PlainTextPolicy.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/sidebar/SidebarTargetSection.hpp"
#include "ui/update/MarkdownTextView.hpp"

#include <QHelpEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QTextDocument>
#include <QToolTip>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Without a slash, so that it can be one name of a path.
const QString markup = QStringLiteral(R"(<u><i>EVIL <a href="https:example.com">LINK <h2>Big &amp; x)");

// What a label shows: its text, or the text of the document Qt makes of it
// when it reads the text as rich text.
QString rendered(const QLabel& label) {
    const bool rich = label.textFormat() == Qt::RichText ||
                      (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(label.text()));
    if (!rich) return label.text();
    QTextDocument document;
    document.setHtml(label.text());
    return document.toPlainText();
}

// What the tooltip shown for the point of the widget says.
QString shownToolTip(QWidget& widget, const QPoint& point) {
    QToolTip::hideText();
    QHelpEvent help(QEvent::ToolTip, point, widget.mapToGlobal(point));
    QApplication::sendEvent(&widget, &help);
    if (!waitUntil([] { return QToolTip::isVisible(); }, 5000)) return QStringLiteral("(no tooltip shown)");
    // As the tip's own label lays it out, in the format it was given.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* tip = qobject_cast<QLabel*>(window); tip && tip->objectName() == QStringLiteral("qtooltip_label"))
            return rendered(*tip);
    return QStringLiteral("(no tooltip label)");
}

void settle(QWidget& widget) {
    widget.show();
    ASSERT_TRUE(waitUntil([&] { return widget.isVisible(); })) << "the widget never showed";
    QApplication::processEvents();
}

}  // namespace

TEST(PlainTextNames, ADriveNamedWithMarkupShowsItsNameInTheSidebar) {
    uiApplication();
    SidebarTargetSection section({});
    section.resize(3000, 200);
    section.setDirectory(("/Volumes/" + markup).toStdString());
    settle(section);
    const QString title = section.titleLabel()->property("fullText").toString();
    ASSERT_TRUE(title.contains(markup)) << title.toStdString();
    EXPECT_EQ(rendered(*section.titleLabel()), section.titleLabel()->text()) << "the title is read as markup";
    EXPECT_TRUE(rendered(*section.titleLabel()).contains(markup)) << rendered(*section.titleLabel()).toStdString();
    EXPECT_TRUE(rendered(*section.pathLabel()).contains(markup)) << rendered(*section.pathLabel()).toStdString();
}

TEST(PlainTextNames, AnErrorNamingItInAMessageBoxIsShownAsWrittenAndOpensNoLink) {
    uiApplication();
    QMessageBox box(QMessageBox::Warning, QStringLiteral("操作失败"), QStringLiteral("无法移动 ") + markup,
                    QMessageBox::Ok);
    box.setInformativeText(markup);
    settle(box);
    int shown = 0;
    for (QLabel* label : box.findChildren<QLabel*>()) {
        if (!label->text().contains(QStringLiteral("EVIL"))) continue;
        ++shown;
        EXPECT_EQ(rendered(*label), label->text()) << label->objectName().toStdString() << " reads the error as markup";
    }
    EXPECT_EQ(shown, 2) << "the text and the informative text";
}

TEST(PlainTextNames, TooltipsOfWidgetsListsAndMenusShowNamesAsWritten) {
    uiApplication();
    struct Case {
        const char* what;
        std::function<QString()> show;
    };
    // A folder whose whole name is its label's tooltip.
    ElidedLabel folder(QStringLiteral("/Users/me/") + markup, systemFont(12), SystemColors::primary());
    folder.resize(60, 20);
    // An application in a list.
    QListWidget list;
    auto* item = new QListWidgetItem(markup, &list);
    item->setToolTip(QStringLiteral("Editor ") + markup + QStringLiteral(".app"));
    list.resize(400, 200);
    // A share address in a menu of folders.
    QMenu menu;
    menu.setToolTipsVisible(true);
    QAction* action = menu.addAction(QStringLiteral("移除"));
    action->setToolTip(QStringLiteral("smb://") + markup + QStringLiteral("/share"));
    const Case cases[] = {
        {"a folder",
         [&] {
             settle(folder);
             return shownToolTip(folder, QPoint(5, 5));
         }},
        {"an application in a list",
         [&] {
             settle(list);
             return shownToolTip(*list.viewport(), list.visualItemRect(item).center());
         }},
        {"a share address in a menu",
         [&] {
             menu.popup(QPoint(10, 10));
             if (!waitUntil([&] { return menu.isVisible(); })) return QStringLiteral("(no menu)");
             return shownToolTip(menu, menu.actionGeometry(action).center());
         }},
    };
    const QString expected[] = {QStringLiteral("/Users/me/") + markup, QStringLiteral("Editor ") + markup + QStringLiteral(".app"),
                                QStringLiteral("smb://") + markup + QStringLiteral("/share")};
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].show().toStdString(), expected[i].toStdString()) << cases[i].what;
    menu.hide();
    // What the list shows of the item itself is drawn as plain text.
    EXPECT_EQ(item->text(), markup);
}

TEST(PlainTextNames, ReleaseNotesKeepTheirFormattingButNoMarkupOfTheirOwn) {
    uiApplication();
    MarkdownTextView notes(QStringLiteral("- Fixed **crashes** with ") + markup);
    const QString shown = notes.document()->toPlainText();
    EXPECT_TRUE(shown.contains(QStringLiteral("Fixed crashes with"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("<u><i>EVIL <a href="))) << "markup in the notes is text: " << shown.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("**"))) << "their own formatting is kept";
}

TEST(PlainTextNames, TheToolTipMarkupShowsAnyTextAsWritten) {
    for (const QString& text : {markup, QStringLiteral("a  b\n\tc"), QStringLiteral("<>&\"'")}) {
        QTextDocument document;
        document.setHtml(plain_text_policy::toolTipMarkup(text));
        EXPECT_EQ(document.toPlainText().toStdString(), text.toStdString());
    }
}

// A name that breaks its line or turns its text round is one line of plain
// text wherever the program shows it: in its row, in the sheet that asks
// before its move, and in the card that tells how the move ended. Its breaks
// are marks on the line and its direction controls are shown, so the name
// neither writes lines of its own nor reads as another.
TEST(PlainTextNames, NamesWithBreaksAndDirectionControlsAreOneLineInTheirRowSheetAndDoneCard) {
    struct Name {
        std::string written, shown;
    } const names[] = {
        {"Invoice \u202Eppa.exe\u202C.app", "Invoice <U+202E>ppa.exe<U+202C>.app"},
        {"First line\nSecond line FAKE.app", "First line\u23CESecond line FAKE.app"},
        {"First\u2028Second FAKE.app", "First\u23CESecond FAKE.app"},
        {"Para\u2029Graph.app", "Para\u00B6Graph.app"},
    };
    test::TempDir dir;
    AppOperationState operations;
    MigrationTaskCenter center(MigrationTaskHistoryStore(dir.path() + "/history.json"), &operations,
                               [lock = dir.path() + "/operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); },
                               nullptr);
    for (const auto& name : names) {
        SCOPED_TRACE(name.shown);
        AppItem item;
        item.name = name.written;
        item.path = "/Applications/" + name.written;
        item.bundlePath = item.path;
        item.status = app_status::local;
        item.isAppStoreApp = true;

        AppListModel rows;
        rows.setEntries({AppListEntry{item.id(), item}});
        EXPECT_EQ(rows.data(rows.index(0), Qt::DisplayRole).toString().toStdString(), name.shown) << "its row";
        EXPECT_EQ(rows.data(rows.index(0), Qt::ToolTipRole).toString().toStdString(), name.shown) << "its row's tooltip";

        const auto sheet = move_requests::protectedAppsRequest({item}, false, {});
        EXPECT_NE(sheet.intro->find("\n\n" + name.shown + "\n\n"), std::string::npos) << "its sheet: " << *sheet.intro;

        const std::string job = center.submit(DisplayText::translated("迁移应用") + DisplayText(" · " + item.name),
                                              MigrationCategory::apps, MigrationResources({item.path}), false, std::nullopt,
                                              {}, [](DataTransferProgress&) { return std::optional<std::string>(); });
        MoveProgress card(&center);
        card.follow({job});
        ASSERT_TRUE(test::eventually([&] { return MigrationJob::isFinished(center.job(job)->status()); }));
        const auto done = card.takeResult();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->message.find('\n'), std::string::npos) << "its done card: " << done->message;
        EXPECT_NE(done->message.find(" · " + name.shown + "："), std::string::npos) << "its done card: " << done->message;
        for (const char* control : {"\u202E", "\u2028", "\u2029"}) {
            EXPECT_EQ(sheet.intro->find(control), std::string::npos);
            EXPECT_EQ(done->message.find(control), std::string::npos);
        }
    }
    center.waitForWorkers();
}
