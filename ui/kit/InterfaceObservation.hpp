#pragma once
// Observers for services that announce their changes from any thread: the
// view's step runs later on the interface thread, once for any number of
// announcements made before it ran, and never after the view is gone.
#include <QObject>

#include <functional>

namespace moorwick {

std::function<void()> coalescedOnInterface(QObject* receiver, std::function<void()> step);

}  // namespace moorwick
