#pragma once
// Observers for services that announce their changes from any thread: the
// view's step runs later on the interface thread, once for any number of
// announcements made before it ran, and never after the view is gone.
#include <QObject>

#include <functional>

class QEvent;

namespace moorwick {

std::function<void()> coalescedOnInterface(QObject* receiver, std::function<void()> step);

// The same for events of one object: `step` runs once after any number of
// the events `matches` accepts that arrived before it ran, never after
// `watched` is gone.
void coalescedAfterEvents(QObject* watched, std::function<bool(const QEvent*)> matches, std::function<void()> step);

}  // namespace moorwick
