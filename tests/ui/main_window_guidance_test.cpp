// The App Store guidance as a person meets it in the window: it comes with
// the window while the store installs nowhere, its "I've set it up" says
// what it found, a language switch brings back only what was up (in the new
// language), and it never points at a settings page the window lacks.
#include "core/l10n/Localization.hpp"
#include "integration/appstore/AppStoreExternalInstallSettings.hpp"
#include "tests/support/AppStoreInstallProbe.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/ContentView.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace moorwick;
using namespace moorwick::test;

namespace {

bool waitFor(const std::function<bool()>& condition, int seconds = 60) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    }
    return true;
}

class MainWindowGuidanceTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        folder = dir / "External";
        shell("mkdir -p '" + folder + "'");
        windowDefaults = std::make_unique<UserDefaults>(dir / "window.plist");
        windowDefaults->set("ExternalDrivePath", folder);
        settings = std::make_unique<AppStoreExternalInstallSettings>(*windowDefaults,
                                                                     test::storeInstallingOntoNoOtherDisk(), true);
    }

    // The content of one window that stays open, as the program's window
    // keeps its frame while its content is rebuilt in another language.
    std::unique_ptr<ContentView> window() {
        if (!frame) {
            frame = std::make_unique<QWidget>();
            frame->resize(1000, 640);
            frame->show();
            frame->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(frame.get()));
        }
        ContentViewServices s;
        s.defaults = windowDefaults.get();
        s.appStoreInstall = settings.get();
        auto view = std::make_unique<ContentView>(s, frame.get());
        view->resize(1000, 640);
        view->show();
        QApplication::processEvents();
        return view;
    }

    static WarningSheet* sheet(ContentView& view) { return view.parts().guidanceSheet->sheetView(); }

    static void press(ContentView& view, const char* title) {
        const auto& request = sheet(view)->model().request();
        for (size_t i = 0; i < request.actions.size(); ++i)
            if (request.actions[i].title == localized(title))
                return QTest::mouseClick(sheet(view)->actionButton(i), Qt::LeftButton);
        ADD_FAILURE() << "no action " << title;
    }

    std::string folder;
    std::unique_ptr<QWidget> frame;
    std::unique_ptr<UserDefaults> windowDefaults;
    std::unique_ptr<AppStoreExternalInstallSettings> settings;
};

}  // namespace

TEST_F(MainWindowGuidanceTest, ALanguageSwitchBringsBackOnlyWhatWasUpAndInTheNewLanguage) {
    setLanguage("en");
    auto first = window();
    first->appear();
    ASSERT_NE(sheet(*first), nullptr) << "the store installs nowhere: the window asks";
    EXPECT_TRUE(sheet(*first)->model().request().bullets.empty()) << "no settings page to point at";

    // Switched while it is up: the new window asks the same, now in Chinese throughout.
    const auto upMemory = first->memoryForLanguageSwitch();
    first.reset();
    setLanguage("zh-Hans");
    auto second = window();
    second->appearInNewLanguage(upMemory);
    ASSERT_NE(sheet(*second), nullptr);
    const auto& request = sheet(*second)->model().request();
    const std::string intro = request.intro.value_or("");
    EXPECT_EQ(intro.find("App Store Settings"), std::string::npos) << intro;
    EXPECT_EQ(request.cancelTitle, "不再提醒");
    EXPECT_NE(intro.find("请在 App Store 设置中"), std::string::npos) << intro;

    // Answered, then switched again: nothing comes up unasked.
    press(*second, "打开 App Store 设置");
    ASSERT_EQ(sheet(*second), nullptr);
    const auto answeredMemory = second->memoryForLanguageSwitch();
    second.reset();
    setLanguage("en");
    auto third = window();
    third->appearInNewLanguage(answeredMemory);
    QApplication::processEvents();
    EXPECT_EQ(sheet(*third), nullptr) << "a language switch is no start-up";
}

TEST_F(MainWindowGuidanceTest, IveSetItUpSaysWhatTheCheckFoundInsteadOfAskingTheSameAgain) {
    setLanguage("en");
    auto view = window();
    view->appear();
    ASSERT_NE(sheet(*view), nullptr);
    const std::string before = sheet(*view)->model().request().id;
    EXPECT_FALSE(sheet(*view)->model().request().detail.has_value());
    press(*view, "我已设置");
    ASSERT_TRUE(waitFor([&] { return sheet(*view) && sheet(*view)->model().request().id != before; }))
        << "still not set up: asked again";
    const auto detail = sheet(*view)->model().request().detail.value_or("");
    EXPECT_NE(detail.find("Moorwick just checked"), std::string::npos) << detail;
}
