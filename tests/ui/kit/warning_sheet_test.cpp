/*
 * Drives warning requests through the bare model, the sheet inside a dialog, the app-modal panel
 * and the host that binds a sheet to a window. Small builders make the requests, and their
 * handlers append words to an event list, so one comparison checks both what ran and in which
 * order. The panel and a waiting sheet appear from the event loop, so those tests arrange their
 * input first and then wait for a completion or a sheet. Each answer is expected to take the
 * dialog away before the request's own handler runs.
 */
#include "tests/ui/UiTest.hpp"
#include "ui/kit/AppModalPanel.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/MoveRequests.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace moorwick;

namespace {

// The three flags are filled by position: default, needs acknowledgement, disabled. They are plain
// bools, so two swapped ones still compile and quietly change what a test checks.
WarningAction action(std::string title, WarningActionStyle style, bool isDefault, bool requiresAck, bool disabled,
                     std::function<void()> handler = {}) {
    return WarningAction{std::move(title), style, isDefault, requiresAck, disabled, std::move(handler)};
}

// Without `ack` the request has no title for its tick box. No id is set here, yet the host test
// compares ids, so a copied request has to keep the id of the one it was copied from.
WarningSheetRequest request(std::vector<WarningAction> actions, std::optional<std::string> ack = std::nullopt) {
    WarningSheetRequest r;
    r.title = "标题";
    r.icon = "questionmark.circle.fill";
    r.tint = "blue";
    r.intro = "说明";
    r.cancelTitle = "取消";
    r.acknowledgementTitle = std::move(ack);
    r.actions = std::move(actions);
    return r;
}

using Events = std::vector<std::string>;

// Fixture for the tests that create widgets. The model tests use plain TEST because they make
// none.
class WarningSheetTest : public test::UiTest {};

}  // namespace

// The box is expected when the request has a title for it and some action requires it; either one
// alone is not enough. A disabled action still counts as requiring it, so the third row shows a
// box although ticking it enables nothing.
TEST(WarningSheetModelTest, AcknowledgementGatesOnlyTheActionsWaitingForIt) {
    struct Case {
        const char* what;
        std::optional<std::string> ack;
        std::vector<WarningAction> actions;
        bool showsBox;
        // One entry per action, read with the action's index. A row with fewer entries than
        // actions would read past the end.
        std::vector<bool> enabledBefore, enabledAfter;
    };
    const std::vector<Case> cases = {
        {"box title but nothing needs it", "我已了解", {action("a", WarningActionStyle::normal, false, false, false)}, false, {true}, {true}},
        {"needs it but no box title", std::nullopt, {action("a", WarningActionStyle::preferred, true, true, false)}, false, {false}, {false}},
        {"disabled stays disabled", "我已了解", {action("a", WarningActionStyle::normal, false, true, true)}, true, {false}, {false}},
        {"only the gated one waits", "我已了解",
         {action("a", WarningActionStyle::normal, false, true, false), action("b", WarningActionStyle::normal, false, false, false)},
         true, {false, true}, {true, true}},
    };
    for (const auto& c : cases) {
        WarningSheetModel model(request(c.actions, c.ack), {});
        EXPECT_EQ(model.showsAcknowledgement(), c.showsBox) << c.what;
        for (size_t i = 0; i < c.actions.size(); ++i) EXPECT_EQ(model.isActionEnabled(i), c.enabledBefore[i]) << c.what;
        // Set on the model directly, even in rows without a box. In the second row the action
        // stays off after this, so a gated action whose request cannot show the box is not
        // released by the flag alone.
        model.setAcknowledged(true);
        for (size_t i = 0; i < c.actions.size(); ++i) EXPECT_EQ(model.isActionEnabled(i), c.enabledAfter[i]) << c.what;
    }
}

TEST(WarningSheetModelTest, TheDialogGoesAwayBeforeTheHandlerRunsAndOnlyOnce) {
    Events events;
    auto r = request({action("go", WarningActionStyle::destructive, true, false, false, [&] { events.push_back("handler"); })});
    r.onCancel = [&] { events.push_back("cancel"); };
    // The second argument stands for closing the dialog. It writes to the same list as the
    // handlers, which is what makes the order visible.
    WarningSheetModel model(r, [&] { events.push_back("resolve"); });
    EXPECT_FALSE(model.defaultAction()) << "only a preferred action answers Return";
    // `choose` reports whether it took effect. The cancel and the second choose below meet a model
    // that is already answered; if either still worked, the list would end in "cancel" or hold
    // "handler" twice.
    EXPECT_TRUE(model.choose(0));
    model.cancel();
    EXPECT_FALSE(model.choose(0));
    EXPECT_EQ(events, (Events{"resolve", "handler"}));

    Events cancelled;
    auto c = request({action("go", WarningActionStyle::preferred, true, false, false)});
    c.onCancel = [&] { cancelled.push_back("cancel"); };
    WarningSheetModel cancelModel(c, [&] { cancelled.push_back("resolve"); });
    // Compared with the index itself, because 0 is a valid answer here and differs from the empty
    // result expected for the destructive action above.
    EXPECT_EQ(cancelModel.defaultAction(), 0u);
    cancelModel.cancel();
    EXPECT_EQ(cancelled, (Events{"resolve", "cancel"}));
}

// Both actions are marked default, and the destructive one comes first. Return therefore has to
// choose by style and not by position: index 0 must be passed over for index 1.
TEST_F(WarningSheetTest, ClicksAndKeysFollowTheButtonsRoles) {
    Events events;
    auto r = request({action("删除", WarningActionStyle::destructive, true, true, false, [&] { events.push_back("delete"); }),
                      action("继续", WarningActionStyle::preferred, true, false, false, [&] { events.push_back("go"); })},
                     "我已了解");
    r.onCancel = [&] { events.push_back("cancel"); };
    // This pointer deletes the dialog, so the dialog must not delete itself on closing; its result
    // is still read after Return has ended it.
    std::unique_ptr<QDialog> dialog(WarningSheet::makeDialog(r));
    dialog->show();
    dialog->activateWindow();
    // Focus and key handling depend on the window being active, so the test stops here if
    // activation fails instead of reporting misleading key results.
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    auto* sheet = dialog->findChild<WarningSheet*>();
    QPushButton* destroy = sheet->actionButton(0);
    EXPECT_FALSE(destroy->isEnabled());
    QTest::mouseClick(destroy, Qt::LeftButton);
    EXPECT_TRUE(events.empty()) << "a gated action does nothing before the box is ticked";
    // Clicks near the left edge: a check box reacts over its indicator and label, and the centre
    // of a wide one can lie beyond both.
    QTest::mouseClick(sheet->acknowledgementBox(), Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_TRUE(destroy->isEnabled());
    QTest::mouseClick(sheet->acknowledgementBox(), Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_FALSE(destroy->isEnabled()) << "unticking disables it again";

    QTest::keyClick(dialog.get(), Qt::Key_Return);
    EXPECT_EQ(events, (Events{"go"})) << "Return takes the preferred default action";
    EXPECT_EQ(dialog->result(), QDialog::Accepted);

    Events escaped;
    auto e = request({action("删除", WarningActionStyle::destructive, true, false, false, [&] { escaped.push_back("delete"); })});
    e.onCancel = [&] { escaped.push_back("cancel"); };
    std::unique_ptr<QDialog> second(WarningSheet::makeDialog(e));
    second->show();
    second->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(second.get()));
    QTest::keyClick(second.get(), Qt::Key_Return);
    EXPECT_TRUE(escaped.empty()) << "a destructive action marked default does not answer Return";
    // The ignored Return must leave the dialog up as well, since the Escape below needs something
    // to cancel.
    EXPECT_TRUE(second->isVisible());
    QTest::keyClick(second.get(), Qt::Key_Escape);
    EXPECT_EQ(escaped, (Events{"cancel"})) << "Escape presses cancel";
}

TEST_F(WarningSheetTest, ShowsOnlyThePartsTheRequestHas) {
    // Filled by hand because the `request` builder also sets an icon and a tint, and this case is
    // about a request that lacks them.
    WarningSheetRequest bare;
    bare.title = "标题";
    bare.intro = "说明";
    bare.cancelTitle = "取消";
    WarningSheet minimal(bare, {});
    // The accessors give null for a part that was not built, and an action index past the end
    // gives null too. Callers have to check before using the result.
    EXPECT_FALSE(minimal.acknowledgementBox());
    EXPECT_FALSE(minimal.actionButton(0));
    EXPECT_TRUE(minimal.findChildren<QLabel*>(QStringLiteral("bullet")).isEmpty());
    EXPECT_FALSE(minimal.findChild<QWidget*>(QStringLiteral("documentationLink")));

    // The builder has already set the plain intro, so this request carries both forms and the
    // sheet must decide which one is drawn.
    auto styled = request({});
    styled.introText = "<b>粗体</b>说明";
    WarningSheet both(styled, {});
    auto* intro = both.findChild<QLabel*>(QStringLiteral("intro"));
    EXPECT_EQ(intro->textFormat(), Qt::RichText) << "the styled text is shown";
    EXPECT_EQ(intro->accessibleName().toStdString(), "说明") << "the plain text is its accessible label";

    auto tall = request({action("继续", WarningActionStyle::preferred, true, false, false)});
    // Forty bullets are meant to need more height than the content area may take, so the cap and
    // the scroll bar come into play.
    for (int i = 0; i < 40; ++i) tall.bullets.push_back(WarningBullet{uuid_text::random(), "checkmark", "第 " + std::to_string(i) + " 条"});
    WarningSheet longSheet(tall, {});
    // Shown so that the layout has run; before that the scroll area's height and the bar's range
    // would not be settled.
    longSheet.show();
    EXPECT_EQ(longSheet.scrollArea()->height(), WarningSheet::contentMaxHeight);
    EXPECT_GT(longSheet.scrollArea()->verticalScrollBar()->maximum(), 0) << "the bullets scroll";
    EXPECT_TRUE(longSheet.actionButton(0)->isVisible());
    // The 220 is the allowance for what lies outside the scroll area, such as the title and
    // buttons. A sheet that grew with its bullets would go past it.
    EXPECT_LT(longSheet.sizeHint().height(), WarningSheet::contentMaxHeight + 220) << "title and buttons stay in place";
}

// Covers four outcomes in turn: an accepted panel ended by its button, a refusal while one is
// pending or shown, Escape on content with no button, and a session that gives up before it is set
// up.
TEST_F(WarningSheetTest, ModalPanelRefusesASecondOneAndEndsOnEscape) {
    std::vector<ModalResponse> completions;
    Events events;
    auto first = request({action("继续", WarningActionStyle::preferred, true, false, false, [&] { events.push_back("go"); })});
    // Acceptance is immediate although the panel appears later: `isPresenting` is already true on
    // the next line, and that state is what refuses the second request.
    WarningSheet::presentModal(first, [&](ModalResponse r) { completions.push_back(r); });
    EXPECT_TRUE(AppModalPanel::isPresenting());
    // Left empty until the completion runs, so the check can tell a refusal from a callback that
    // was not called at all.
    std::optional<ModalResponse> refused;
    WarningSheet::presentModal(request({}), [&](ModalResponse r) { refused = r; });
    ASSERT_TRUE(refused) << "a second request in the same turn is answered at once";
    EXPECT_NE(*refused, modal_response::ok);

    // Arranged before the wait further down, because the checks and the click must happen while
    // the panel is up, and the completion being waited for is caused by that click.
    test::whenReady([] { return AppModalPanel::currentPanel() && AppModalPanel::currentPanel()->isVisible(); }, [&] {
        auto* panel = AppModalPanel::currentPanel();
        EXPECT_EQ(panel->width(), WarningSheet::panelWidth);
        EXPECT_GE(panel->height(), WarningSheet::panelMinimumHeight);
        std::optional<ModalResponse> whileUp;
        WarningSheet::presentModal(request({}), [&](ModalResponse r) { whileUp = r; });
        EXPECT_TRUE(whileUp && *whileUp != modal_response::ok) << "refused while a panel is shown";
        QTest::mouseClick(panel->findChild<WarningSheet*>()->actionButton(0), Qt::LeftButton);
    });
    ASSERT_TRUE(test::waitUntil([&] { return !completions.empty(); }));
    // Collected in a vector so that a completion delivered twice would show as a second entry.
    EXPECT_EQ(completions, (std::vector<ModalResponse>{modal_response::ok}));
    EXPECT_EQ(events, (Events{"go"}));
    EXPECT_FALSE(AppModalPanel::isPresenting());

    // Content without a cancel button of its own: Escape ends the session
    // with the close response.
    std::optional<ModalResponse> escaped;
    // The builder ignores its finish callback, so this content cannot end the session itself. The
    // response given after the sizes is the one Escape has to report.
    AppModalPanel::present(QStringLiteral("t"), 300, 120, modal_response::cancel,
                           [](AppModalPanel::Finish) { return new QLabel(QStringLiteral("x")); },
                           [&](ModalResponse r) { escaped = r; });
    test::whenReady([] { return AppModalPanel::currentPanel() && AppModalPanel::currentPanel()->isVisible(); }, [] {
        auto* panel = AppModalPanel::currentPanel();
        EXPECT_EQ(panel->size(), QSize(300, 120)) << "short content gets the minimum height";
        QTest::keyClick(panel, Qt::Key_Escape);
    });
    ASSERT_TRUE(test::waitUntil([&] { return escaped.has_value(); }));
    EXPECT_EQ(*escaped, modal_response::cancel);

    // A modal session that starts between acceptance and set-up gives up.
    std::optional<ModalResponse> gaveUp;
    bool modalNow = false;
    // Starts from the standard environment and replaces one query, so the rest of the presentation
    // runs as usual.
    AppModalPanel::Environment env = AppModalPanel::Environment::standard();
    env.hasActiveModal = [&] { return modalNow; };
    AppModalPanel::present(QStringLiteral("t"), 300, 120, modal_response::cancel,
                           [](AppModalPanel::Finish) { return new QLabel(); }, [&](ModalResponse r) { gaveUp = r; }, env);
    // The order matters. The flag is false while `present` accepts the request and turns true
    // before the event loop gets to the set-up. Set earlier, it would test a refusal instead; set
    // after the wait, it would come too late.
    modalNow = true;
    ASSERT_TRUE(test::waitUntil([&] { return gaveUp.has_value(); }));
    // Differs from the cancel response passed above, so the caller can tell a session that gave up
    // from one the user closed.
    EXPECT_EQ(*gaveUp, modal_response::abort);
    // Giving up has to release the presenting state too, otherwise later requests would go on
    // being refused.
    EXPECT_TRUE(AppModalPanel::canPresent()) << "the next presentation is accepted again";
}

// The language is set before the panel is built. The direction starts empty, so a panel that did
// not appear fails the last comparison instead of passing by default.
TEST_F(WarningSheetTest, ModalPanelFollowsARightToLeftLanguage) {
    setLanguage("ar");
    std::optional<Qt::LayoutDirection> direction;
    bool done = false;
    WarningSheet::presentModal(request({}), [&](ModalResponse) { done = true; });
    test::whenReady([] { return AppModalPanel::currentPanel() != nullptr; }, [&] {
        direction = AppModalPanel::currentPanel()->layoutDirection();
        QTest::keyClick(AppModalPanel::currentPanel(), Qt::Key_Escape);
    });
    ASSERT_TRUE(test::waitUntil([&] { return done; }));
    EXPECT_EQ(direction, Qt::RightToLeft);
}

TEST_F(WarningSheetTest, ABoundSheetIsGoneBeforeItsHandlerAndShowsTheNextRequest) {
    QWidget window;
    window.show();
    WarningSheetHost host(&window);
    Events events;
    // Declared before `first`, whose handler captures it by reference and binds it from inside the
    // click.
    auto second = request({});
    second.title = "第二个";
    auto first = request({action("继续", WarningActionStyle::preferred, true, false, false, [&] {
        // Records what the host holds while the handler runs. The binding must already be empty
        // here; clearing it after the handler would wipe out the request set on the next line.
        events.push_back(host.request() ? "still bound" : "unbound");
        host.setRequest(second);
    })});
    host.setRequest(first);
    ASSERT_TRUE(host.sheet());
    // This pointer is read again after the click has replaced the sheet, so the old dialog has to
    // be hidden first and deleted later, not destroyed within the click.
    QDialog* firstSheet = host.sheet();
    EXPECT_TRUE(firstSheet->isVisible());
    QTest::mouseClick(host.sheetView()->actionButton(0), Qt::LeftButton);
    EXPECT_EQ(events, (Events{"unbound"}));
    ASSERT_TRUE(host.request());
    EXPECT_EQ(host.request()->id, second.id) << "the handler's new request stays bound";
    ASSERT_TRUE(host.sheet());
    EXPECT_NE(host.sheet(), firstSheet);
    EXPECT_FALSE(firstSheet->isVisible());
    EXPECT_EQ(host.sheet()->findChild<QLabel*>(QStringLiteral("title"))->text().toStdString(), "第二个");

    host.sheet()->close();  // the window system closes the sheet: the binding empties
    EXPECT_FALSE(host.request());
}

// Two screens of one window each with a question (the window's guidance and
// a page's confirmation): one sheet is up at a time, the second follows
// once the first has been answered, and one withdrawn meanwhile never comes.
TEST_F(WarningSheetTest, TwoScreensOfAWindowShowTheirSheetsOneAfterTheOther) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* page = new QWidget(&window);
    column->addWidget(page);
    window.show();
    // Three hosts end up in one top-level window: one on the window itself, two on the same page
    // inside it. They have to share a single turn, so the turn belongs to the top-level window and
    // not to the widget a host was given.
    WarningSheetHost windowHost(&window), pageHost(page), otherPage(page);
    QWidget elsewhere;
    elsewhere.show();
    WarningSheetHost elsewhereHost(&elsewhere);
    Events events;
    auto guidance = request({action("好的", WarningActionStyle::preferred, true, false, false, [&] { events.push_back("guidance"); })});
    auto confirmation = request({action("继续", WarningActionStyle::preferred, true, false, false, [&] { events.push_back("move"); })});
    auto withdrawn = request({});
    windowHost.setRequest(guidance);
    ASSERT_TRUE(windowHost.sheet());
    pageHost.setRequest(confirmation);
    otherPage.setRequest(withdrawn);
    elsewhereHost.setRequest(request({}));
    // Lets pending events run first, so a sheet that was wrongly scheduled would have had its
    // chance to appear before the check.
    QApplication::processEvents();
    EXPECT_FALSE(pageHost.sheet()) << "not over the sheet that is up";
    ASSERT_TRUE(pageHost.request()) << "the question waits, it is not dropped";
    EXPECT_TRUE(elsewhereHost.sheet()) << "another window's sheet is its own";
    // Withdrawn while the first sheet is still up, so the request leaves the queue before its turn
    // could come.
    otherPage.setRequest(std::nullopt);

    QTest::mouseClick(windowHost.sheetView()->actionButton(0), Qt::LeftButton);
    EXPECT_EQ(events, (Events{"guidance"})) << "the click answered the sheet that was up, and only it";
    // The next sheet need not come within the click that answered the first, so the test polls for
    // up to 5000 milliseconds.
    ASSERT_TRUE(test::waitUntil([&] {
        QApplication::processEvents();
        return pageHost.sheet() != nullptr;
    }, 5000)) << "the waiting question never came";
    EXPECT_TRUE(pageHost.sheet()->isVisible());
    EXPECT_FALSE(otherPage.sheet()) << "a question withdrawn while it waited is not shown";
    QTest::mouseClick(pageHost.sheetView()->actionButton(0), Qt::LeftButton);
    EXPECT_EQ(events, (Events{"guidance", "move"}));
    // Gives the withdrawn question a last chance. While the page's sheet was up, an absent sheet
    // could also have meant that it was still waiting.
    QApplication::processEvents();
    EXPECT_FALSE(otherPage.sheet());
}

TEST_F(WarningSheetTest, TheProtectedAppsQuestionAnswersReturnAndShowsWhereTheKeyboardIs) {
    AppItem store;
    store.name = "Keynote.app";
    store.path = "/Applications/Keynote.app";
    Events events;
    move_requests::ProtectedAppsHandlers handlers;
    handlers.proceed = [&] { events.push_back("go"); };
    handlers.reset = [&] { events.push_back("reset"); };
    // Built by the same function that serves the move feature, so the roles and the order of its
    // actions are checked too: index 0 must be the one that proceeds.
    auto r = move_requests::protectedAppsRequest({store}, false, handlers);
    std::unique_ptr<QDialog> dialog(WarningSheet::makeDialog(r));
    dialog->show();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    auto* sheet = dialog->findChild<WarningSheet*>();
    QPushButton* proceed = sheet->actionButton(0);
    EXPECT_EQ(QApplication::focusWidget(), proceed) << "the keyboard starts on the button Return presses";
    // The focused button wears its ring: it looks different once the focus leaves it.
    const QImage focused = proceed->grab().toImage();
    sheet->findChild<QPushButton*>(QStringLiteral("cancel"))->setFocus();
    EXPECT_NE(proceed->grab().toImage(), focused) << "focus shows";
    // Focus goes back first, because in a dialog Return can press the focused button, which would
    // be cancel at this point.
    proceed->setFocus();
    QTest::keyClick(dialog.get(), Qt::Key_Return);
    EXPECT_EQ(events, (Events{"go"})) << "Return continues the move the user asked for";
}

TEST_F(WarningSheetTest, ModalPanelGrowsWithContentThatGrowsWhileItIsUp) {
    // A view that fills in what it read in the background after it was shown
    // (a status, a result) needs more room than it did at first: the panel
    // grows with it instead of squeezing its last rows.
    QLabel* late = nullptr;
    // Both pointers are filled by the content builder, which runs when the panel is made. The code
    // below touches them once the panel is visible.
    QWidget* view = nullptr;
    std::optional<ModalResponse> ended;
    AppModalPanel::present(QStringLiteral("t"), 300, 120, modal_response::cancel,
                           [&](AppModalPanel::Finish) {
                               view = new QWidget();
                               auto* column = new QVBoxLayout(view);
                               for (int i = 0; i < 4; ++i) column->addWidget(new QLabel(QStringLiteral("第 %1 行").arg(i)));
                               late = new QLabel();
                               // Wrapping makes the label's height depend on the width it gets,
                               // which is why the needed height is asked for at the panel's width
                               // of 300.
                               late->setWordWrap(true);
                               column->addWidget(late);
                               column->addWidget(new QPushButton(QStringLiteral("最后一行")));
                               return view;
                           },
                           [&](ModalResponse r) { ended = r; });
    test::whenReady([] { return AppModalPanel::currentPanel() && AppModalPanel::currentPanel()->isVisible(); }, [&] {
        auto* panel = AppModalPanel::currentPanel();
        const int before = panel->height();
        late->setText(QString::fromUtf8("读回来的结果很长，").repeated(20));
        const auto needed = [&] { return view->hasHeightForWidth() ? view->heightForWidth(300) : view->sizeHint().height(); };
        // Polled because the panel follows a content change from the event loop, not within
        // `setText`.
        EXPECT_TRUE(test::waitUntil([&] { return panel->height() >= needed(); }))
            << "the panel stays " << panel->height() << " high where its content needs " << needed();
        EXPECT_GT(panel->height(), before);
        EXPECT_EQ(panel->width(), 300);
        late->setText(QString());
        // Checks for equality, since a panel that merely stayed large would pass a
        // greater-or-equal test. Shrinking stops at the minimum: content needing 90 would leave
        // the panel at 120.
        EXPECT_TRUE(test::waitUntil([&] { return panel->height() == std::max(120, needed()); }))
            << "and gives the room back when the content shrinks again";
        QTest::keyClick(panel, Qt::Key_Escape);
    });
    ASSERT_TRUE(test::waitUntil([&] { return ended.has_value(); }));
}
