/*
 * Tests the readiness checklist from single cards up to the dialog that hosts it, without touching
 * the system's real permissions. World holds the permission states that the model's checks read,
 * and Recorder notes the calls the view makes to its services. A test sets the states, shows the
 * view, which starts a check, waits until the model is idle and the cards are there, then presses
 * buttons and reads the Recorder. Both helpers are captured by raw pointer, so they are declared
 * before the model and the view and outlive them.
 */
#include "core/jobs/CancellationError.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/kit/KeyboardFocusRing.hpp"
#include "ui/readiness/ReadinessCard.hpp"
#include "ui/readiness/ReadinessCheckSheet.hpp"
#include "ui/readiness/ReadinessCheckView.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <QClipboard>
#include <QFrame>
#include <QPushButton>
#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>

using namespace moorwick;
using Item = LaunchReadinessChecker::Item;
using Level = Item::Level;
using Action = Item::Action;
using Kind = LegacyPermissionResetter::PermissionKind;
using Outcome = LegacyPermissionResetter::ManualResetOutcome;
using FDA = LaunchReadinessChecker::FullDiskAccessState;
using AM = AppManagementPermission::State;

namespace {

// Title and detail are built from the id, so each item's text is distinct and known in advance;
// the tooltip check relies on the first word of the detail.
Item item(const char* id, Level level, std::optional<Action> action = std::nullopt) {
    return Item{id, level, std::string("标题 ") + id, std::string("说明 ") + id, action};
}

// Permission states the checks read, changed by the tests as a user would grant them.
struct World {
    // Guards the three states below, which the probe's functions may read on another thread while
    // a test changes them.
    std::mutex mutex;
    FDA fullDiskAccess = FDA::denied;
    AM appManagement = AM::unknown;
    bool installed = true;

    // The probe's functions keep a pointer to this World, so it must live as long as the model.
    // The external drive is fixed to one APFS path, which leaves the two permissions and the
    // installation as the states a test can vary.
    std::shared_ptr<ReadinessCheckModel> model() {
        LaunchReadinessChecker::Probe probe;
        probe.fullDiskAccessState = [this] {
            std::lock_guard lock(mutex);
            return fullDiskAccess;
        };
        probe.appManagementState = [this] {
            std::lock_guard lock(mutex);
            return appManagement;
        };
        probe.externalDrivePath = [] { return std::optional<std::string>("/Volumes/外置"); };
        probe.externalDriveState = [](const std::string& path) {
            return LaunchReadinessChecker::ExternalDriveState{LaunchReadinessChecker::ExternalDriveState::Kind::apfs, path, {}};
        };
        probe.isInstalled = [this] {
            std::lock_guard lock(mutex);
            return installed;
        };
        return std::make_shared<ReadinessCheckModel>(LaunchReadinessChecker(probe), [](const auto&) {});
    }
    // Sets both permissions under one lock, but the probe reads them one by one, so a check
    // already running may see one old and one new state. Tests therefore wait for the result they
    // expect. `installed` is left as it was.
    void grantAll() {
        std::lock_guard lock(mutex);
        fullDiskAccess = FDA::granted;
        appManagement = AM::granted;
    }
};

struct Recorder {
    std::vector<std::pair<Action, std::function<void()>>> opened;
    std::vector<std::vector<Kind>> resets;
    int guidanceShown = 0;
    int foldersShown = 0;
    bool installed = true;
    // By default everything asked for is attempted and cleared. The fields are, in order, the
    // kinds attempted, cleared and failed, as the cases of the reset test use them.
    std::function<Outcome(const std::vector<Kind>&)> answer = [](const std::vector<Kind>& kinds) {
        return Outcome{kinds, kinds, {}};
    };
    // The reset's completion waits here until the test lets it go.
    std::function<void()> pendingThen;

    ReadinessCheckView::Services services() {
        ReadinessCheckView::Services s;
        s.openSettings = [this](Action action, std::function<void()> dismiss) { opened.emplace_back(action, dismiss); };
        s.resetManually = [this](const std::vector<Kind>& kinds) {
            resets.push_back(kinds);
            return answer(kinds);
        };
        s.isInstalled = [this] { return installed; };
        s.presentInstallationGuidance = [this] { ++guidanceShown; };
        s.openApplicationsFolder = [this] { ++foldersShown; };
        // Does the work at once on the calling thread but keeps the completion back, so a test can
        // look at the view while the reset still counts as running.
        s.run = [this](std::function<void()> work, std::function<void()> then) {
            work();
            pendingThen = std::move(then);
        };
        return s;
    }
    void finishReset() {
        // Takes the completion out before calling it, so that a new run() started from inside it
        // can store its own without being overwritten. There must be one pending: calling an empty
        // std::function throws.
        auto then = std::move(pendingThen);
        pendingThen = nullptr;
        then();
    }
};

// Finds the descendants of type T that are visible or would be once `root` is shown; isVisibleTo()
// makes it usable before show(). Hidden leftovers are passed over. Without a name it matches every
// T.
template <typename T>
std::vector<T*> visible(QWidget& root, const QString& name = QString()) {
    std::vector<T*> found;
    for (T* w : root.findChildren<T*>(name))
        if (w->isVisibleTo(&root)) found.push_back(w);
    return found;
}

QStringList texts(QWidget& root) {
    QStringList all;
    for (auto* label : visible<QLabel>(root)) all << label->text();
    for (auto* button : visible<QPushButton>(root)) all << button->text();
    return all;
}

class ReadinessTest : public test::UiTest {};

}  // namespace

TEST_F(ReadinessTest, ResettablePermissionsFollowTheTwoPermissionItems) {
    const char* am = LaunchReadinessChecker::appManagementID;
    const char* fda = LaunchReadinessChecker::fullDiskAccessID;
    struct Case {
        const char* what;
        std::vector<Item> items;
        std::vector<Kind> expected;
    };
    // The two permissions follow different rules: a warning is enough for App Management, while
    // Full Disk Access has to have failed. The result lists App Management first, whatever the
    // order of the items. If an id occurs twice, the first one decides, so ok before failed gives
    // nothing.
    const std::vector<Case> cases = {
        {"nothing checked yet", {}, {}},
        {"both warnings", {item(fda, Level::warning), item(am, Level::warning)}, {Kind::appManagement}},
        {"both failed, listed in the other order", {item(fda, Level::failed), item(am, Level::failed)},
         {Kind::appManagement, Kind::fullDiskAccess}},
        {"only Full Disk Access failed", {item(fda, Level::failed), item(am, Level::ok)}, {Kind::fullDiskAccess}},
        {"both ok", {item(fda, Level::ok), item(am, Level::ok)}, {}},
        {"the first of two with one id counts", {item(am, Level::ok), item(am, Level::failed)}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadinessCheckView::resettablePermissions(c.items), c.expected) << c.what;
}

TEST_F(ReadinessTest, CardsShowTheLevelsWordsAndTheItemsOwnAction) {
    std::vector<Action> pressed;
    auto onAction = [&](Action a) { pressed.push_back(a); };
    {
        ReadinessCard row(item("full-disk-access", Level::ok), true, onAction);
        row.setFixedWidth(480);
        row.show();
        EXPECT_FALSE(row.findChild<QLabel*>("cardDetail")) << "an ok row shows no detail line";
        EXPECT_TRUE(row.toolTip().contains("说明")) << "but keeps it as its tooltip";
        EXPECT_EQ(row.findChild<QLabel*>("statusWord")->text(), "已就绪");
        // This item carries no action, and the button comes from the action, not from the level.
        EXPECT_FALSE(row.settingsButton());
    }
    {
        ReadinessCard row(item("app-management", Level::warning, Action::appManagement), true, onAction);
        row.show();
        ASSERT_TRUE(row.findChild<QLabel*>("cardDetail"));
        // The word depends on the item as well as the level: a warning here reads as "cannot
        // confirm", while the external drive's warning further down reads as "attention".
        EXPECT_EQ(row.findChild<QLabel*>("statusWord")->text(), "无法确认");
        ASSERT_TRUE(row.settingsButton());
        EXPECT_EQ(row.settingsButton()->toolTip(), "去设置授予权限");
        QTest::mouseClick(row.settingsButton(), Qt::LeftButton);
    }
    {
        ReadinessCard card(item("full-disk-access", Level::failed, Action::fullDiskAccess), false, onAction);
        card.show();
        EXPECT_FALSE(card.findChild<QLabel*>("statusWord")) << "Full Disk Access shows its button alone";
        QTest::mouseClick(card.settingsButton(), Qt::LeftButton);
    }
    // Both presses arrive in order, each with the action of its own item, which shows that the
    // cards pass on the item's action and not a fixed one.
    EXPECT_EQ(pressed, (std::vector<Action>{Action::appManagement, Action::fullDiskAccess}));
    // The same warning is drawn quietly in an embedded list, in the secondary label colour, and in
    // the warning colour on a stand-alone card.
    for (bool embedded : {true, false}) {
        ReadinessCard card(item("external-drive", Level::warning), embedded, onAction);
        card.show();
        auto* word = dynamic_cast<ThemedLabel*>(card.findChild<QLabel*>("statusWord"));
        ASSERT_TRUE(word);
        EXPECT_EQ(word->text(), "注意");
        EXPECT_EQ(word->dynamicColor().light, embedded ? SystemColors::secondaryLabel().light
                                                       : AppSettingsStyle::warning().light);
    }
}

TEST_F(ReadinessTest, TheChecklistListsTheModelsItemsWithDividersOnlyBetweenRows) {
    World world;
    Recorder recorder;
    ReadinessCheckView::Options options;
    options.refreshPlacement = ReadinessCheckView::RefreshPlacement::hidden;
    options.footnote = QStringLiteral("稍后可在设置中重新检查");
    options.isEmbedded = true;
    options.showsLegacyPermissionReset = true;
    auto model = world.model();
    ReadinessCheckView view(options, model, recorder.services());
    view.setFixedWidth(560);
    // Checked before show(): building the view neither starts a check nor leaves it blank.
    // visible() can count here because it asks for visibility relative to the view.
    EXPECT_EQ(visible<QWidget>(view, "loadingCard").size(), 1u) << "an empty list shows the loading card";
    EXPECT_FALSE(model->isChecking());

    view.show();  // coming on screen starts a check
    ASSERT_TRUE(test::waitUntil([&] { return view.renderedItems().size() == 4 && !model->isChecking(); }));
    // The reset card has its own wait, since the cards may appear later than the items they are
    // made from. It is offered because World starts with Full Disk Access denied and App
    // Management unknown.
    ASSERT_TRUE(test::waitUntil([&] { return visible<QWidget>(view, "resetCard").size() == 1; }));
    EXPECT_TRUE(visible<QWidget>(view, "loadingCard").empty());
    EXPECT_EQ(visible<ReadinessCard>(view, "ReadinessCard").size(), 4u);
    // Four rows have three gaps, and the reset card adds one more divider above itself. Once it
    // goes, three remain.
    EXPECT_EQ(visible<QFrame>(view, "divider").size(), 4u) << "three between rows, one before the reset card";
    EXPECT_TRUE(visible<QWidget>(view, "footnote").empty()) << "no refresh row, so no footnote";
    EXPECT_TRUE(visible<QPushButton>(view, "refreshButton").empty());

    world.grantAll();
    // Emits the signal directly, as no real switch between applications happens in a test. The
    // states were changed just before, so the reset card can vanish only if the view checks again.
    emit qApp->applicationStateChanged(Qt::ApplicationActive);  // the user comes back from the settings
    ASSERT_TRUE(test::waitUntil([&] { return visible<QWidget>(view, "resetCard").empty(); }));
    EXPECT_EQ(visible<QFrame>(view, "divider").size(), 3u);
}

TEST_F(ReadinessTest, StandAloneCardsHaveTheRefreshRowAndOpenTheSettingsWithTheViewsDismissal) {
    World world;
    Recorder recorder;
    int dismissed = 0;
    ReadinessCheckView::Options options;
    options.refreshPlacement = ReadinessCheckView::RefreshPlacement::bottom;
    options.footnote = QStringLiteral("稍后可在设置中重新检查");
    options.onOpenSettings = [&] { ++dismissed; };
    options.showsLegacyPermissionReset = false;
    auto model = world.model();
    ReadinessCheckView view(options, model, recorder.services());
    view.setFixedWidth(560);
    view.show();
    ASSERT_TRUE(test::waitUntil([&] { return !view.renderedItems().empty() && !model->isChecking(); }));
    // The button must be enabled as well as present, since a press on a disabled button does
    // nothing.
    ASSERT_TRUE(test::waitUntil([&] { return visible<QPushButton>(view, "refreshButton").size() == 1 &&
                                             visible<QPushButton>(view, "refreshButton")[0]->isEnabled(); }));
    EXPECT_TRUE(visible<QFrame>(view, "divider").empty());
    // World still has Full Disk Access denied, which would offer the reset elsewhere; here the
    // option alone keeps it away.
    EXPECT_TRUE(visible<QWidget>(view, "resetCard").empty()) << "the reset is not offered here";
    EXPECT_EQ(visible<QWidget>(view, "footnote").size(), 1u);
    auto cards = visible<ReadinessCard>(view, "ReadinessCard");
    ASSERT_EQ(cards.size(), 4u);
    // QRect::bottom() is the last row inside the card, hence the extra 1: a card at y = 0 with a
    // height of 80 has its bottom at 79, and a next card at 92 gives 92 - 79 - 1 = 12.
    EXPECT_EQ(cards[1]->y() - cards[0]->geometry().bottom() - 1, 12) << "cards stand 12 points apart";

    QTest::mouseClick(cards[0]->settingsButton(), Qt::LeftButton);
    ASSERT_EQ(recorder.opened.size(), 1u);
    EXPECT_EQ(recorder.opened[0].first, Action::fullDiskAccess);
    // Calls the function that the view handed to the settings service. It must lead to
    // onOpenSettings, so that a guide can close whatever hosts the checklist.
    recorder.opened[0].second();
    EXPECT_EQ(dismissed, 1) << "the guide receives the view's own dismissal";

    world.grantAll();
    // Pressed from the keyboard, the check does not send the focus out of the
    // checklist while its cards are made again: it comes back to the button,
    // with the ring that shows where the keyboard is.
    KeyboardFocusRing::install();
    // The application reports a focus widget only for its active window, so without this the focus
    // checks at the end could not hold.
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    visible<QPushButton>(view, "refreshButton")[0]->setFocus(Qt::TabFocusReason);
    QTest::keyClick(visible<QPushButton>(view, "refreshButton")[0], Qt::Key_Space);
    // Waits for the new level first. Asking only whether the model is idle could succeed before
    // the key press had started anything.
    ASSERT_TRUE(test::waitUntil([&] { return !view.renderedItems().empty() && view.renderedItems()[0].level == Level::ok; }));
    ASSERT_TRUE(test::waitUntil([&] { return !model->isChecking() && !visible<QPushButton>(view, "refreshButton").empty() &&
                                             visible<QPushButton>(view, "refreshButton")[0]->isEnabled(); }));
    // Looks the button up again by name, as the cards are made anew and the one that was pressed
    // may no longer exist.
    EXPECT_EQ(QApplication::focusWidget(), visible<QPushButton>(view, "refreshButton")[0]);
    EXPECT_EQ(KeyboardFocusRing::ringedWidget(), visible<QPushButton>(view, "refreshButton")[0])
        << "the focus given back after a key shows its ring";
}

// The checklist's controls keep their place in the window's Tab order when
// a check makes its cards again: after what comes before the view and before
// what follows it, as a page's Back button does.
TEST_F(ReadinessTest, TheChecklistsControlsKeepTheirPlaceInTheTabOrder) {
    World world;
    Recorder recorder;
    ReadinessCheckView::Options options;
    options.refreshPlacement = ReadinessCheckView::RefreshPlacement::bottom;
    options.showsLegacyPermissionReset = false;
    auto model = world.model();
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* before = new QPushButton(QStringLiteral("before"), &window);
    column->addWidget(before);
    auto* view = new ReadinessCheckView(options, model, recorder.services(), &window);
    view->setFixedWidth(560);
    column->addWidget(view);
    auto* after = new QPushButton(QStringLiteral("after"), &window);
    column->addWidget(after);
    window.show();
    // Follows the focus chain from `before` to `after` and keeps the widgets that Tab can reach.
    // The chain is a ring, so the test against `before` ends the walk even if `after` never turns
    // up.
    auto tabStopsBetween = [&] {
        std::vector<QWidget*> stops;
        for (QWidget* w = before->nextInFocusChain(); w && w != after && w != before; w = w->nextInFocusChain())
            if (w->focusPolicy() & Qt::TabFocus) stops.push_back(w);
        return stops;
    };
    // Expects the refresh button exactly once in that stretch. It takes the first match without
    // looking, so callers must have waited until one is visible.
    auto refreshBetween = [&] {
        const auto stops = tabStopsBetween();
        return std::count(stops.begin(), stops.end(), visible<QPushButton>(*view, "refreshButton")[0]) == 1;
    };
    ASSERT_TRUE(test::waitUntil([&] { return !view->renderedItems().empty() && !model->isChecking() &&
                                             visible<QPushButton>(*view, "refreshButton").size() == 1; }));
    EXPECT_TRUE(refreshBetween()) << "the cards made once the check answered";
    world.grantAll();
    // With the permissions granted first, the first item's change to ok marks the arrival of the
    // new result; otherwise the wait could be met by the cards from the first check.
    QTest::mouseClick(visible<QPushButton>(*view, "refreshButton")[0], Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !model->isChecking() && view->renderedItems()[0].level == Level::ok &&
                                             visible<QPushButton>(*view, "refreshButton").size() == 1; }));
    EXPECT_TRUE(refreshBetween()) << "and again after a new check";
}

// Run from outside an Applications folder, the data half of the program is
// refused: the checklist says so, in the welcome page and in the settings
// alike, and its button shows the folder rather than a settings pane.
TEST_F(ReadinessTest, AProgramOutsideTheApplicationsFolderIsNotReadyAndItsButtonShowsTheFolder) {
    for (bool embedded : {true, false}) {
        SCOPED_TRACE(embedded ? "settings list" : "welcome cards");
        World world;
        // Grants both permissions so that the installation is the one thing amiss and the card's
        // button belongs to it without doubt.
        world.grantAll();
        world.installed = false;
        Recorder recorder;
        ReadinessCheckView::Options options;
        options.isEmbedded = embedded;
        auto model = world.model();
        ReadinessCheckView view(options, model, recorder.services());
        view.setFixedWidth(560);
        view.show();
        ASSERT_TRUE(test::waitUntil([&] { return view.renderedItems().size() == 4 && !model->isChecking(); }));
        const Item& installation = view.renderedItems().back();
        EXPECT_EQ(installation.id, LaunchReadinessChecker::installationID);
        EXPECT_EQ(installation.level, Level::warning);
        ReadinessCard* card = nullptr;
        // Keeps the last visible card with the installation's id and polls until there is one, as
        // the items can be ready before their cards are.
        ASSERT_TRUE(test::waitUntil([&] {
            for (auto* c : visible<ReadinessCard>(view, "ReadinessCard"))
                if (c->item().id == LaunchReadinessChecker::installationID) card = c;
            return card != nullptr;
        }));
        ASSERT_TRUE(card->settingsButton());
        EXPECT_EQ(card->settingsButton()->text(), "打开应用程序文件夹");
        EXPECT_TRUE(card->settingsButton()->toolTip().isEmpty()) << "no settings pane is promised";
        QTest::mouseClick(card->settingsButton(), Qt::LeftButton);
        EXPECT_EQ(recorder.foldersShown, 1);
        EXPECT_TRUE(recorder.opened.empty()) << "no System Settings pane opens for it";

        // Once installed, the item turns ok but stays in the list, so the count remains four.
        world.installed = true;
        model->refresh();
        ASSERT_TRUE(test::waitUntil([&] { return !model->isChecking() && view.renderedItems().size() == 4 &&
                                                 view.renderedItems().back().level == Level::ok; }));
    }
}

TEST_F(ReadinessTest, TheLegacyResetReportsEachWayItCanEnd) {
    struct Case {
        const char* what;
        std::function<Outcome(const std::vector<Kind>&)> answer;
        // Empty means that the view shows no message at all, as after a cancelled prompt.
        std::optional<QString> feedback;
        bool isError;
    };
    const QString success = "已清理旧版授权记录，请点击上方“打开系统设置”重新添加并开启开关。";
    const QString failure = "未能自动清理部分旧版授权记录，请在系统设置中选中旧的 Moorwick 后点“-”移除再重新添加。";
    // Success needs kinds that were attempted and cleared: an empty outcome counts as a failure
    // although it lists none. Cancelling is neither, so it leaves no message and no error mark.
    // Any other exception is shown with its own text.
    const std::vector<Case> cases = {
        {"all cleared", [](const auto& k) { return Outcome{k, k, {}}; }, success, false},
        {"nothing attempted", [](const auto&) { return Outcome{}; }, failure, true},
        {"one failed", [](const auto& k) { return Outcome{k, {}, {k[0]}}; }, failure, true},
        {"prompt cancelled", [](const auto&) -> Outcome { throw CancellationError(); }, std::nullopt, false},
        {"an error", [](const auto&) -> Outcome { throw std::runtime_error("磁盘出错"); }, QStringLiteral("磁盘出错"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World world;
        // Full Disk Access is denied by default, so with this both permissions are resettable, and
        // the reset must ask for the two kinds together, App Management first.
        world.appManagement = AM::denied;
        Recorder recorder;
        recorder.answer = c.answer;
        ReadinessCheckView::Options options;
        options.showsLegacyPermissionReset = true;
        auto model = world.model();
        ReadinessCheckView view(options, model, recorder.services());
        view.setFixedWidth(560);
        view.show();
        ASSERT_TRUE(test::waitUntil([&] { return visible<QPushButton>(view, "resetButton").size() == 1; }));
        QTest::mouseClick(visible<QPushButton>(view, "resetButton")[0], Qt::LeftButton);
        // The work has already run by now and its answer, or its exception, is known; what is held
        // back is the completion, so the view must still count as resetting.
        ASSERT_TRUE(recorder.pendingThen);
        EXPECT_TRUE(view.isResetting());
        ASSERT_TRUE(test::waitUntil([&] { return visible<QPushButton>(view, "resetButton").size() == 1; }));
        EXPECT_FALSE(visible<QPushButton>(view, "resetButton")[0]->isEnabled()) << "a second press cannot start another";
        // Calls the reset directly, past the disabled button, to show that the view itself refuses
        // a second run: one recorded request remains.
        view.resetLegacyPermissions();
        EXPECT_EQ(recorder.resets.size(), 1u);
        EXPECT_EQ(recorder.resets[0], (std::vector<Kind>{Kind::appManagement, Kind::fullDiskAccess}));

        // The flag, the message and its error mark are checked straight away, so the completion
        // has to set them itself and not leave them to a later check.
        recorder.finishReset();
        EXPECT_FALSE(view.isResetting());
        EXPECT_EQ(view.feedback(), c.feedback);
        EXPECT_EQ(view.feedbackIsError(), c.isError);
        // Lets a check that may be running finish first, since the cards, and the message label
        // with them, can be made again.
        ASSERT_TRUE(test::waitUntil([&] { return !model->isChecking(); }));
        if (c.feedback) {
            ASSERT_TRUE(test::waitUntil([&] { return visible<QLabel>(view, "feedback").size() == 1; }));
            EXPECT_EQ(visible<QLabel>(view, "feedback")[0]->text(), *c.feedback);
        }
    }
}

TEST_F(ReadinessTest, TheResetOutsideAnApplicationsFolderGuidesInsteadAndAMessageGoesWithTheCard) {
    World world;
    Recorder recorder;
    // This is the service's answer when the button is pressed. World has its own `installed`,
    // which feeds the checklist and stays true here, so the guidance can come from the service's
    // answer alone.
    recorder.installed = false;
    ReadinessCheckView::Options options;
    options.showsLegacyPermissionReset = true;
    auto model = world.model();
    ReadinessCheckView view(options, model, recorder.services());
    view.setFixedWidth(560);
    view.show();
    ASSERT_TRUE(test::waitUntil([&] { return visible<QPushButton>(view, "resetButton").size() == 1; }));
    QTest::mouseClick(visible<QPushButton>(view, "resetButton")[0], Qt::LeftButton);
    EXPECT_EQ(recorder.guidanceShown, 1);
    EXPECT_TRUE(recorder.resets.empty());
    EXPECT_FALSE(view.isResetting());
    EXPECT_FALSE(view.feedback());

    // The same button now starts a real reset. The empty outcome makes it end in a failure
    // message, which is needed to see below that the message disappears.
    recorder.installed = true;
    recorder.answer = [](const auto&) { return Outcome{}; };
    QTest::mouseClick(visible<QPushButton>(view, "resetButton")[0], Qt::LeftButton);
    recorder.finishReset();
    ASSERT_TRUE(view.feedback());
    // Granting both permissions leaves nothing to reset, so the next check removes the card, and a
    // message about an action no longer on offer must go as well.
    world.grantAll();
    model->refresh();
    ASSERT_TRUE(test::waitUntil([&] { return visible<QWidget>(view, "resetCard").empty(); }));
    EXPECT_FALSE(view.feedback()) << "the message leaves with the card";
}

TEST_F(ReadinessTest, TheSheetClosesOnEscapeAndBeforeTheSettingsGuideRuns) {
    World world;
    Recorder recorder;
    // Nothing here creates a bundle at this path, so there is no version to read and a dash takes
    // its place, in the card's text below as well.
    LaunchReadinessChecker::RunningApplication application(dir / "无版本.app");
    EXPECT_EQ(application.version, "—");
    {
        QWidget window;
        window.resize(800, 700);
        window.show();
        // No callback is given, so closing with Escape has to work without one. The QPointer shows
        // when the dialog has deleted itself.
        QPointer<ReadinessCheckDialog> dialog = new ReadinessCheckDialog(&window, {}, world.model(), recorder.services(), application);
        dialog->open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        EXPECT_EQ(dialog->size(), QSize(560, 600));
        EXPECT_EQ(dialog->sheet()->applicationCard()->versionLabel()->text(), "版本 —（构建 —）");
        QTest::keyClick(dialog, Qt::Key_Escape);
        // Deferred deletions are delivered by hand in each poll, because processing ordinary
        // events does not carry them out.
        EXPECT_TRUE(test::waitUntil([&] { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return !dialog;
        })) << "Escape closes the sheet and it goes away";
    }
    {
        QWidget window;
        window.show();
        bool afterwards = false;
        QPointer<ReadinessCheckDialog> dialog =
            new ReadinessCheckDialog(&window, [&] { afterwards = true; }, world.model(), recorder.services(), application);
        dialog->open();
        auto* checklist = dialog->sheet()->checklist();
        ASSERT_TRUE(test::waitUntil([&] { return visible<ReadinessCard>(*checklist, "ReadinessCard").size() == 4; }));
        // The first card is Full Disk Access, denied by World's default, so it has a settings
        // button.
        QPushButton* open = visible<ReadinessCard>(*checklist, "ReadinessCard")[0]->settingsButton();
        ASSERT_TRUE(open);
        QTest::mouseClick(open, Qt::LeftButton);
        // The Recorder serves both halves of this test; one entry also shows that closing with
        // Escape opened no settings.
        ASSERT_EQ(recorder.opened.size(), 1u);
        recorder.opened[0].second();  // the guide dismisses the sheet before it shows itself
        EXPECT_TRUE(afterwards);
        EXPECT_TRUE(test::waitUntil([&] { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return !dialog;
        }));
    }
}

TEST_F(ReadinessTest, TheRunningProgramsPathWrapsAndIsCopiedWhole) {
    LaunchReadinessChecker::RunningApplication application(dir / "x.app");
    // Replaces the path after construction, so no such folder has to exist. The 128 characters
    // contain no space, so the text must break inside the long names to fit a card 420 wide.
    application.url = "/Applications/" + std::string(40, 'A') + "/" + std::string(60, 'B') + "/Moorwick.app";
    RunningApplicationCard card(application);
    card.setFixedWidth(420);
    card.show();
    auto* path = card.pathText();
    EXPECT_GT(path->height(), 2 * path->fontMetrics().height()) << "the long path wraps over several lines";
    EXPECT_LE(path->width(), 420);
    // The wrapping must be a matter of display: neither the text nor the copy on the clipboard may
    // contain line breaks that the path does not have.
    EXPECT_EQ(path->toPlainText().toStdString(), application.url);
    QTest::mouseClick(card.copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), application.url);
}
