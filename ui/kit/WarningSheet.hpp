#pragma once
// The program's one confirmation dialog: the view of a WarningSheetRequest,
// shown either as a sheet of a window (WarningSheetHost, bound to the
// request a screen holds) or as an application-modal panel where no window
// is at hand (presentModal). Whichever button is pressed, the dialog goes
// away first and the chosen handler runs after.
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/ModalResponse.hpp"
#include "ui/kit/WarningSheetModel.hpp"
#include "core/shared/WarningSheetRequest.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QDialog;
class QLayout;
class QPushButton;
class QScrollArea;

namespace moorwick {

class WarningSheet : public QWidget {
public:
    static constexpr int contentMaxHeight = 420;
    static constexpr int sheetWidth = 520;
    static constexpr int contentPadding = 24;
    static constexpr int panelWidth = 520;
    static constexpr int panelMinimumHeight = 220;

    WarningSheet(WarningSheetRequest request, std::function<void()> onResolve, QWidget* parent = nullptr);

    WarningSheetModel& model() { return model_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* actionButton(size_t index) const;
    QCheckBox* acknowledgementBox() const { return acknowledgement_; }
    QScrollArea* scrollArea() const { return scroll_; }

    // The request's colour name ("red", "orange", "green", "blue", "accent").
    static DynamicColor tintColor(const std::string& tint);

    // The request in a plain dialog of its own (tests, screens): choosing
    // accepts it, cancelling rejects it.
    static QDialog* makeDialog(const WarningSheetRequest& request, QWidget* parent = nullptr);
    // The request in the modal panel's own frame and size, not shown and
    // not modal (screens): choosing only resolves the sheet.
    static QWidget* makePanel(const WarningSheetRequest& request);

    // Shows the request in the modal panel, 520 wide and at least 220 high.
    // `completion` receives ok for every choice, cancel included; cancel when
    // the panel closed without a choice; another response, at once, when a
    // panel or modal window is already up (then no handler runs).
    static void presentModal(WarningSheetRequest request, std::function<void(ModalResponse)> completion);

    // Makes presentModal the presenter that services below the interface use.
    static void installAsPresenter();

private:
    QLayout* buildHeader();
    QWidget* buildContent();
    QLayout* buildBullets(QWidget* content);
    QWidget* buildScroll(QWidget* content, QLayout* contentLayout);
    QWidget* buildAcknowledgement();
    QLayout* buildButtonBar();
    void connectSignals();
    void addShortcuts();
    void showEvent(QShowEvent* event) override;
    void refreshButtons();
    WarningSheetModel model_;
    QPushButton* cancel_ = nullptr;
    bool focused_ = false;
    std::vector<QPushButton*> actions_;
    QCheckBox* acknowledgement_ = nullptr;
    QScrollArea* scroll_ = nullptr;
};

// A screen's binding to an optional request, shown as a sheet of its window:
// while the binding holds a request, its dialog is up; resolving empties the
// binding before the handler runs, so a handler that sets a new request
// has it shown next. A request with another id is a new dialog. While
// another sheet of the same window is up, the request waits for it to go.
class WarningSheetHost {
public:
    explicit WarningSheetHost(QWidget* window);
    ~WarningSheetHost();

    void setRequest(std::optional<WarningSheetRequest> request);
    const std::optional<WarningSheetRequest>& request() const { return request_; }
    // The sheet shown now, if any (none while the request waits its turn).
    QDialog* sheet() const { return sheet_; }
    WarningSheet* sheetView() const { return view_; }

private:
    void closeSheet();
    void present();
    void stopWaiting();
    QDialog* sheetUpElsewhere() const;
    QWidget* window_;
    std::optional<WarningSheetRequest> request_;
    QDialog* sheet_ = nullptr;
    WarningSheet* view_ = nullptr;
    // While another sheet of the window is up, this one waits for it to go.
    QPointer<QObject> waiting_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace moorwick
