// The window in every language of the catalog that has a table: switching
// rebuilds it with no text left in the Chinese source, and a language written
// from right to left turns the whole application round and back again, its
// pointing symbols with it.
#include "app/BrackwellApp.hpp"
#include "core/l10n/AppLanguageCatalog.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/StringsTable.hpp"
#include "core/locks/OperationLock.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/ui/UiTest.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/VisualOrder.hpp"
#include "ui/kit/AppListPrimaryButton.hpp"
#include "ui/kit/MainThreadWork.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/SymbolShapes.hpp"
#include "ui/main-window/AppListPane.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/onboarding/WelcomeLaunchPolicy.hpp"
#include "ui/whats-new/WhatsNewCatalog.hpp"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Tells Chinese source text from text in other scripts by two Unicode blocks, one UTF-16 unit at a
// time. The first unit of "设置" is 0x8BBE, inside the first range, so it counts; "Settings" has no
// unit in either. Kana and full-width punctuation lie outside both ranges and do not count.
bool hasHanCharacter(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3400 && u <= 0x4DBF)) return true;
    }
    return false;
}

// Opens the real main window over a folder of language tables gathered for the test. A test
// switches the language on the window, calls settle() so that posted events are handled, and then
// reads texts, symbols and layout back. Each switch replaces the content, so panes and pages have
// to be fetched again through window->content() afterwards; an older pointer serves only for
// comparing addresses.
class WindowLanguagesTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // Every table the program ships; Arabic, until its table lands, from
        // a small stand-in whose texts are the English ones.
        std::string exe = currentExecutablePath();
        // The tables are found relative to the test's own executable, one folder up and into the
        // application bundle. If that bundle has not been built, the directory iterator below
        // throws and the test fails here.
        const std::string shipped = exe.substr(0, exe.find_last_of('/')) + "/../Moorwick.app/Contents/Resources";
        const std::string resources = dir / "AllTables";
        std::filesystem::create_directories(resources);
        for (const auto& entry : std::filesystem::directory_iterator(shipped))
            if (entry.path().extension() == ".lproj")
                std::filesystem::copy(entry.path(), resources + "/" + entry.path().filename().string(),
                                      std::filesystem::copy_options::recursive);
        if (!std::filesystem::exists(resources + "/ar.lproj/Localizable.strings")) {
            std::filesystem::create_directories(resources + "/ar.lproj");
            std::filesystem::copy_file(resources + "/en.lproj/Localizable.strings",
                                       resources + "/ar.lproj/Localizable.strings");
        }
        allTables = std::make_unique<LocalizationBundle>(resources);
        // The override receives only the address; allTables keeps ownership of the bundle.
        LocalizationBundle::setMainOverride(allTables.get());
        // Starting from the source language means that any translated text a test sees was brought
        // in by its own switch.
        setLanguage("zh-Hans");
    }

    // Without arguments the window goes straight to its content; with a mode it opens on the
    // welcome flow. The factory below runs again at each rebuild, long after this method has
    // returned, which is why it holds checkForUpdates by value.
    std::unique_ptr<MainWindow> makeWindow(std::optional<WelcomePresentationMode> welcome = std::nullopt,
                                           std::function<UpdateCheckResult()> checkForUpdates = {}) {
        WelcomeViewOptions options;
        options.defaults = defaults.get();
        options.operations = &operations;
        options.readiness = [](QWidget* parent) { return new QLabel(QString(), parent); };
        auto window = std::make_unique<MainWindow>(
            [this, checkForUpdates] {
                ContentViewServices s;
                s.background = &background;
                s.checkForUpdates = checkForUpdates;
                s.taskCenter = &center;
                s.operationState = &operations;
                s.defaults = defaults.get();
                s.listCache = &listCache;
                s.sizeCache = &sizeCache;
                s.alert = [](const std::string&, const std::string&) {};
                s.confirm = [](const std::string&, const std::string&, const std::string&) { return false; };
                // Stand-ins for the pages beyond the applications, each telling its language.
                for (auto tab : {MainTab::dataDirs, MainTab::settings})
                    s.pages[tab] = [](ContentView&, QWidget* parent) -> QWidget* {
                        // The text is looked up when the page is made, so a page carried over from
                        // before a switch would still show the old language.
                        return new QLabel(QString::fromStdString(localized("设置")), parent);
                    };
                return new ContentView(s);
            },
            welcome, options);
        window->show();
        settle();
        return window;
    }
    static void settle() {
        // Handling one event can post others, such as a layout after a text change, so one pass
        // may not be enough. The fixed number of rounds keeps a repeating timer from holding the
        // test here.
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
    }

    // Every text the window shows: labels, buttons, tooltips, placeholders and
    // the menus, each with where it was found.
    static std::vector<std::pair<QString, QString>> shownTexts(MainWindow& window) {
        std::vector<std::pair<QString, QString>> texts;
        auto add = [&](const QString& text, const QString& where) {
            QString plain = text;
            // Markup is taken out so that a text compares equal to its table key: "<b>设置</b>"
            // becomes "设置". A text made of tags alone ends up blank and is dropped.
            plain.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
            if (!plain.trimmed().isEmpty()) texts.emplace_back(plain, where);
        };
        for (QWidget* w : window.findChildren<QWidget*>()) {
            // Asks whether the widget would show if the window did, so hidden pages are left out
            // whether or not the window itself is on screen.
            if (!w->isVisibleTo(&window)) continue;
            const QString where = QString::fromLatin1(w->metaObject()->className()) + " " + w->objectName();
            if (auto* label = qobject_cast<QLabel*>(w)) add(label->text(), where);
            if (auto* button = qobject_cast<QAbstractButton*>(w)) add(button->text(), where);
            if (auto* field = qobject_cast<QLineEdit*>(w)) add(field->placeholderText(), where);
            add(w->toolTip(), where + " (tooltip)");
        }
        // A std::function, because the lambda has to call itself for submenus. An action that
        // opens a submenu is recorded by that menu's title, not by its own text.
        std::function<void(QMenu*)> walk = [&](QMenu* menu) {
            add(menu->title(), QStringLiteral("menu"));
            for (QAction* action : menu->actions()) {
                if (action->menu()) walk(action->menu());
                else add(action->text(), QStringLiteral("menu ") + menu->title());
            }
        };
        // Menus are walked on their own because a closed menu is not visible and its entries are
        // actions, not widgets, so the loop above would miss them.
        for (QAction* action : window.menuBar()->actions())
            if (action->menu()) walk(action->menu());
        return texts;
    }

    // First of these members, so destroyed last, after the background work and the task center.
    std::unique_ptr<LocalizationBundle> allTables;
    // As in the program: the window's background work outlives each of its contents.
    BackgroundWork background;
    AppOperationState operations;
    MigrationTaskCenter center{MigrationTaskHistoryStore(dir / "history.json"), &operations,
                               [lock = dir / "operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); },
                               nullptr};
    AppListCacheStore listCache{dir / "lists"};
    AppSizeCacheStore sizeCache{dir / "sizes.json"};
};

}  // namespace

TEST_F(WindowLanguagesTest, EveryLanguageWithATableRebuildsTheWindowWithoutASourceTextLeft) {
    auto window = makeWindow();
    ASSERT_TRUE(window->content());
    // The keys of this table are the Chinese source texts. They are what lets the check below
    // recognise a source text in languages that use Han characters themselves.
    auto keys = StringsTable::readFile(allTables->localizationPath("zh-Hans") + "/Localizable.strings");
    ASSERT_TRUE(keys);
    // The languages' own names in the language menu are written in their own script.
    std::set<QString> nativeNames;
    for (const auto& option : AppLanguageCatalog::selectableLanguages())
        nativeNames.insert(QString::fromStdString(option.nativeName));
    int checked = 0;
    for (const auto& option : AppLanguageCatalog::selectableLanguages()) {
        // A language without a table is passed over and not counted.
        if (!allTables->hasLocalization(option.code)) continue;
        ++checked;
        const std::string code = option.code;
        ContentView* before = window->content();
        window->setLanguage(code);
        settle();
        ASSERT_NE(window->content(), before) << code << ": the content is rebuilt";
        // In these languages a Han character proves nothing, so their texts are compared with the
        // table; in the others a single Han character is a failure.
        const bool writtenInHan = code == "zh-Hans" || code == "zh-Hant" || code == "zh-martian" || code == "ja";
        for (const auto& [text, where] : shownTexts(*window)) {
            // Looks for the name inside the text, since a menu entry also carries a flag. Without
            // this, an entry naming a language in Han characters would fail the check in an
            // English window.
            if (std::any_of(nativeNames.begin(), nativeNames.end(), [&](const QString& n) { return text.contains(n); }))
                continue;
            if (!writtenInHan) {
                EXPECT_FALSE(hasHanCharacter(text)) << code << ": untranslated text in " << where.toStdString() << ": "
                                                    << text.toStdString();
                continue;
            }
            const std::string shown = text.toStdString();
            // Text that is no key, such as a path, a number or a finished translation, has nothing
            // to be compared with.
            if (!keys->count(shown)) continue;
            const auto translation = allTables->lookup(code, shown);
            // Fails only when the table has a different translation and the source is shown all
            // the same. If a table turns "设置" into "設定", showing "设置" fails; where both languages
            // spell a word alike, it passes.
            EXPECT_TRUE(!translation || *translation == shown)
                << code << ": the Chinese source is shown in " << where.toStdString() << ": " << shown;
        }
    }
    // Guards the loop itself: had no tables been found, every language would be skipped and the
    // test would pass without checking anything.
    EXPECT_GE(checked, 10) << "the shipped tables and the Arabic stand-in";
}

TEST_F(WindowLanguagesTest, ArabicTurnsTheApplicationAndItsPointingSymbolsRoundAndEnglishBack) {
    auto window = makeWindow();
    // The lambda runs at once and sets the direction before drawing, so both reference images are
    // made left to right. They use the same colour and size as the later ones, which lets whole
    // images be compared.
    const QImage leftChevron = [] {
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        return SymbolImage::pixmap("chevron.left", Qt::black, 16).toImage();
    }();
    const QImage rightChevron = SymbolImage::pixmap("chevron.right", Qt::black, 16).toImage();
    // If the two images were equal, the comparisons below could not tell a turned symbol from an
    // unturned one.
    ASSERT_NE(leftChevron, rightChevron);

    window->setLanguage("ar");
    settle();
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(window->content()->layoutDirection(), Qt::RightToLeft) << "the rebuilt content reads from the right";
    // The name is resolved when the image is drawn, so the same "chevron.forward" gives the left
    // chevron here and the right one after the switch to English.
    EXPECT_EQ(SymbolImage::pixmap("chevron.forward", Qt::black, 16).toImage(), leftChevron);
    EXPECT_EQ(SymbolImage::pixmap("chevron.backward", Qt::black, 16).toImage(), rightChevron);
    EXPECT_EQ(SymbolImage::pixmap("chevron.right", Qt::black, 16).toImage(), rightChevron)
        << "a symbol named for its side keeps it";
    // The move out of the local pane points at the external pane, on the left now.
    auto footer = [&](const char* pane) {
        // Looked up in the current content at each call, because a switch replaces the panes. A
        // missing pane or button gives an empty name, so the comparison fails instead of a null
        // pointer being followed.
        QWidget* list = window->content()->findChild<QWidget*>(QString::fromLatin1(pane));
        auto* button = list ? list->findChild<AppListPrimaryButton*>(QStringLiteral("footer0")) : nullptr;
        return button ? button->symbolName() : std::string();
    };
    EXPECT_EQ(footer("localPane"), "arrow.left");
    EXPECT_EQ(footer("externalPane"), "arrow.turn.up.right");
    // A path keeps its slashes at its own ends: "/Applications", not "Applications/".
    const QString subtitle = window->content()->parts().localPane->headerSubtitleText();
    // U+2066 and U+2069 are Unicode's left-to-right isolate and its closing mark. Between them the
    // path is laid out on its own, so the leading slash is not moved by the right-to-left text
    // around it.
    EXPECT_TRUE(subtitle.startsWith(QChar(0x2066) + QStringLiteral("/Applications") + QChar(0x2069)))
        << subtitle.toStdString();

    window->setLanguage("en");
    settle();
    const QString leftToRight = window->content()->parts().localPane->headerSubtitleText();
    // The first character must be the slash itself, so an isolate mark left over from Arabic would
    // fail here.
    EXPECT_TRUE(leftToRight.startsWith(QStringLiteral("/Applications"))) << "left to right a path is shown as it is";
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(window->content()->layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(SymbolImage::pixmap("chevron.forward", Qt::black, 16).toImage(), rightChevron);
    EXPECT_EQ(footer("localPane"), "arrow.right");
}

TEST_F(WindowLanguagesTest, EveryLanguagesFlagStandsAtTheStartOfItsItemInEitherDirection) {
    auto window = makeWindow();
    for (const std::string language : {"ar", "en"}) {
        window->setLanguage(language);
        settle();
        const bool rightToLeft = language == "ar";
        for (const auto& option : AppLanguageCatalog::selectableLanguages()) {
            const QString flag = QString::fromStdString(option.flag);
            const QAction* item = nullptr;
            // The item is found by its name and not by its position, so the order of the menu does
            // not matter.
            for (const QAction* action : window->languageMenu()->actions())
                if (action->text().contains(QString::fromStdString(option.menuName()))) item = action;
            ASSERT_TRUE(item) << option.code;
            // shownInOrder gives the characters as they appear from left to right. An item read
            // from the right starts at the right end, so in Arabic the flag must be the last
            // character shown, in English the first.
            const QString shown = QString::fromStdString(shownInOrder(item->text().toStdString(), rightToLeft)).trimmed();
            EXPECT_TRUE(rightToLeft ? shown.endsWith(flag) : shown.startsWith(flag))
                << "in " << language << " the flag of " << option.code << " is not at its item's start: "
                << shown.toStdString();
        }
    }
}

TEST_F(WindowLanguagesTest, ASwitchKeepsThePageTheWindowWasOn) {
    auto window = makeWindow();
    // Goes to a tab inside a page, so that both levels of the navigation have to survive the first
    // switch; the second switch then tests a different page.
    window->content()->selectDataDirsTab(DataDirsTab::toolDirs);
    window->setLanguage("en");
    settle();
    EXPECT_EQ(window->content()->navigation().mainTab, MainTab::dataDirs) << "not back to the applications";
    EXPECT_EQ(window->content()->navigation().selectedDataDirsTab, DataDirsTab::toolDirs);
    window->content()->selectTab(MainTab::settings);
    window->setLanguage("de");
    settle();
    ASSERT_EQ(window->content()->navigation().mainTab, MainTab::settings);
    // Taken from the content as it is after the switch, since the earlier page belonged to the
    // content that was replaced.
    auto* page = qobject_cast<QLabel*>(window->content()->parts().pages[MainTab::settings]);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->isVisibleTo(window.get()));
    EXPECT_EQ(page->text().toStdString(), localized("设置")) << "the page is made anew in the new language";
    // The comparison above would also hold if the lookup fell back to the source text; this one
    // shows that the German table was really used.
    EXPECT_NE(page->text(), QStringLiteral("设置"));
}

// A check for a newer version still waiting for the network when the
// language changes: the switch, which deletes the content that asked, goes
// on at once, and the check ends later on the program's runner.
TEST_F(WindowLanguagesTest, ASwitchDoesNotWaitForTheBackgroundWorkOfTheContentItReplaces) {
    // Holds the first check on its background thread until the test sets the value, which stands
    // for a network that does not answer.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> checks{0};
    std::atomic<bool> checked{false};
    auto window = makeWindow(std::nullopt, [&, released] {
        // Only the first check waits. One started by the rebuilt content returns at once and does
        // not touch the flag.
        if (++checks == 1) {
            EXPECT_TRUE(eventuallyReady(released)) << "the first check was never released";
            checked = true;
        }
        UpdateCheckResult upToDate;
        upToDate.kind = UpdateCheckResult::Kind::upToDate;
        return upToDate;
    });
    // The check has to be under way before the language changes, or there would be nothing for the
    // switch to wait for. Events are handled in the meantime so that the window can start it.
    ASSERT_TRUE(eventually([&] {
        settle();
        return checks.load() > 0;
    })) << "the window never looked for a newer version";
    ContentView* before = window->content();
    const auto started = std::chrono::steady_clock::now();
    window->setLanguage("en");
    const auto took = std::chrono::steady_clock::now() - started;
    // The release comes only after this line, so a switch that waited for the check would be held
    // until the check gave up waiting. Two seconds leaves room for a slow rebuild.
    EXPECT_LT(took, std::chrono::seconds(2)) << "the switch waited for the check of the content it replaced";
    EXPECT_NE(window->content(), before);
    // Shows that the check was still held when the switch returned; had it already ended, a quick
    // switch would prove nothing.
    EXPECT_FALSE(checked.load());
    // Must come before waitForAll(), which would otherwise wait for a check that is itself waiting
    // for this value.
    release.set_value();
    background.waitForAll();
    EXPECT_TRUE(checked.load());
    // The callback refers to this test's local counters, so the window that carries it is
    // destroyed while they still exist.
    window.reset();
    settle();
}

TEST_F(WindowLanguagesTest, TheWelcomeFlowsContinueArrowLeadsTheWayTheLanguageReads) {
    const auto release = WhatsNewCatalog::current();
    auto window = makeWindow(WelcomeLaunchPolicy::presentationMode(*defaults, release.revision,
                                                                   int64_t(release.pages.size())));
    ASSERT_TRUE(window->welcome());
    auto arrowAfterTitle = [&] {
        QPushButton* button = window->welcome()->primaryButton();
        // The button lays out against the reading direction to put its icon last.
        return button->layoutDirection() != QGuiApplication::layoutDirection();
    };
    EXPECT_TRUE(arrowAfterTitle());
    window->setLanguage("ar");
    settle();
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
    // A left-to-right button draws its icon at the left, which is where a line of Arabic ends. The
    // fixed directions here and after the switch to English show that the button itself turns.
    EXPECT_EQ(window->welcome()->primaryButton()->layoutDirection(), Qt::LeftToRight);
    EXPECT_TRUE(arrowAfterTitle());
    window->setLanguage("en");
    settle();
    EXPECT_EQ(window->welcome()->primaryButton()->layoutDirection(), Qt::RightToLeft);
}

// Which way the reading-direction symbols turn, and which names they leave alone.
TEST(SymbolDirections, ForwardAndBackwardFollowTheReadingDirection) {
    struct Case {
        const char* name;
        const char* leftToRight;
        const char* rightToLeft;
    };
    // The first four rows turn with the reading direction. In "arrow.uturn.backward" the word is a
    // whole part of the name, yet the name stays as it is; "chevron.forwardly" only begins with
    // the word and must not match; "chevron.right" names a side and keeps it.
    const Case cases[] = {
        {"chevron.forward", "chevron.right", "chevron.left"},
        {"chevron.backward", "chevron.left", "chevron.right"},
        {"arrow.forward.circle.fill", "arrow.right.circle.fill", "arrow.left.circle.fill"},
        {"arrow.backward.circle", "arrow.left.circle", "arrow.right.circle"},
        {"arrow.uturn.backward", "arrow.uturn.backward", "arrow.uturn.backward"},
        {"chevron.forwardly", "chevron.forwardly", "chevron.forwardly"},
        {"chevron.right", "chevron.right", "chevron.right"},
    };
    for (const auto& c : cases) {
        // The flag means right to left: false must give the second column and true the third.
        EXPECT_EQ(symbol_shapes::inReadingDirection(c.name, false), c.leftToRight) << c.name;
        EXPECT_EQ(symbol_shapes::inReadingDirection(c.name, true), c.rightToLeft) << c.name;
    }
}
