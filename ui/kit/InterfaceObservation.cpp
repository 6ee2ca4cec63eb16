#include "ui/kit/InterfaceObservation.hpp"

#include <QCoreApplication>
#include <QPointer>

#include <atomic>
#include <memory>

namespace moorwick {

std::function<void()> coalescedOnInterface(QObject* receiver, std::function<void()> step) {
    auto pending = std::make_shared<std::atomic<bool>>(false);
    QPointer<QObject> guard(receiver);
    return [guard, pending, step = std::move(step)] {
        if (pending->exchange(true)) return;
        // Only the application object is safe to name on a service's thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, pending, step] {
                pending->store(false);
                if (guard) step();
            },
            Qt::QueuedConnection);
    };
}

}  // namespace moorwick
