#include "ui/kit/ThemedStyleSheet.hpp"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>

#include <set>

namespace moorwick::themed_style {
namespace {

// The appearance the program draws in. Not the widget's own palette (its
// style sheet colours that, and may have fixed all of it), nor its parent's,
// which need not have heard of the switch yet.
Appearance around(const QWidget*) { return appearanceOf(QApplication::palette()); }

class Restyler;
// Every restyler alive; touched on the interface thread only.
std::set<Restyler*>& restylers() {
    static std::set<Restyler*> all;
    return all;
}

class Restyler : public QObject {
public:
    Restyler(QWidget* widget, std::function<QString(Appearance)> sheet)
        : QObject(widget), widget_(widget), sheet_(std::move(sheet)) {
        setObjectName(QStringLiteral("themedStyleSheet"));
        widget->installEventFilter(this);
        restylers().insert(this);
        restyle(true);
    }
    ~Restyler() override { restylers().erase(this); }

    // A widget whose style sheet set every colour of its palette hears of no
    // palette change of its parent: the switch itself tells it.
    void later() {
        if (pending_) return;
        pending_ = true;
        QMetaObject::invokeMethod(this, [this] {
            pending_ = false;
            restyle(false);
        }, Qt::QueuedConnection);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget_ && (event->type() == QEvent::PaletteChange ||
                                   event->type() == QEvent::ApplicationPaletteChange ||
                                   event->type() == QEvent::ParentChange))
            // The program's palette reaches the widgets in no set order: the
            // parent may not have its new one yet. Look once all have.
            later();
        return false;
    }

private:
    void restyle(bool always) {
        const Appearance now = around(widget_);
        if (!always && now == applied_) return;
        applied_ = now;
        widget_->setStyleSheet(sheet_(now));
    }

    QWidget* widget_;
    std::function<QString(Appearance)> sheet_;
    Appearance applied_ = Appearance::light;
    bool pending_ = false;
};

}  // namespace

void appearanceSwitched() {
    for (Restyler* restyler : restylers()) restyler->later();
}

void apply(QWidget* widget, std::function<QString(Appearance)> sheet) {
    const QObjectList children = widget->children();
    for (QObject* child : children)
        if (auto* earlier = dynamic_cast<Restyler*>(child)) delete earlier;
    new Restyler(widget, std::move(sheet));
}

}  // namespace moorwick::themed_style
