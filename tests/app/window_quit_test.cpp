// A quit carried out as the program carries it out, with nothing running:
// the request is logged once, whether it came from the menu or from closing
// the window, and the window's closing on the way out is not a second one.
#include "app/BrackwellApp.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/ui/UiTest.hpp"

#include <QAction>
#include <QLabel>
#include <QTimer>

#include <filesystem>

using namespace moorwick;
using namespace moorwick::test;

namespace {

class WindowQuitTest : public UiTest {
protected:
    // The welcome flow stands in for the content: the quit does not look at it.
    std::unique_ptr<MainWindow> window() {
        WelcomeViewOptions options;
        options.defaults = defaults.get();
        options.readiness = [](QWidget* parent) { return new QLabel("checks", parent); };
        auto made = std::make_unique<MainWindow>([]() -> ContentView* { return nullptr; },
                                                 WelcomePresentationMode::fullOnboarding(), options);
        made->show();
        return made;
    }
    static size_t requestsLogged() {
        AppLogger::shared().drain();
        const std::string path = AppLogger::shared().logFilePath();
        const std::string log = std::filesystem::exists(path) ? readFile(path) : std::string();
        const std::string line = "应用收到退出请求";
        size_t found = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++found;
        return found;
    }
};

}  // namespace

TEST_F(WindowQuitTest, OneQuitIsOneRequestWhetherFromTheMenuOrTheWindow) {
    struct Case {
        const char* way;
        std::function<void(MainWindow&)> quit;
    };
    const Case cases[] = {
        {"the menu's Quit",
         [](MainWindow& w) {
             const QString title = QString::fromStdString(localized("退出 Moorwick"));
             for (QAction* action : w.findChildren<QAction*>())
                 if (action->text() == title) return action->trigger();
             ADD_FAILURE() << "no Quit in the menus";
         }},
        {"closing the window", [](MainWindow& w) { w.close(); }},
    };
    for (const auto& c : cases) {
        auto w = window();
        const size_t before = requestsLogged();
        // The quit ends the program's event loop, which must be running for it.
        QTimer::singleShot(0, w.get(), [&] { c.quit(*w); });
        QTimer stuck;
        QObject::connect(&stuck, &QTimer::timeout, [] { QApplication::exit(1); });
        stuck.start(20'000);
        EXPECT_EQ(QApplication::exec(), 0) << c.way << " did not end the program";
        EXPECT_EQ(requestsLogged(), before + 1) << c.way << " was logged as more than one quit request";
        EXPECT_FALSE(w->isVisible()) << c.way << " left the window up";
    }
}
