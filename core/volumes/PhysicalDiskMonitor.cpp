/*
 * Joins a registry watch to streams that callers wait on, and answers separately whether a
 * recorded attachment is still there. changes starts the watch, whose callback marks the shared
 * State and wakes next; stop detaches both and marks the State finished. The State is shared by
 * the callback, the monitor and the stream, so it outlives whichever goes first. The monitor's
 * mutex guards the watch and the current State, while the State's own mutex guards its flags and
 * counter.
 */
#include "core/volumes/PhysicalDiskMonitor.hpp"

#include <chrono>
#include <thread>

namespace moorwick {

PhysicalDiskState queryPhysicalDiskState(const std::string& connectionID) {
    // Splits at the last colon, so the session part may itself contain colons.
    auto colon = connectionID.find_last_of(':');
    if (colon == std::string::npos || colon + 1 == connectionID.size()) return PhysicalDiskState::unknown;
    std::string number = connectionID.substr(colon + 1);
    // Allowing digits alone keeps stoull from accepting a sign or leading blanks. Twenty digits is
    // the length of the largest 64-bit value, yet 99999999999999999999 still overflows, hence the
    // catch below.
    if (number.find_first_not_of("0123456789") != std::string::npos || number.size() > 20)
        return PhysicalDiskState::unknown;
    uint64_t entry;
    try {
        entry = std::stoull(number);
    } catch (const std::out_of_range&) {
        return PhysicalDiskState::unknown;
    }
    auto boot = disk_registry::bootSessionUUID();
    if (!boot) return PhysicalDiskState::unknown;
    // An entry recorded in another boot session is offline without a lookup, so its number is not
    // matched against the present registry.
    if (connectionID.substr(0, colon) != *boot) return PhysicalDiskState::offline;
    auto present = disk_registry::mediaEntryPresent(entry);
    if (!present) return PhysicalDiskState::unknown;
    return *present ? PhysicalDiskState::online : PhysicalDiskState::offline;
}

PhysicalDiskMonitor::Stream::Stream(std::weak_ptr<PhysicalDiskMonitor> monitor, std::shared_ptr<State> state, bool live)
    : monitor_(std::move(monitor)), state_(std::move(state)), live_(live) {}

PhysicalDiskMonitor::Stream::~Stream() {
    // The weak pointer means a stream does not keep its monitor alive; if the monitor is already
    // gone, its destructor has done the stopping.
    if (auto monitor = monitor_.lock()) monitor->stop();
}

bool PhysicalDiskMonitor::Stream::next(double timeout) {
    std::unique_lock lock(state_->mutex);
    // A signal that came before the call returns at once. Three signals between two calls give one
    // true, while received grows by 3. A signal still pending when the stream finishes is
    // delivered before false is returned.
    state_->signalled.wait_for(lock, std::chrono::duration<double>(timeout),
                               [&] { return state_->pending || state_->finished; });
    if (!state_->pending) return false;
    state_->pending = false;
    return true;
}

uint64_t PhysicalDiskMonitor::Stream::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

std::shared_ptr<PhysicalDiskMonitor> PhysicalDiskMonitor::make() {
    // The constructor is private, so make_shared cannot reach it. A shared_ptr must own the object
    // for weak_from_this to work in changes.
    return std::shared_ptr<PhysicalDiskMonitor>(new PhysicalDiskMonitor());
}

PhysicalDiskMonitor::~PhysicalDiskMonitor() { stop(); }

std::unique_ptr<PhysicalDiskMonitor::Stream> PhysicalDiskMonitor::changes() {
    auto state = std::make_shared<Stream::State>();
    std::lock_guard lock(mutex_);
    if (watch_) return std::unique_ptr<Stream>(new Stream(weak_from_this(), state, false));
    // The callback captures the State and not the monitor, so it neither takes the monitor's mutex
    // nor depends on the monitor's lifetime.
    watch_ = disk_registry::watchChanges([state] {
        std::lock_guard signal(state->mutex);
        // The watch is torn down on another thread, so a callback may still arrive after stop has
        // returned; it is dropped here.
        if (state->finished) return;
        state->pending = true;
        state->received += 1;
        state->signalled.notify_all();
    });
    // A watch that could not start leaves watch_ empty, so a later call tries again.
    if (!watch_) return std::unique_ptr<Stream>(new Stream(weak_from_this(), state, false));
    current_ = state;
    return std::unique_ptr<Stream>(new Stream(weak_from_this(), state, true));
}

void PhysicalDiskMonitor::stop() {
    // Both members are moved out under the lock, so a repeated or concurrent stop finds nothing
    // left to do, and a later changes can start afresh.
    std::unique_ptr<disk_registry::ChangeWatch> watch;
    std::shared_ptr<Stream::State> state;
    {
        std::lock_guard lock(mutex_);
        watch = std::move(watch_);
        state = std::move(current_);
    }
    // The watch's thread may be the caller (a callback that stops): tearing
    // it down there would join itself, so it is released on another thread.
    if (watch) std::thread([w = std::move(watch)]() mutable { w.reset(); }).detach();
    if (state) {
        std::lock_guard signal(state->mutex);
        state->finished = true;
        state->signalled.notify_all();
    }
}

}  // namespace moorwick
