#pragma once
// What the interface tests share: one offscreen application, the program's
// translation tables, a language chosen per test, and waiting for events.
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/LocalizationBundle.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/PlainTextPolicy.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <memory>

namespace moorwick::test {

inline QApplication& uiApplication() {
    static int argc = 1;
    static char name[] = "ui-test";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication* instance = [] {
        auto* a = new QApplication(argc, argv);
        AppAppearance::apply(*a, Appearance::light);
        plain_text_policy::install(*a);
        // The application is never destroyed: the icons' queue is ended as
        // the tests end, before the exit destroys what it draws with.
        struct IconsEndWithTheTests : ::testing::EmptyTestEventListener {
            void OnTestProgramEnd(const ::testing::UnitTest&) override { AppIconLoader::shared().close(); }
        };
        ::testing::UnitTest::GetInstance()->listeners().Append(new IconsEndWithTheTests);
        return a;
    }();
    return *instance;
}

// Runs the event loop until `condition` holds; false after `timeoutMs` (by
// default the generous limit of every test's wait: the machine is shared).
inline bool waitUntil(const std::function<bool()>& condition,
                      int timeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(eventuallyLimit).count()) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs `step` from inside the event loop (and so inside a modal session)
// once `ready` holds.
inline void whenReady(std::function<bool()> ready, std::function<void()> step) {
    auto* timer = new QTimer();
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, ready = std::move(ready), step = std::move(step)] {
        if (!ready()) return;
        timer->stop();
        timer->deleteLater();
        step();
    });
    timer->start();
}

class UiTest : public ::testing::Test {
protected:
    void SetUp() override {
        uiApplication();
        // The program's tables, and an Arabic folder without entries so that
        // Arabic is chosen and lays out right to left.
        std::string exe = currentExecutablePath();
        const std::string shipped = exe.substr(0, exe.find_last_of('/')) + "/../Moorwick.app/Contents/Resources";
        const std::string resources = dir / "Resources";
        shell("mkdir -p '" + resources + "/ar.lproj' && cp -R '" + shipped + "/en.lproj' '" + shipped +
              "/zh-Hans.lproj' '" + resources + "/' && printf '' > '" + resources + "/ar.lproj/Localizable.strings'");
        bundle = std::make_unique<LocalizationBundle>(resources);
        LocalizationBundle::setMainOverride(bundle.get());
        defaults = std::make_unique<UserDefaults>(dir / "prefs.plist");
        languages = std::make_unique<LanguageManager>(*defaults);
        LanguageManager::setSharedOverride(languages.get());
        setLanguage("zh-Hans");
    }
    void TearDown() override {
        QApplication::setLayoutDirection(Qt::LeftToRight);
        AppAppearance::apply(uiApplication(), Appearance::light);
        LanguageManager::setSharedOverride(nullptr);
        LocalizationBundle::setMainOverride(nullptr);
    }
    void setLanguage(const std::string& code) {
        languages->setLanguage(code);
        QApplication::setLayoutDirection(languages->layoutDirection() == LayoutDirection::rightToLeft ? Qt::RightToLeft
                                                                                                     : Qt::LeftToRight);
    }

    TempDir dir;
    std::unique_ptr<LocalizationBundle> bundle;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<LanguageManager> languages;
};

}  // namespace moorwick::test
