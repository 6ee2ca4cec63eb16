// The About window over a local server: the built-in contributors at once,
// the cached ones before any answer, the fetched ones after it; sponsors
// loading until their one answer, then ranked; failures logged without a
// change; one window for the process, loaded once, its title without the
// menu item's ellipsis in every language.
#include "core/log/AppLogger.hpp"
#include "platform/portable/PathEntry.hpp"
#include "tests/ui/UiTest.hpp"
#include "tests/updates/support/ReleaseServer.hpp"
#include "ui/about/AboutWindow.hpp"

#include <QLabel>
#include <QTest>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Points a contributors model and a sponsors model at one ReleaseServer, with their caches in the
// fixture's temporary folder, and drives the view or the window controller through them. A test
// registers its routes before show() or present(), because that is what starts the loading, then
// turns the event loop with waitUntil until the effect can be seen. The server's record of
// requests tells whether anything was loaded a second time.
class AboutWindowTest : public UiTest {
protected:
    std::unique_ptr<ContributorsViewModel> contributorModel() {
        ContributorsService::Options o;
        o.endpoint = server.url("/repos/quorlen/Moorwick/contributors?per_page=100");
        o.cachePath = dir / "support/contributors-cache.json";
        return std::make_unique<ContributorsViewModel>(ContributorsService(o));
    }
    std::unique_ptr<SponsorsViewModel> sponsorModel() {
        SponsorsService::Options o;
        o.endpoint = server.url("/sponsors.json");
        o.cachePath = dir / "support/sponsors-cache.json";
        // Nothing in the fixture creates this file, so no bundled list can stand in for the
        // server's answer.
        o.bundledPath = dir / "none.json";
        return std::make_unique<SponsorsViewModel>(SponsorsService(o));
    }
    size_t requestsTo(const std::string& path) {
        size_t n = 0;
        // rfind with position 0 is a prefix test, so "/repos/" also counts the longer contributors
        // address; each match adds 1 to n.
        for (const auto& r : server.requests()) n += r["path"].get<std::string>().rfind(path, 0) == 0;
        return n;
    }
    ReleaseServer server{false};
};

std::vector<std::string> handles(const std::vector<Contributor>& list) {
    std::vector<std::string> names;
    for (const auto& c : list) names.push_back(c.github);
    return names;
}

}  // namespace

TEST_F(AboutWindowTest, TitleVersionAndLabelColumnFollowTheirRules) {
    EXPECT_EQ(aboutWindowTitle(), QStringLiteral("关于 Moorwick"));
    setLanguage("en");
    EXPECT_EQ(aboutWindowTitle(), QStringLiteral("About Moorwick"));
    EXPECT_EQ(aboutVersionText("2.6.0", "58"), QStringLiteral("Version 2.6.0 (58)"));
    EXPECT_EQ(aboutVersionText(std::nullopt, std::nullopt), QStringLiteral("Version \u2014 (\u2014)"));
    // The widest label, then the column it gives: none for 0, 40 raised to 92, 150 kept, 300 cut
    // to 220.
    const std::pair<double, std::optional<double>> widths[] = {{0, std::nullopt}, {40, 92}, {150, 150}, {300, 220}};
    for (const auto& [widest, column] : widths) EXPECT_EQ(about_links::labelColumnWidth(widest), column) << widest;
    EXPECT_TRUE(about_links::isWebAddress("https://github.com/ada"));
    for (const char* bad : {"javascript:alert(1)", "file:///etc/passwd", "ftp://a.example", "https://", "github.com/ada"})
        EXPECT_FALSE(about_links::isWebAddress(bad)) << bad;
}

TEST_F(AboutWindowTest, ContributorsGoFromBuiltInToCachedToFetchedAndLoadOnce) {
    ASSERT_EQ(shell("mkdir -p '" + (dir / "support") + "'"), 0);
    writeFile(dir / "support/contributors-cache.json",
              R"({"contributors":[{"name":"cached","github":"cached","url":"https://github.com/cached"}]})");
    // The answer spells its fields otherwise than the cache (login and html_url against github and
    // url). Its second entry has no web address, which separates what the model keeps from what
    // the view shows.
    server.route("/repos/quorlen/Moorwick/contributors",
                 {{"body", R"J([{"login":"ada","html_url":"https://github.com/ada","avatar_url":"x"},)J"
                           R"J({"login":"mallory","html_url":"javascript:alert(1)","avatar_url":"x"}])J"}});
    AboutView view(contributorModel(), sponsorModel());
    // Building the view loads nothing yet, even with a cache file in place.
    EXPECT_EQ(view.contributors().contributors(), ContributorsService::fallbackContributors());
    view.show();
    EXPECT_EQ(handles(view.contributors().contributors()), std::vector<std::string>{"cached"})
        << "the cache is shown before any answer";
    // Two entries can only be the fetched list, as the cache held one; the model keeps mallory
    // too, and the view leaves it out.
    ASSERT_TRUE(waitUntil([&] { return view.contributors().contributors().size() == 2; }));
    EXPECT_EQ(view.shownContributors(), std::vector<std::string>{"ada"}) << "only web addresses become entries";
    // The cache keeps the unfiltered answer, so addresses must be checked when entries are shown,
    // not only when they are fetched.
    EXPECT_NE(readFile(dir / "support/contributors-cache.json").find("mallory"), std::string::npos);
    view.hide();
    view.show();
    QApplication::processEvents();
    EXPECT_EQ(requestsTo("/repos/"), 1u) << "showing the view again loads nothing";
}

TEST_F(AboutWindowTest, AFailedOrEmptyAnswerLeavesTheListAndIsLogged) {
    server.route("/repos/quorlen/Moorwick/contributors", {{"status", 403}, {"body", "limited"}});
    AboutView view(contributorModel(), sponsorModel());
    view.show();
    const std::string log = AppLogger::shared().logFilePath();
    // A failed fetch leaves the list as it was, so the log line is the only sign to wait for; the
    // logger is drained before each read of the file.
    ASSERT_TRUE(waitUntil([&] {
        AppLogger::shared().drain();
        return readFile(log).find("ABOUT-CONTRIBUTORS-FETCH-FAILED") != std::string::npos;
    }));
    EXPECT_NE(readFile(log).find("GitHub API returned status 403"), std::string::npos);
    EXPECT_EQ(view.contributors().contributors(), ContributorsService::fallbackContributors());

    server.route("/repos/quorlen/Moorwick/contributors", {{"body", "[]"}});
    AboutView again(contributorModel(), sponsorModel());
    again.show();
    // The count includes the request answered with 403, so 2 means that the second view's own
    // request has arrived.
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/repos/") == 2; }));
    // A request seen by the server is not yet an answer handled by the model, and an empty answer
    // gives no sign of its own, so the loop gets some more turns before the list is checked.
    for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(again.contributors().contributors(), ContributorsService::fallbackContributors());
    EXPECT_FALSE(path_entry::exists(dir / "support/contributors-cache.json")) << "an empty answer writes no cache";
}

TEST_F(AboutWindowTest, SponsorsLoadOnceAndAreListedByRank) {
    server.route("/sponsors.json",
                 {{"body", R"({"sponsors":[{"name":"small","amount":5},{"name":"big","amount":50,"link":"https://big.example"},)"
                           R"({"name":"bad link","amount":20,"link":"ftp://x.example"}]})"}});
    AboutView view(contributorModel(), sponsorModel());
    EXPECT_TRUE(view.showsSponsorsProgress());
    view.show();
    ASSERT_TRUE(waitUntil([&] { return !view.sponsors().isLoading(); }));
    EXPECT_FALSE(view.showsSponsorsProgress());
    // Sent as 5, 50, 20 and shown as 50, 20, 5; a bad link costs a sponsor its link, not its
    // place.
    EXPECT_EQ(view.shownSponsors(), (std::vector<std::string>{"big", "bad link", "small"}));
    // Both start false, so a sponsor whose label is not found fails the test too.
    bool linked = false, plain = false;
    for (auto* label : view.findChildren<QLabel*>()) {
        if (label->property("moorwickSponsor") == "big") linked = label->text().contains("https://big.example");
        if (label->property("moorwickSponsor") == "bad link") plain = !label->text().contains("href");
    }
    EXPECT_TRUE(linked);
    EXPECT_TRUE(plain) << "a sponsor without a web address is shown as plain text";
}

TEST_F(AboutWindowTest, OneWindowThatClosingOnlyHides) {
    server.route("/sponsors.json", {{"body", R"({"sponsors":[]})"}});
    AboutWindowController controller(contributorModel(), sponsorModel());
    controller.present();
    ASSERT_TRUE(waitUntil([&] { return !controller.view()->sponsors().isLoading(); }));
    EXPECT_TRUE(controller.window()->isVisible());
    EXPECT_GE(controller.window()->minimumWidth(), 520);
    EXPECT_GE(controller.window()->minimumHeight(), 480);
    controller.window()->close();
    EXPECT_FALSE(controller.window()->isVisible());
    // Brings the closed window back minimized, so that present() has to restore it and not merely
    // show it.
    controller.window()->showMinimized();
    controller.present();
    EXPECT_TRUE(controller.window()->isVisible());
    EXPECT_FALSE(controller.window()->isMinimized());
    // Two calls of present() and a close in between have still made one request.
    EXPECT_EQ(requestsTo("/sponsors.json"), 1u);

    // The keyboard closes it too, as the program's other small windows.
    auto closingKeys = QKeySequence::keyBindings(QKeySequence::Close);
    closingKeys.append(QKeySequence(Qt::Key_Escape));
    for (const QKeySequence& keys : closingKeys) {
        SCOPED_TRACE(keys.toString().toStdString());
        // The keys tried before have hidden the window, so each round shows it again.
        controller.present();
        QApplication::setActiveWindow(controller.window());
        // Qt gives a window's shortcuts only to the active window, so the keys wait for the
        // activation.
        ASSERT_TRUE(waitUntil([&] { return controller.window()->isActiveWindow(); }));
        QTest::keySequence(controller.window(), keys);
        EXPECT_TRUE(waitUntil([&] { return !controller.window()->isVisible(); }));
    }
    // The window is hidden by now, yet its title must still follow the language.
    setLanguage("en");
    ASSERT_TRUE(waitUntil([&] { return controller.window()->windowTitle() == "About Moorwick"; }));
}
