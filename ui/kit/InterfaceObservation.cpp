/*
 * Folds bursts of calls into one queued run of `step` by means of a shared flag.
 * coalescedOnInterface returns the callable; CoalescedEventFollower calls it from an event filter
 * for each event that `matches` accepts.
 */
#include "ui/kit/InterfaceObservation.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include <atomic>
#include <memory>

namespace moorwick {

namespace {

// Is a child of the watched object, which deletes it; this is why coalescedAfterEvents can create
// it without keeping a pointer.
class CoalescedEventFollower : public QObject {
public:
    CoalescedEventFollower(QObject* watched, std::function<bool(const QEvent*)> matches, std::function<void()> step)
        : QObject(watched), watched_(watched), matches_(std::move(matches)),
          step_(coalescedOnInterface(watched, std::move(step))) {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (object == watched_ && matches_(event)) step_();
        return false;
    }

private:
    QObject* watched_;
    std::function<bool(const QEvent*)> matches_;
    std::function<void()> step_;
};

}  // namespace

std::function<void()> coalescedOnInterface(QObject* receiver, std::function<void()> step) {
    // Shared by all copies of the returned function, so they count as one source.
    auto pending = std::make_shared<std::atomic<bool>>(false);
    QPointer<QObject> guard(receiver);
    return [guard, pending, step = std::move(step)] {
        if (pending->exchange(true)) return;
        // Only the application object is safe to name on a service's thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, pending, step] {
                // Cleared before the step runs, so an announcement made during it queues another
                // run instead of being lost.
                pending->store(false);
                if (guard) step();
            },
            Qt::QueuedConnection);
    };
}

void coalescedAfterEvents(QObject* watched, std::function<bool(const QEvent*)> matches, std::function<void()> step) {
    new CoalescedEventFollower(watched, std::move(matches), std::move(step));
}

}  // namespace moorwick
