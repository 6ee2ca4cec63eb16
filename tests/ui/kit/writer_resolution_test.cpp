/*
 * Runs the model, its sheet and the shared panel against scripted services, so no real process is
 * looked up or signalled. Ending a process or quitting its parent goes through the services, and
 * the scripted look that follows decides whether the request is answered or the sheet stays with
 * an explanation. The panel shows one request at a time and queues the next. Its services factory
 * is shared between tests, so the fixture clears it afterwards.
 */
#include "tests/ui/UiTest.hpp"
#include "ui/writer-resolution/WriterResolutionSheet.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <cerrno>
#include <deque>

using namespace moorwick;

namespace {

// Derives its texts from the numbers so that expectations can be written out: `process(1,
// "Editor")` is "proc1" with parent 900 and parent start "start-900". Processes made with the
// default parent number share one parent.
WriterProcess process(int32_t pid, std::optional<std::string> parent = std::nullopt, bool application = true,
                      std::optional<int32_t> parentPID = 900) {
    WriterProcess p;
    p.pid = pid;
    p.name = "proc" + std::to_string(pid);
    p.paths = {"/Users/u/Data/file" + std::to_string(pid)};
    // Without a parent name the other parent fields stay untouched, even if a number was passed.
    if (parent) {
        p.parentName = parent;
        p.parentPID = parentPID;
        p.parentIsApplication = application;
        // A named parent without a number still gets a start time, "start-0", but no number that
        // could be signalled.
        p.parentStartTime = "start-" + std::to_string(parentPID.value_or(0));
    }
    p.startTime = "start-" + std::to_string(pid);
    return p;
}

// Services that answer from scripted looks; the work runs at once, or waits
// in `deferred` when `defer` is set.
struct FakeServices {
    std::deque<std::optional<std::vector<WriterProcess>>> looks;  // none: the look fails
    std::vector<std::vector<WriterProcess>> terminated;
    // Keeps the start time beside the number, because process numbers are reused and the number
    // alone does not identify a process.
    std::vector<std::pair<int32_t, std::optional<std::string>>> quit;
    int waits = 0;
    bool defer = false;
    std::deque<std::function<void()>> deferred;

    // The callbacks hold `this`, so the fake has to outlive the models made with them. It also
    // means that changing a field later affects models that already exist.
    WriterResolutionModel::Services services() {
        WriterResolutionModel::Services s;
        s.detect = [this](const std::string&) {
            // No script at all means a free directory, which the panel tests rely on when they set
            // no looks.
            if (looks.empty()) return std::vector<WriterProcess>{};
            auto next = looks.front();
            // The last look is kept and repeats, so a single entry can serve any number of looks.
            if (looks.size() > 1) looks.pop_front();
            if (!next) throw std::runtime_error("look failed");
            return *next;
        };
        s.terminate = [this](const std::vector<WriterProcess>& ps) {
            terminated.push_back(ps);
            return std::vector<int32_t>{};
        };
        s.quitParent = [this](int32_t pid, const std::optional<std::string>& start) {
            quit.emplace_back(pid, start);
            return 0;
        };
        // Counts instead of sleeping, so the retries take no time and can be compared exactly.
        s.wait = [this](int) { ++waits; };
        s.run = [this](std::function<void()> work, std::function<void()> then) {
            // Copies both callbacks, since a deferred step runs after `run` has returned. Work and
            // follow-up stay together and in order.
            auto both = [work, then] {
                work();
                then();
            };
            if (defer) deferred.push_back(both);
            else both();
        };
        return s;
    }
};

using Model = WriterResolutionModel;

class WriterResolutionTest : public test::UiTest {
protected:
    void TearDown() override {
        // The panel is shared and its factory refers to a fake local to the test body, which is
        // gone by now. Left in place, a later request would call into a dead object.
        WriterInterventionPanel::shared().setServicesFactory({});
        test::UiTest::TearDown();
    }
};

}  // namespace

TEST(WriterResolutionModelTest, ListHeightAndQuitButtonsFollowTheProcesses) {
    FakeServices f;
    auto heightOf = [&](std::vector<WriterProcess> ps) { return Model::make("/d", ps, {}, f.services())->listHeight(); };
    EXPECT_EQ(heightOf({}), 0);
    EXPECT_EQ(heightOf({process(1)}), 42);
    // One row with a parent raises the height of the others too: three rows at 58 plus 2 give 176,
    // not a mix of 42 and 58.
    EXPECT_EQ(heightOf({process(1), process(2, "App"), process(3)}), 3 * 58 + 2);
    std::vector<WriterProcess> eight;
    for (int i = 1; i <= 8; ++i) eight.push_back(process(i));
    // Eight rows of 42 would already need 336, so the height stops at the cap.
    EXPECT_EQ(heightOf(eight), 220) << "a long list scrolls";

    // Two processes naming the same parent give one candidate, and a single candidate is what lets
    // its button take Return.
    auto common = Model::make("/d", {process(1, "Editor"), process(2, "Editor")}, {}, f.services());
    EXPECT_EQ(common->parentCandidates(), (std::vector<std::string>{"Editor"}));
    EXPECT_TRUE(common->prefersQuittingSingleParentApp()) << "one common application: its quit button takes Return";

    auto two = Model::make("/d", {process(1, "A", true, 901), process(2, "B", true, 902)}, {}, f.services());
    EXPECT_EQ(two->parentCandidates(), (std::vector<std::string>{"A", "B"}));
    EXPECT_FALSE(two->prefersQuittingSingleParentApp());

    auto shell = Model::make("/d", {process(1, "zsh", false)}, {}, f.services());
    EXPECT_TRUE(shell->parentCandidates().empty()) << "a shell parent is offered only after a restart";
    // Marked as an application on purpose: the parent is left out because it is the launch service
    // with number 1, not because of that flag.
    auto launchd = Model::make("/d", {process(1, "launchd", true, 1)}, {}, f.services());
    EXPECT_FALSE(Model::showsParent(launchd->all()[0]));
    EXPECT_TRUE(launchd->parentCandidates().empty());
    EXPECT_TRUE(Model::parentPIDsToQuit("launchd", launchd->all()).empty()) << "the launch service is never signalled";
    // Such a parent can still be offered by name, but quitting it yields no number to signal.
    auto orphan = process(1, "Gone", true, std::nullopt);
    EXPECT_EQ(Model::quitCandidateParents({orphan}, false), (std::vector<std::string>{"Gone"}));
    EXPECT_TRUE(Model::parentPIDsToQuit("Gone", {orphan}).empty());
}

// After ending, what the look finds is compared with what was listed. Process 2 was listed and
// simply left running, so it is no restart; process 7 was not among 1 and 2, so it counts as a new
// writer.
TEST(WriterResolutionModelTest, EndingProcessesLooksAgainAndExplainsWhatIsLeft) {
    struct Case {
        const char* what;
        // No value means the look itself fails, while an empty list means the directory is free.
        // Mixing them up would answer yes for a directory nobody could check.
        std::optional<std::vector<WriterProcess>> look;
        bool finished;
        bool restarted;
        std::optional<std::string> error;
        std::optional<std::string> status;
    };
    const std::vector<Case> cases = {
        {"free", std::vector<WriterProcess>{}, true, false, std::nullopt, std::nullopt},
        {"the unselected one still writes", std::vector<WriterProcess>{process(2)}, false, false,
         "仍有进程占用目录，请确认它们已经退出后再试。", "仍有进程在占用，可能刚刚重启或已被新进程接手。"},
        {"a new process took over", std::vector<WriterProcess>{process(7, "zsh", false)}, false, true, std::nullopt,
         "进程被重新启动，请退出 zsh 后重试。"},
        {"the look fails", std::nullopt, false, false, "无法检查目录是否被占用，已停止操作：/Users/u/Data", std::nullopt},
    };
    for (const auto& c : cases) {
        FakeServices f;
        f.looks = {c.look};
        std::optional<bool> answer;
        auto m = Model::make("/Users/u/Data", {process(1), process(2)}, [&](bool p) { answer = p; }, f.services());
        // Unticking one is enough because listed processes start out selected; process 1 is then
        // the one sent to be ended.
        m->setSelected(2, false);
        m->terminateSelected();
        ASSERT_EQ(f.terminated.size(), 1u) << c.what;
        EXPECT_EQ(f.terminated[0].size(), 1u) << c.what << ": only the selected process is ended";
        // An answer is given when the directory is free. In the other rows the request stays open,
        // so the user can try again or give up.
        EXPECT_EQ(answer.has_value(), c.finished) << c.what;
        EXPECT_FALSE(m->busy()) << c.what;
        EXPECT_EQ(m->restarted(), c.restarted) << c.what;
        EXPECT_EQ(m->errorMessage(), c.error) << c.what;
        EXPECT_EQ(m->statusLine(), c.status) << c.what;
        if (c.restarted) {
            EXPECT_EQ(m->parentCandidates(), (std::vector<std::string>{"zsh"})) << "a shell is offered after a restart";
            EXPECT_TRUE(m->prefersQuittingSingleParentApp());
        }
    }

    FakeServices f;
    auto m = Model::make("/d", {process(1)}, {}, f.services());
    m->selectNone();
    EXPECT_FALSE(m->canTerminate());
    // Called directly, past any disabled button, to show that the model itself refuses an empty
    // selection.
    m->terminateSelected();
    EXPECT_TRUE(f.terminated.empty());
    m->selectAll();
    EXPECT_TRUE(m->canTerminate());
}

TEST(WriterResolutionModelTest, QuittingTheParentLooksUpToTenTimes) {
    FakeServices f;
    // This one look repeats, so the directory stays occupied however often the model asks.
    f.looks = {std::vector<WriterProcess>{process(1, "Editor")}};
    std::optional<bool> answer;
    auto m = Model::make("/d", {process(1, "Editor"), process(2, "Editor")}, [&](bool p) { answer = p; }, f.services());
    m->quitParentAndRetry("Editor");
    EXPECT_EQ(f.quit, (std::vector<std::pair<int32_t, std::optional<std::string>>>{{900, "start-900"}}))
        << "the parent once, with the start time it was listed with";
    EXPECT_EQ(f.waits, 10);
    // Running out of looks leaves an error but no answer; the request is still the user's to
    // decide.
    EXPECT_FALSE(answer);
    EXPECT_EQ(m->errorMessage(), "退出后目录仍被占用，请手动确认相关应用已经关闭。");

    FakeServices freed;
    freed.looks = {std::vector<WriterProcess>{process(1)}, std::vector<WriterProcess>{}};
    std::optional<bool> freedAnswer;
    auto orphan = process(1, "Gone", true, std::nullopt);
    auto m2 = Model::make("/d", {orphan}, [&](bool p) { freedAnswer = p; }, freed.services());
    m2->quitParentAndRetry("Gone");
    EXPECT_TRUE(freed.quit.empty()) << "a parent without a number signals nothing";
    // A wait comes before each look: wait, still occupied, wait, free. That makes two waits here,
    // and ten above where the directory did not become free.
    EXPECT_EQ(freed.waits, 2);
    EXPECT_EQ(freedAnswer, true);
}

TEST_F(WriterResolutionTest, RequestsAreShownOneAfterTheOtherAndAnsweredOnce) {
    FakeServices f;
    WriterInterventionPanel::shared().setServicesFactory([&f] { return f.services(); });
    auto& panel = WriterInterventionPanel::shared();
    std::vector<std::string> answers;
    // Shown at once, as nothing else is up. The answers carry the request's letter, so one
    // delivered to the wrong request would be noticed.
    panel.present("/Users/u/A", {process(1)}, [&](bool p) { answers.push_back(std::string("A:") + (p ? "1" : "0")); });
    panel.present("/Users/u/B", {process(2, "Editor")}, [&](bool p) { answers.push_back(std::string("B:") + (p ? "1" : "0")); });
    ASSERT_TRUE(panel.window());
    EXPECT_EQ(panel.pendingCount(), 1u) << "the second waits for the first";
    CloseReportingWindow* first = panel.window();
    EXPECT_EQ(first->size(), WriterInterventionPanel::windowSize(panel.sheet()->size()));
    first->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(first));
    QTest::keyClick(first, Qt::Key_Return);  // ends the selected process; the next look finds nothing
    EXPECT_EQ(answers, (std::vector<std::string>{"A:1"}));
    ASSERT_TRUE(panel.window());
    EXPECT_NE(panel.window(), first);

    CloseReportingWindow* second = panel.window();
    ASSERT_EQ(panel.sheet()->quitButtons().size(), 1u);
    // The sheet's model already exists, but its services read this flag at the time of the call,
    // so the click below leaves its work in `deferred`.
    f.defer = true;
    QTest::mouseClick(panel.sheet()->quitButtons()[0], Qt::LeftButton);
    EXPECT_FALSE(panel.sheet()->terminateButton()->isEnabled()) << "busy while the quit runs";
    second->close();  // the user gives up while the action runs
    EXPECT_EQ(answers, (std::vector<std::string>{"A:1", "B:0"}));
    EXPECT_FALSE(panel.window());

    // Presented before the held work runs. That work would find no writers, so a report reaching
    // the wrong request would add "C:1" here.
    panel.present("/Users/u/C", {process(3)}, [&](bool p) { answers.push_back(std::string("C:") + (p ? "1" : "0")); });
    while (!f.deferred.empty()) {
        auto step = f.deferred.front();
        // Removed before it runs, because a step may queue another one while `defer` is still set;
        // the loop then picks that up as well.
        f.deferred.pop_front();
        step();  // the old sheet's late report must not end the request shown now
    }
    EXPECT_EQ(answers.size(), 2u);
    ASSERT_TRUE(panel.window());
    panel.window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.window()));
    QTest::keyClick(panel.window(), Qt::Key_Escape);
    EXPECT_EQ(answers, (std::vector<std::string>{"A:1", "B:0", "C:0"})) << "Escape gives up";
    EXPECT_FALSE(panel.window());
}

// In each of its states the sheet is as tall as its content: the title at
// the top margin, the last buttons at the bottom one, nothing stretched
// between them (a restarted writer adds a line and a quit button).
TEST_F(WriterResolutionTest, EachStateIsAsTallAsItsContent) {
    struct Case {
        const char* what;
        std::vector<WriterProcess> listed;
        std::optional<std::vector<WriterProcess>> lookAfterEnding;  // ended once when given
    };
    const std::vector<Case> cases = {
        {"listed", {process(1)}, std::nullopt},
        {"listed with a parent", {process(1, "Editor"), process(2)}, std::nullopt},
        {"restarted", {process(1)}, std::vector<WriterProcess>{process(7, "zsh", false)}},
        {"still written", {process(1), process(2)}, std::vector<WriterProcess>{process(2)}},
        {"none left to list", {}, std::nullopt},
    };
    // The languages differ in text length and line breaks, so a height fitted to one of them would
    // fail in the other.
    for (const char* language : {"en", "zh-Hans"}) {
        setLanguage(language);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(language) + ", " + c.what);
            FakeServices f;
            if (c.lookAfterEnding) f.looks = {c.lookAfterEnding};
            // Made in its window, as the panel makes it, and changed there.
            QWidget window;
            // The window owns the sheet and deletes it at the end of the round, hence the plain
            // `new`.
            auto* made = new WriterResolutionSheet(Model::make("/Users/u/Data", c.listed, {}, f.services()), &window);
            WriterResolutionSheet& sheet = *made;
            window.show();
            if (c.lookAfterEnding) {
                sheet.terminateButton()->click();
                // Plain event processing at this level does not carry out `deleteLater`. Without
                // this, widgets replaced by the state change could still be found by the search
                // below.
                QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            }
            QApplication::processEvents();
            QLabel* title = nullptr;
            // Takes the topmost visible label as the title. Positions are mapped to the sheet,
            // since labels inside nested containers report them relative to their own parent.
            for (auto* label : sheet.findChildren<QLabel*>())
                if (label->isVisible() && (!title || label->mapTo(&sheet, QPoint()).y() < title->mapTo(&sheet, QPoint()).y()))
                    title = label;
            ASSERT_TRUE(title);
            EXPECT_EQ(title->mapTo(&sheet, QPoint()).y(), 20);
            const QWidget* last = sheet.terminateButton();
            // The space below the button must equal the top margin: in a sheet 300 high the button
            // has to end at 280. More would mean stretched content, less a cut-off one.
            EXPECT_EQ(sheet.height() - (last->mapTo(&sheet, QPoint()).y() + last->height()), 20);
        }
    }
}

// The panel's window grows with its sheet: once a writer came back, the
// line and the quit button it adds leave the sheet's buttons in sight.
TEST_F(WriterResolutionTest, ThePanelsWindowHoldsItsSheetOnceAWriterCameBack) {
    setLanguage("en");
    FakeServices f;
    // Process 7 is not the one listed, so the look after ending counts as a restart and adds the
    // extra line and button.
    f.looks = {std::vector<WriterProcess>{process(7, "zsh", false)}};
    WriterInterventionPanel::shared().setServicesFactory([&f] { return f.services(); });
    auto& panel = WriterInterventionPanel::shared();
    std::optional<bool> answer;
    panel.present("/Users/u/A", {process(1)}, [&](bool p) { answer = p; });
    ASSERT_TRUE(panel.window());
    panel.sheet()->terminateButton()->click();
    // Lets the sheet lay itself out and the window follow before their sizes are compared.
    QApplication::processEvents();
    // Guards the size checks: without a restart the sheet would not have grown and they would
    // prove little.
    ASSERT_TRUE(panel.sheet()->model().restarted());
    CloseReportingWindow* window = panel.window();
    EXPECT_EQ(window->size(), WriterInterventionPanel::windowSize(panel.sheet()->size()));
    const QWidget* last = panel.sheet()->terminateButton();
    // Maps the point just below the button into the window, which gives the button's bottom edge
    // in the window's own coordinates.
    EXPECT_LE(last->mapTo(window, QPoint(0, last->height())).y(), window->height()) << "the buttons are cut off";
    window->close();
    EXPECT_EQ(answer, false);
}

// The panel's window holds its whole sheet in every language: Arabic's
// texts once made a window narrower than the sheet, which lost its title's
// start, its texts' ends and a button at the far side.
TEST_F(WriterResolutionTest, ThePanelHoldsItsWholeSheetInEveryLanguage) {
    FakeServices f;
    WriterInterventionPanel::shared().setServicesFactory([&f] { return f.services(); });
    auto& panel = WriterInterventionPanel::shared();
    for (const char* language : {"en", "ar", "zh-Hans"}) {
        // Set before the request is presented, so the sheet is built with this language's texts.
        setLanguage(language);
        std::optional<bool> answer;
        panel.present("/Users/tester/Library/Application Support/TextPad", {process(686, "bash"), process(802, "bash")},
                      [&](bool p) { answer = p; });
        ASSERT_TRUE(panel.window());
        // The window is sized by the sheet's fitting size: that is its fixed
        // width, not what its texts would take (480 to 560 points of them
        // made a window narrower than the sheet).
        EXPECT_EQ(panel.sheet()->sizeHint().width(), WriterResolutionSheet::sheetWidth) << language;
        EXPECT_GE(panel.window()->width(), panel.sheet()->width()) << language;
        EXPECT_GE(panel.window()->height(), panel.sheet()->height()) << language;
        // Closing within the round matters twice: a window left up would make the next request
        // wait behind it, and the callback refers to `answer`, which ends with this round.
        panel.window()->close();
        EXPECT_EQ(answer, false);
    }
}

// Width and height are judged separately, and a size that is too small is replaced by the
// fallback. 300 by 600 becomes 560 by 600, while a width of 500 is kept as it is, so 560 is a
// substitute and not a minimum.
TEST(WriterResolutionLayout, WindowSizeForItsContent) {
    EXPECT_EQ(WriterInterventionPanel::windowSize({0, 0}), QSize(560, 520));
    EXPECT_EQ(WriterInterventionPanel::windowSize({500, 600}), QSize(500, 600));
    EXPECT_EQ(WriterInterventionPanel::windowSize({300, 600}), QSize(560, 600));
}
