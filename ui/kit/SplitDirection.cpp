/*
 * Puts a sheet's or window's splitter back to its starting sizes through an event filter that
 * lives as long as the splitter, its parent.
 */
#include "ui/kit/SplitDirection.hpp"

#include <QEvent>
#include <QSplitter>

namespace moorwick::split_direction {
namespace {

class DirectionWatch : public QObject {
public:
    DirectionWatch(QSplitter* split, std::function<QList<int>()> initial)
        : QObject(split), split_(split), initial_(std::move(initial)) {
        split->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // `initial_` is called anew at each change, so whatever it captures must outlive the
        // splitter.
        if (watched == split_ && event->type() == QEvent::LayoutDirectionChange) split_->setSizes(initial_());
        return false;
    }

private:
    QSplitter* split_;
    std::function<QList<int>()> initial_;
};

}  // namespace

void resetOnDirectionChange(QSplitter* split, std::function<QList<int>()> initial) {
    new DirectionWatch(split, std::move(initial));
}

}  // namespace moorwick::split_direction
