#include "ui/kit/AppModalPanel.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/InterfaceObservation.hpp"
#include "ui/kit/SheetFrame.hpp"
#include "ui/kit/TranslucentWindow.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace moorwick {
namespace {

bool presenting = false;
AppModalPanel::KeyableModalPanel* shownPanel = nullptr;

int modalPanelFittingHeight(QWidget* view, int width) {
    return view->hasHeightForWidth() ? view->heightForWidth(width) : view->sizeHint().height();
}

}  // namespace

AppModalPanel::KeyableModalPanel::KeyableModalPanel(ModalResponse closeResponse, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), closeResponse_(closeResponse) {
    translucent_window::allow(this);
    sheet_frame::markFramed(this);
    setModal(true);
}

void AppModalPanel::KeyableModalPanel::stopModal(ModalResponse response) {
    if (ended_) return;
    ended_ = true;
    done(static_cast<int>(response));
}

void AppModalPanel::KeyableModalPanel::reject() {
    // Escape reaches here only when the content did not take it.
    if (onEscape) onEscape();
}

void AppModalPanel::KeyableModalPanel::closeEvent(QCloseEvent* event) {
    stopModal(closeResponse_);
    event->accept();
}

void AppModalPanel::KeyableModalPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    sheet_frame::paint(p, *this);
}

void AppModalPanel::placeOverWindow(QWidget& panel) {
    // Over the program's window where it has one, as a sheet of it would be,
    // else in the middle of the screen; always whole on the screen.
    QWidget* over = sheet_frame::windowBehind(panel);
    QScreen* screen = over ? over->screen() : QApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    const QPoint centre = over ? over->frameGeometry().center() : area.center();
    QRect placed(centre - QPoint(panel.width() / 2, panel.height() / 2), panel.size());
    if (!area.isEmpty()) {
        placed.moveRight(std::min(placed.right(), area.right()));
        placed.moveBottom(std::min(placed.bottom(), area.bottom()));
        placed.moveLeft(std::max(placed.left(), area.left()));
        placed.moveTop(std::max(placed.top(), area.top()));
    }
    panel.move(placed.topLeft());
}

AppModalPanel::Environment AppModalPanel::Environment::standard() {
    Environment e;
    e.schedule = [](std::function<void()> work) { QTimer::singleShot(0, qApp, std::move(work)); };
    e.runModal = [](KeyableModalPanel& panel) -> ModalResponse {
        placeOverWindow(panel);
        panel.show();
        panel.raise();
        panel.activateWindow();
        return panel.exec();
    };
    e.hasActiveModal = [] { return QApplication::activeModalWidget() != nullptr; };
    return e;
}

bool AppModalPanel::isPresenting() { return presenting; }

bool AppModalPanel::canPresent() { return !presenting && QApplication::activeModalWidget() == nullptr; }

AppModalPanel::KeyableModalPanel* AppModalPanel::currentPanel() { return shownPanel; }

void AppModalPanel::present(const QString& title, int width, int minHeight, ModalResponse closeResponse,
                            ContentBuilder content, Completion completion, Environment environment) {
    if (presenting || environment.hasActiveModal()) {
        if (completion) completion(modal_response::abort);
        return;
    }
    presenting = true;
    auto setUp = [=, content = std::move(content), completion = std::move(completion)]() mutable {
        if (environment.hasActiveModal()) {
            presenting = false;
            if (completion) completion(modal_response::abort);
            return;
        }
        const bool rightToLeft = LanguageManager::shared().layoutDirection() == LayoutDirection::rightToLeft;
        auto panel = std::make_unique<KeyableModalPanel>(closeResponse);
        KeyableModalPanel* raw = panel.get();
        raw->onEscape = [raw, closeResponse] { raw->stopModal(closeResponse); };
        raw->setWindowTitle(title);
        raw->setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
        auto* layout = new QVBoxLayout(raw);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetNoConstraint);
        QWidget* view = content([raw](ModalResponse response) { raw->stopModal(response); });
        layout->addWidget(view);
        view->setFixedWidth(width);
        layout->activate();
        // The content may outlive its panel (the screens take it out to draw it alone).
        auto fit = [panel = QPointer<KeyableModalPanel>(raw), view, width, minHeight] {
            if (panel) panel->setFixedSize(width, std::max(minHeight, modalPanelFittingHeight(view, width)));
        };
        fit();
        // A view may fill in what it reads in the background once it is up
        // (a status, a result): the panel takes the height it needs then,
        // rather than squeezing its last rows into the height it had at
        // first. The layout answers for its new contents once it has
        // handled the request.
        coalescedAfterEvents(view, [](const QEvent* event) { return event->type() == QEvent::LayoutRequest; }, fit);
        shownPanel = raw;
        ModalResponse result = environment.runModal(*raw);
        shownPanel = nullptr;
        raw->hide();
        panel.reset();
        presenting = false;
        if (completion) completion(result);
    };
    environment.schedule(std::move(setUp));
}

}  // namespace moorwick
