/*
 * Turns the workspace's mount and unmount notifications into callbacks on the main queue. Each
 * notification only queues a task, and that task checks that the observer still exists and that
 * its generation is unchanged before it calls back.
 */
#include "apps/lists/AppLibraryVolumeObserver.hpp"

#include "platform/notifications/NotificationCenter.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/workspace/VolumeMountEvents.hpp"

namespace moorwick {

AppLibraryVolumeObserver::AppLibraryVolumeObserver(NotificationCenter& center, MainQueue mainQueue)
    : center_(center), mainQueue_(std::move(mainQueue)), life_(std::make_shared<Life>(Life{uuid_text::random()})) {}

AppLibraryVolumeObserver::~AppLibraryVolumeObserver() {
    for (uint64_t token : observers_) center_.removeObserver(token);
    // Tasks already queued hold only a weak reference, which expires here.
}

void AppLibraryVolumeObserver::start(std::function<void(bool mounted)> onChange) {
    stop();
    // Read after stop() has replaced the generation, so this observation's tasks match while those
    // of an earlier one do not.
    const std::string generation = life_->generation;
    const std::pair<const char*, bool> names[] = {{workspace::notification::didMount, true},
                                                  {workspace::notification::didUnmount, false}};
    for (const auto& [name, mounted] : names) {
        std::weak_ptr<Life> weak = life_;
        observers_.push_back(center_.addObserver(
            name, [weak, generation, onChange, mounted = mounted, queue = mainQueue_](const std::string&) {
                queue([weak, generation, onChange, mounted] {
                    // The task may run after a stop, a restart or the observer's destruction, so
                    // it holds no strong reference and checks both conditions only now.
                    auto life = weak.lock();
                    if (!life || life->generation != generation) return;
                    onChange(mounted);
                });
            }));
    }
}

void AppLibraryVolumeObserver::stop() {
    life_->generation = uuid_text::random();
    for (uint64_t token : observers_) center_.removeObserver(token);
    observers_.clear();
}

}  // namespace moorwick
