#pragma once
// The program's one confirmation sheet, shown as a modal panel.
#include "core/shared/WarningSheetRequest.hpp"

#include <functional>

class QDialog;
class QWidget;

namespace moorwick {

class AppModalPanel {
public:
    // True while a modal panel of the program is on screen.
    static bool isPresenting();
    static void setPresenting(bool presenting);
    // Whether a new panel may be shown: none of ours is up and the
    // application has no modal window.
    static bool canPresent();
};

class WarningSheet {
public:
    static constexpr int panelWidth = 520;
    static constexpr int panelMinimumHeight = 220;

    // Builds the panel for a request. The chosen action's handler runs before
    // the panel closes; cancelling runs `onCancel`.
    static QDialog* makeDialog(const WarningSheetRequest& request, QWidget* parent = nullptr);

    // Shows the request outside any window's sheet; `completion` runs after
    // the panel has closed, or at once when a panel or modal window is up.
    static void presentModal(WarningSheetRequest request, std::function<void()> completion);

    // Makes presentModal the presenter that services use.
    static void installAsPresenter();
};

}  // namespace moorwick
