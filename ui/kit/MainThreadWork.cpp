#include "ui/kit/MainThreadWork.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <thread>

namespace moorwick {

void runOnMainThread(std::function<void()> step) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), [step = std::move(step)] { step(); }, Qt::QueuedConnection);
}

void runInBackground(std::function<void()> work, std::function<void()> thenOnMain) {
    std::thread([work = std::move(work), thenOnMain = std::move(thenOnMain)]() mutable {
        work();
        runOnMainThread(std::move(thenOnMain));
    }).detach();
}

}  // namespace moorwick
