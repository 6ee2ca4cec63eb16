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

void BackgroundWork::run(std::function<void()> work) {
    std::vector<Worker> finished;
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(*it));
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
        workers_.push_back({std::thread([work = std::move(work), done] {
                                work();
                                done->store(true);
                            }),
                            done});
    }
    for (auto& worker : finished) worker.thread.join();  // already at their end
}

void BackgroundWork::waitForAll() {
    for (;;) {
        std::vector<Worker> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(workers_);
        }
        if (taken.empty()) return;
        for (auto& worker : taken) worker.thread.join();
    }
}

}  // namespace moorwick
