#include "ui/kit/PlainTextPolicy.hpp"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QTextDocument>
#include <QToolTip>

namespace moorwick::plain_text_policy {
namespace {

// The tooltip Qt would show for the widget at the point: an item's for the
// viewport of a list, an action's for a menu, else the widget's own. A menu
// shows only a tooltip given to the action, not its title.
QString toolTipAt(QWidget* widget, const QPoint& point, bool& handled) {
    handled = true;
    if (auto* view = qobject_cast<QAbstractItemView*>(widget ? widget->parentWidget() : nullptr);
        view && view->viewport() == widget) {
        const QModelIndex index = view->indexAt(point);
        return index.isValid() ? index.data(Qt::ToolTipRole).toString() : QString();
    }
    if (auto* menu = qobject_cast<QMenu*>(widget)) {
        if (!menu->toolTipsVisible()) {
            handled = false;
            return {};
        }
        const QAction* action = menu->actionAt(point);
        if (!action) {
            handled = false;
            return {};
        }
        QString title = action->text();
        title.remove(QLatin1Char('&'));
        return action->toolTip() == title ? QString() : action->toolTip();
    }
    handled = false;
    return widget ? widget->toolTip() : QString();
}

class Filter final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Polish) {
            // The tooltip's own label is left to read the markup the filter
            // below gives it.
            if (auto* label = qobject_cast<QLabel*>(watched);
                label && label->textFormat() == Qt::AutoText && label->windowType() != Qt::ToolTip)
                label->setTextFormat(Qt::PlainText);
            return false;
        }
        if (event->type() != QEvent::ToolTip) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget) return false;
        const auto* help = static_cast<QHelpEvent*>(event);
        bool ownedByView = false;
        const QString text = toolTipAt(widget, help->pos(), ownedByView);
        if (text.isEmpty()) {
            // A list or menu without one for the point shows none; any other
            // widget lets Qt pass the question on to its parent.
            if (!ownedByView) return false;
            QToolTip::hideText();
            return true;
        }
        QToolTip::showText(help->globalPos(), toolTipMarkup(text), widget);
        return true;
    }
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
