/*
 * Prepares the program for a quit by closing window-modal sheets one at a time on the event loop,
 * without blocking it. The request posts its notification, gathers the visible parentless windows
 * a turn later and hands them to a Dismissal, which closes a sheet, polls until it is detached and
 * goes on to the next. A sheet that outlasts its limit, or a modal widget still active at the end,
 * reports quitBlocked instead of calling quit.
 */
#include "ui/kit/UpdateQuitRequest.hpp"

#include "core/log/AppLogger.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "updates/AppUpdateAssets.hpp"
#include "updates/AppUpdateController.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <utility>
#include <vector>

namespace moorwick {

namespace sheet_dismissal {

namespace {

constexpr int pollMilliseconds = 20;

// Closing a sheet may delete it or its parent between two polls, so both are held as pointers that
// turn null.
struct Pending {
    QPointer<QWidget> sheet;
    QPointer<QWidget> parent;
};

// One dismissal: the sheets still to end, innermost first within each window.
struct Dismissal : std::enable_shared_from_this<Dismissal> {
    std::vector<QPointer<QWidget>> windows;
    size_t nextWindow = 0;
    std::vector<Pending> chain;
    std::function<void(std::exception_ptr)> done;
    double limitSeconds = 3.0;

    // Refills the chain from the next window once it is empty. For a window W with sheet A, and
    // sheet B on A, the chain becomes (A, W), (B, A); taking from the back closes B before A. A
    // window deleted meanwhile reads as null and adds nothing.
    void step() {
        while (chain.empty()) {
            if (nextWindow >= windows.size()) return finish(nullptr);
            QWidget* window = windows[nextWindow++];
            // The window and every sheet on top of it, the innermost last.
            for (QWidget* parent = window; parent;) {
                QWidget* sheet = attachedSheet(parent);
                if (!sheet) break;
                chain.push_back({sheet, parent});
                parent = sheet;
            }
        }
        const Pending pending = chain.back();
        chain.pop_back();
        if (!pending.sheet || !pending.parent || attachedSheet(pending.parent) != pending.sheet) return next();
        pending.sheet->close();
        auto clock = std::make_shared<QElapsedTimer>();
        clock->start();
        // The clock is new for each sheet, so the limit applies to one sheet and not to the whole
        // dismissal.
        wait(pending, clock);
    }

    void wait(const Pending& pending, const std::shared_ptr<QElapsedTimer>& clock) {
        if (!pending.sheet || !pending.parent || attachedSheet(pending.parent) != pending.sheet) return next();
        // With the default 3.0 this is 3000 ms. Finishing here leaves the outer sheets in the
        // chain open.
        if (clock->elapsed() >= static_cast<qint64>(limitSeconds * 1000))
            return finish(std::make_exception_ptr(AppUpdateError(AppUpdateError::Case::quitBlocked)));
        // The captured self is what keeps the Dismissal alive between timer turns.
        QTimer::singleShot(pollMilliseconds, qApp, [self = shared_from_this(), pending, clock] { self->wait(pending, clock); });
    }

    void next() {
        QTimer::singleShot(0, qApp, [self = shared_from_this()] { self->step(); });
    }

    void finish(std::exception_ptr failure) {
        // Taking the callback out first means it can run once at most, even if it leads back here.
        auto callback = std::exchange(done, nullptr);
        if (callback) callback(failure);
    }
};

}  // namespace

QWidget* attachedSheet(QWidget* window) {
    if (!window) return nullptr;
    for (QObject* child : window->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget && widget->isWindow() && widget->isVisible() && widget->windowModality() == Qt::WindowModal)
            return widget;
    }
    return nullptr;
}

void dismissSheets(const QList<QWidget*>& windows, std::function<void(std::exception_ptr)> done, double limitSeconds) {
    auto dismissal = std::make_shared<Dismissal>();
    for (QWidget* window : windows) dismissal->windows.emplace_back(window);
    dismissal->done = std::move(done);
    dismissal->limitSeconds = limitSeconds;
    dismissal->step();
}

}  // namespace sheet_dismissal

std::function<void(std::function<void(std::exception_ptr)>)> updateTerminationRequest(std::function<void()> quit,
                                                                                     double sheetLimitSeconds) {
    return [quit = std::move(quit), sheetLimitSeconds](std::function<void(std::exception_ptr)> done) {
        AppLogger::shared().log("更新退出开始关闭弹窗", LogLevel::info);
        NotificationCenter::defaultCenter().post(AppUpdateController::willInstallUpdateNotification);
        // Observers of the notification close their own views first.
        QTimer::singleShot(0, qApp, [quit, done, sheetLimitSeconds] {
            QList<QWidget*> windows;
            // Windows with a parent are left out here; attached sheets are reached through the
            // window they belong to.
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (widget->isVisible() && !widget->parentWidget()) windows.append(widget);
            sheet_dismissal::dismissSheets(
                windows,
                [quit, done](std::exception_ptr failure) {
                    if (failure) return done(failure);
                    AppLogger::shared().log("更新退出弹窗关闭已完成", LogLevel::info);
                    // The dismissal looks for window-modal children only, so an application-modal
                    // dialog is caught here.
                    if (QApplication::activeModalWidget())
                        return done(std::make_exception_ptr(AppUpdateError(AppUpdateError::Case::quitBlocked)));
                    AppLogger::shared().log("更新请求 AppKit 退出", LogLevel::info);
                    quit();
                    done(nullptr);
                },
                sheetLimitSeconds);
        });
    };
}

}  // namespace moorwick
