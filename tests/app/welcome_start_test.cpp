// What a start of the window shows first, decided as the program decides
// it: the welcome flow at the first start and the main content only after
// it, nothing at the next start, and a new release's pages once after an
// update, the content's start-up work waiting for the flow.
#include "app/BrackwellApp.hpp"
#include "core/locks/OperationLock.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/onboarding/WelcomeLaunchPolicy.hpp"
#include "ui/whats-new/WhatsNewCatalog.hpp"

#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace moorwick;
using namespace moorwick::test;
namespace P = WelcomeLaunchPolicy;

namespace {

// Runs whole starts of the program's window against one settings store and checks which view each
// start opens on. Every call of start() makes a new MainWindow over the same defaults, caches and
// operation state, so starts in one test follow each other like runs by one user. finishFlow()
// clicks through the welcome flow, and what that leaves in the defaults decides what the next
// start() shows.
class WelcomeStartTest : public UiTest {
protected:
    // One start: the decision from the stored values, then the window.
    std::unique_ptr<MainWindow> start() {
        const auto release = WhatsNewCatalog::current();
        // Worked out anew at each start: with nothing stored it gives the full flow, and after a
        // finished flow it gives none.
        const auto mode = P::presentationMode(*defaults, release.revision, int64_t(release.pages.size()));
        WelcomeViewOptions options;
        options.defaults = defaults.get();
        options.operations = &operations;
        options.readiness = [](QWidget* parent) { return new QLabel("checks", parent); };
        auto window = std::make_unique<MainWindow>(
            [this] {
                ContentViewServices s;
                s.taskCenter = &center;
                s.operationState = &operations;
                s.defaults = defaults.get();
                s.listCache = &listCache;
                s.sizeCache = &sizeCache;
                s.alert = [](const std::string&, const std::string&) {};
                s.confirm = [](const std::string&, const std::string&, const std::string&) { return false; };
                // Counts the factory's calls, so a test can tell that the content was not even
                // built while the flow was up.
                ++contentsMade;
                return new ContentView(s);
            },
            mode, options);
        window->show();
        QApplication::setActiveWindow(window.get());
        return window;
    }
    // Presses the primary button until the flow hands the window over.
    void finishFlow(MainWindow& window) {
        // Twelve presses are the limit, so a flow that stops moving ends the loop instead of
        // hanging the test. The caller must still check that the content appeared.
        for (int i = 0; i < 12 && window.welcome(); ++i) {
            WelcomeView* view = window.welcome();
            if (view->flow().showsConfirmation() && !view->flow().boundaryAcknowledged()) view->flow().setBoundaryAcknowledged(true);
            // Qt delivers no mouse clicks to a disabled button, so it is enabled by hand before
            // each press.
            view->primaryButton()->setEnabled(true);
            QTest::mouseClick(view->primaryButton(), Qt::LeftButton);
            // Between steps this holds at once; after the last one it waits up to two seconds for
            // the window to drop the view. The pointers are compared first, so a view that has
            // been replaced is not read.
            waitUntil([&] { return window.welcome() != view || !view->flow().isFinished(); }, 2000);
        }
    }
    // Declared before the task center, which takes its address, and so destroyed after it.
    AppOperationState operations;
    MigrationTaskCenter center{MigrationTaskHistoryStore(dir / "history.json"), &operations,
                               [lock = dir / "operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); },
                               nullptr};
    AppListCacheStore listCache{dir / "lists"};
    AppSizeCacheStore sizeCache{dir / "sizes.json"};
    int contentsMade = 0;
};

}  // namespace

TEST_F(WelcomeStartTest, TheFirstStartWelcomesTheNextGoesStraightInAndAnUpdateShowsItsPagesOnce) {
    {
        auto window = start();
        ASSERT_TRUE(window->welcome()) << "a first start shows the welcome flow";
        EXPECT_EQ(window->welcome()->flow().mode(), WelcomePresentationMode::fullOnboarding());
        EXPECT_EQ(window->content(), nullptr);
        EXPECT_EQ(contentsMade, 0) << "the content and its start-up work wait for the flow";
        finishFlow(*window);
        ASSERT_TRUE(waitUntil([&] { return window->content() != nullptr; }));
        EXPECT_EQ(window->welcome(), nullptr);
        EXPECT_EQ(contentsMade, 1);
    }
    {
        auto window = start();
        EXPECT_EQ(window->welcome(), nullptr) << "the next start shows the content at once";
        EXPECT_NE(window->content(), nullptr);
    }
    // An update from a version whose pages were never shown.
    defaults->set(P::whatsNewAcknowledgedVersionKey, int64_t{0});
    {
        auto window = start();
        ASSERT_TRUE(window->welcome());
        const auto steps = window->welcome()->flow().steps();
        // As many steps as the release has pages: the full onboarding is not repeated after an
        // update.
        ASSERT_EQ(steps.size(), WhatsNewCatalog::current().pages.size());
        EXPECT_EQ(steps.front(), WelcomeStep::whatsNew(0));
        finishFlow(*window);
        ASSERT_TRUE(waitUntil([&] { return window->content() != nullptr; }));
    }
    {
        auto window = start();
        EXPECT_EQ(window->welcome(), nullptr) << "the release's pages are shown once";
    }
}

TEST_F(WelcomeStartTest, QuittingDuringTheFlowRecordsNothingSoItComesBack) {
    {
        auto window = start();
        ASSERT_TRUE(window->welcome());
        window->welcome()->advance();
    }
    // No value at all is expected, which a stored false would not satisfy.
    EXPECT_EQ(defaults->boolean(P::welcomeCompletedKey), std::nullopt);
    auto window = start();
    ASSERT_TRUE(window->welcome());
    // The first window had already advanced, so step 0 shows that the place in the flow is not
    // kept either.
    EXPECT_EQ(window->welcome()->flow().step(), 0);
}
