// The quit a self-update asks for: the update views hear of it first, every
// sheet closes (a sheet's own sheet before it), and a sheet that will not
// close or a modal window that stays keeps the program running.
#include "platform/notifications/NotificationCenter.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/kit/UpdateQuitRequest.hpp"
#include "updates/AppUpdateAssets.hpp"
#include "updates/AppUpdateController.hpp"

#include <QCloseEvent>
#include <QDialog>
#include <QMainWindow>

#include <optional>

using namespace moorwick;

namespace {

// A sheet of `parent`, shown as the kit shows its sheets.
class Sheet : public QDialog {
public:
    // The constructor shows the sheet, so creating one is enough and its parent then owns it. The
    // list is held by reference and must outlive the sheet; the fixture's list outlives the
    // windows that are local to a test.
    Sheet(QWidget* parent, std::vector<std::string>& closed, std::string name, bool refuses = false)
        : QDialog(parent, Qt::Sheet), closed_(closed), name_(std::move(name)), refuses_(refuses) {
        setWindowModality(Qt::WindowModal);
        show();
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        // An ignored close event leaves the sheet open. Returning before the name is recorded
        // keeps the list to sheets that really closed.
        if (refuses_) return event->ignore();
        closed_.push_back(name_);
        QDialog::closeEvent(event);
    }

private:
    std::vector<std::string>& closed_;
    std::string name_;
    bool refuses_;
};

// An exception_ptr can only be examined by throwing it again. No failure, or a failure of another
// kind, gives false, so a test expecting a blocked quit does not accept just any error.
bool isQuitBlocked(std::exception_ptr failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const AppUpdateError& e) {
        return e.failureCase() == AppUpdateError::Case::quitBlocked;
    } catch (...) {
        return false;
    }
}

class UpdateQuitRequestTest : public test::UiTest {
protected:
    // Runs the request to its answer.
    std::exception_ptr request(double limit = 3.0) {
        // Two levels of absence: no value means no answer yet, while a null pointer inside is the
        // answer that the quit went ahead.
        std::optional<std::exception_ptr> answer;
        // The quit action only counts, so the test program itself keeps running.
        updateTerminationRequest([this] { ++quits; }, limit)([&](std::exception_ptr failure) { answer = failure; });
        EXPECT_TRUE(test::waitUntil([&] { return answer.has_value(); }));
        return answer.value_or(nullptr);
    }

    std::vector<std::string> closed;
    int quits = 0;
};

}  // namespace

TEST_F(UpdateQuitRequestTest, ClosesNestedSheetsInnermostFirstThenQuits) {
    QMainWindow first, second;
    first.show();
    second.show();
    auto* outer = new Sheet(&first, closed, "outer");
    new Sheet(outer, closed, "inner");
    new Sheet(&second, closed, "second window");
    bool heard = false;
    const auto observer = NotificationCenter::defaultCenter().addObserver(
        AppUpdateController::willInstallUpdateNotification, [&](const std::string&) {
            heard = true;
            EXPECT_TRUE(closed.empty()) << "the notification comes before any sheet closes";
        });

    EXPECT_EQ(request(), nullptr);
    // The observer refers to locals of this test, so it is removed before they go.
    NotificationCenter::defaultCenter().removeObserver(observer);
    EXPECT_TRUE(heard);
    // Either window may come first, but the sheets of one window close in one run: inner, second
    // window, outer would fail.
    const std::vector<std::string> innerFirst{"inner", "outer", "second window"};
    const std::vector<std::string> secondFirst{"second window", "inner", "outer"};
    EXPECT_TRUE(closed == innerFirst || closed == secondFirst) << "a sheet's own sheet closes before it";
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(sheet_dismissal::attachedSheet(&first), nullptr);
}

TEST_F(UpdateQuitRequestTest, WhatStaysUpKeepsTheProgramRunning) {
    {
        SCOPED_TRACE("a sheet that refuses to close");
        QMainWindow window;
        window.show();
        new Sheet(&window, closed, "busy", true);
        // The sheet never gives way, so a limit of 0.2 instead of the default 3.0 keeps the wait
        // short.
        EXPECT_TRUE(isQuitBlocked(request(0.2)));
        EXPECT_NE(sheet_dismissal::attachedSheet(&window), nullptr);
    }
    {
        SCOPED_TRACE("a modal window");
        QDialog modal;
        modal.setWindowModality(Qt::ApplicationModal);
        modal.show();
        // The request must meet a modal window that is already in force, or it would have nothing
        // to be blocked by.
        ASSERT_TRUE(test::waitUntil([] { return QApplication::activeModalWidget() != nullptr; }));
        EXPECT_TRUE(isQuitBlocked(request()));
    }
    // Counts over both blocks: neither blocked request reached the quit action.
    EXPECT_EQ(quits, 0);
}
