#pragma once
// Closing the sheets attached to the program's windows, and the quit the
// self-update asks for once its installer runs: the update views hear that
// the installation begins, every sheet closes (nested ones first), and only
// when no sheet and no modal window stays up is the program asked to quit.
#include <QList>

#include <exception>
#include <functional>

class QWidget;

namespace moorwick {

namespace sheet_dismissal {

// The sheet attached to a window: a visible window-modal window of its own.
QWidget* attachedSheet(QWidget* window);

// Closes every sheet attached to the windows, in their order, the sheets
// attached to a sheet before the sheet itself. `done` runs on the interface
// thread with none, or with AppUpdateError(quitBlocked) when a sheet is still
// attached `limitSeconds` after it was asked to close.
void dismissSheets(const QList<QWidget*>& windows, std::function<void(std::exception_ptr)> done,
                   double limitSeconds = 3.0);

}  // namespace sheet_dismissal

// The update controller's quit request for this interface: `quit` is the
// program's own quit handling, which lets the hand-over through.
std::function<void(std::function<void(std::exception_ptr)>)> updateTerminationRequest(std::function<void()> quit,
                                                                                     double sheetLimitSeconds = 3.0);

}  // namespace moorwick
