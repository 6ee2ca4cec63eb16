#include "ui/kit/PlainTextPolicy.hpp"

#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QToolTip>

namespace moorwick::plain_text_policy {
namespace {

class Filter final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Polish) {
            // The tooltip's own label is left to read the markup given below.
            if (auto* label = qobject_cast<QLabel*>(watched);
                label && label->textFormat() == Qt::AutoText && label->windowType() != Qt::ToolTip)
                label->setTextFormat(Qt::PlainText);
            return false;
        }
        if (event->type() != QEvent::ToolTip || delivering_) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget) return false;
        // The widget, its list's delegate or its menu chooses the tip (and Qt
        // passes the question on to the parents) as always; what it chose is
        // then shown again as written.
        delivering_ = true;
        QApplication::sendEvent(widget, event);
        delivering_ = false;
        const QString chosen = QToolTip::isVisible() ? QToolTip::text() : QString();
        if (!chosen.isEmpty() && chosen != shownMarkup_) {
            shownMarkup_ = toolTipMarkup(chosen);
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), shownMarkup_, widget);
        }
        event->accept();
        return true;
    }

private:
    bool delivering_ = false;
    QString shownMarkup_;
};

}  // namespace

void install(QApplication& application) {
    static Filter* filter = nullptr;
    if (filter) return;
    filter = new Filter(&application);
    application.installEventFilter(filter);
}

// Every character escaped and every blank, tab and line break kept as it is.
QString toolTipMarkup(const QString& text) {
    return QStringLiteral("<p style=\"white-space:pre\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

}  // namespace moorwick::plain_text_policy
