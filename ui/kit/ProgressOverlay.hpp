#pragma once
// The card the main window lays over its content while it moves a batch of
// applications: the step, the count within the batch, the application being
// copied, the phase, a byte progress bar with the sizes, the file being
// copied, and (when the work offers them) buttons to cancel it and to hide
// the card. The card renders the values it is given and decides nothing.
#include "ui/kit/ProgressOverlayValues.hpp"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>

#include <cstdint>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;

namespace moorwick {

class ProgressOverlay : public QWidget {
public:
    static constexpr int barWidth = 300;
    explicit ProgressOverlay(ProgressOverlayValues values, QWidget* parent = nullptr);
    ~ProgressOverlay() override;
    void setValues(ProgressOverlayValues values);
    const ProgressOverlayValues& values() const { return values_; }
    // The buttons, each shown while its action is set.
    void setActions(std::function<void()> onCancel, std::function<void()> onHide);
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* hideButton() const { return hide_; }
    // Draws the keyboard in while the card is up, so keys never reach the
    // dimmed controls behind it: an ended card's button takes the focus (Return,
    // Enter and Escape press it), a running card holds it itself until Tab moves
    // it to one of its buttons. Focus already inside the card stays put.
    void takeFocus();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void refresh();
    void restyleBar();
    void followWithShadow();
    ProgressOverlayValues values_;
    QLabel* title_;
    QLabel* counter_;
    QLabel* appName_;
    QProgressBar* bar_;
    QLabel* sizes_;
    QLabel* file_;
    QLabel* phase_;
    QPushButton* cancel_;
    QPushButton* hide_;
    std::function<void()> onCancel_;
    std::function<void()> onHide_;
    QPointer<QWidget> shadow_;
    QImage background_;
    QSize backgroundSize_;
    QColor backgroundFill_;
    QColor backgroundEdge_;
};

}  // namespace moorwick
