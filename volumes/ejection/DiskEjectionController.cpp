/*
 * Runs a disk ejection and the refreshes around it, and folds their results into one published
 * state that observers read. An ejection claims the application's busy state, works on a copy of
 * the service and comes back through ejectionEnded, which releases the claim and asks for a
 * refresh. A refresh makes a reading with observe and hands it to refreshPassEnded, which starts
 * another pass while one is wanted. revision_ links the two: it rises as an ejection starts, and a
 * reading noted under an older value is dropped. Late results reach the controller only through
 * alive_.
 */
#include "volumes/ejection/DiskEjectionController.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/l10n/FailureText.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/IgnoreFailure.hpp"

#include <atomic>
#include <mutex>

namespace moorwick {
namespace {

std::mutex& defaultEnvironmentLock() {
    static std::mutex lock;
    return lock;
}

DiskEjectionController::Environment& defaultEnvironment() {
    static DiskEjectionController::Environment environment;
    return environment;
}

std::string describeEjectionFailure(const std::exception& failure) { return failureText(failure); }

}  // namespace

// Stops the monitor and its thread when the last holder lets go.
class DiskEjectionController::DiskObservation {
public:
    DiskObservation(std::shared_ptr<PhysicalDiskMonitor> monitor, std::function<void()> changed)
        : monitor_(std::move(monitor)), stream_(monitor_->changes()) {
        // The thread uses stream_ and stopped_ through `this`, so it starts once the members are
        // initialized and must be joined before they go. `changed` runs on this thread, not on the
        // interface thread.
        thread_ = std::thread([this, changed = std::move(changed)] {
            while (!stopped_.load()) {
                if (stream_->next(0.5) && !stopped_.load()) changed();
            }
        });
    }
    ~DiskObservation() {
        stopped_.store(true);
        monitor_->stop();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::shared_ptr<PhysicalDiskMonitor> monitor_;
    std::unique_ptr<PhysicalDiskMonitor::Stream> stream_;
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

DiskEjectionController& DiskEjectionController::shared() {
    static DiskEjectionController* controller = new DiskEjectionController();
    return *controller;
}

// Controllers copy this value when they are built, so installing another one later does not reach
// those that already exist, the shared one included.
void DiskEjectionController::setDefaultEnvironment(Environment environment) {
    std::lock_guard guard(defaultEnvironmentLock());
    defaultEnvironment() = std::move(environment);
}

DiskEjectionController::DiskEjectionController() : DiskEjectionController(std::nullopt) {}

// alive_ holds this controller's address without owning it; work that comes back later tests both
// the weak reference and the pointer. An environment passed in replaces the default entirely.
DiskEjectionController::DiskEjectionController(std::optional<DiskEjectionService> service,
                                               std::optional<Environment> environment)
    : service_(service ? std::move(*service) : DiskEjectionService()),
      alive_(std::make_shared<DiskEjectionController*>(this)) {
    if (environment) {
        environment_ = std::move(*environment);
    } else {
        std::lock_guard guard(defaultEnvironmentLock());
        environment_ = defaultEnvironment();
    }
    if (!environment_.makeMonitor) environment_.makeMonitor = [] { return PhysicalDiskMonitor::make(); };
}

// The pointer is cleared first, so results already posted find no controller to call. Only then is
// the refresh thread joined; it works on copies and can finish while this object is being taken
// down.
DiskEjectionController::~DiskEjectionController() {
    *alive_ = nullptr;
    if (refreshThread_.joinable()) refreshThread_.join();
    ejectionTask_.reset();
}

void DiskEjectionController::later(std::function<void()> work) const {
    std::weak_ptr<DiskEjectionController*> alive = alive_;
    auto guarded = [alive, work = std::move(work)] {
        auto controller = alive.lock();
        if (controller && *controller) work();
    };
    if (environment_.post) environment_.post(std::move(guarded));
    else guarded();
}

void DiskEjectionController::publish(State state) {
    state_ = std::move(state);
    notify();
}

void DiskEjectionController::notify() {
    // A copy: an observer may remove itself while it runs.
    const auto observers = observers_;
    // An observer removed during this round is still in the copy and may run once more, so what it
    // captured must outlive the round. Tokens rise, so observers run in the order they were added.
    for (const auto& [token, observer] : observers) observer();
}

uint64_t DiskEjectionController::addObserver(Observer observer) {
    const uint64_t token = nextToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void DiskEjectionController::removeObserver(uint64_t token) { observers_.erase(token); }

PhysicalDiskState DiskEjectionController::state(const DiskEjectionPauseStore::Pause& pause) const {
    auto found = state_.connectionStates.find(pause.connectionID);
    return found == state_.connectionStates.end() ? PhysicalDiskState::unknown : found->second;
}

void DiskEjectionController::clearErrorMessage() {
    if (!state_.errorMessage) return;
    state_.errorMessage.reset();
    notify();
}

// Keeps one entry per connection id: a pause asked for again replaces its old entry in place. The
// caller has to notify.
void DiskEjectionController::recordPublishedPause(const DiskEjectionPauseStore::Pause& pause) {
    for (auto& existing : state_.pauses)
        if (existing.connectionID == pause.connectionID) {
            existing = pause;
            return;
        }
    state_.pauses.push_back(pause);
}

// MARK: ejection

void DiskEjectionController::eject(const std::optional<std::string>& at, const std::optional<std::string>& retrying) {
    if (state_.isWorking) return;
    if (!environment_.busy.begin || !environment_.busy.run) return;
    const auto id = environment_.busy.begin();
    if (!id) return;
    // Outdates a refresh pass in flight: one that noted 3 finds 4 in refreshPassEnded, and its
    // reading is thrown away.
    ++revision_;
    state_.needsRefresh = true;
    state_.isWorking = true;
    state_.isRequestingEjection = true;
    state_.activeEjectionPaths = ejectionTargetPaths(at, retrying);
    ++state_.yieldRevision;
    notify();

    // The body below must not use `this`, since the controller may be gone before the request
    // returns; it takes copies and a weak reference.
    std::weak_ptr<DiskEjectionController*> alive = alive_;
    auto post = environment_.post;
    auto finish = environment_.busy.finish;
    ejectionTask_ = environment_.busy.run(
        *id, [alive, post, finish, service = service_, at, retrying, id = *id]() {
            std::optional<DiskEjectionService::RequestOutcome> outcome;
            std::optional<Error> failure;
            std::optional<DiskEjectionPauseStore::Snapshot> stored;
            bool cancelled = false;
            try {
                outcome = service.request(at, retrying);
            } catch (const CancellationError&) {
                cancelled = true;
            } catch (const std::exception& e) {
                // The copy keeps only the Error part of the exception, so the busy test and the
                // later message must manage with what that base carries.
                if (auto* error = dynamic_cast<const Error*>(&e)) failure = *error;
                else failure = Error(error_domain::cocoa, cocoa_code::fileReadUnknown, e.what());
                // A pause written before the failure shows.
                const bool busy = DiskEjectionError::matches(*failure) &&
                                  failure->code() == DiskEjectionError::busy().code();
                // The pauses stay as last shown when the file cannot be read.
                if (!busy) ignoreFailure<Error>([&] { stored = service.pauses.snapshot(); });
            }
            // Just one of outcome, failure and cancelled is set by now. `stored` can accompany a
            // failure only; a busy refusal leaves it empty, and ejectionEnded then keeps the
            // pauses already shown.
            auto ended = [alive, finish, id, outcome, failure, cancelled, stored] {
                auto controller = alive.lock();
                if (controller && *controller) (*controller)->ejectionEnded(id, outcome, failure, cancelled, stored);
                // The operation ends even when its controller is gone.
                else if (finish) finish(id, outcome && outcome->kind == DiskEjectionService::RequestOutcome::Kind::imageUnmounted);
            };
            if (post) post(std::move(ended));
            else ended();
        });
}

void DiskEjectionController::ejectionEnded(const std::string& id,
                                           const std::optional<DiskEjectionService::RequestOutcome>& outcome,
                                           const std::optional<Error>& failure, bool cancelled,
                                           const std::optional<DiskEjectionPauseStore::Snapshot>& stored) {
    if (outcome && outcome->pause) recordPublishedPause(*outcome->pause);
    if (failure && !cancelled) {
        if (stored) {
            state_.pauses = stored->pauses;
            state_.imagePauses = stored->images;
        }
        state_.errorMessage = localizedDescription(*failure);
        LogDetails details{{"error_code", "DISK-EJECT-FAILED"}};
        for (auto& detail : AppLogger::errorDetails(*failure, "error")) details.push_back(detail);
        AppLogger::shared().logContext("外盘弹出请求未完成", details, LogLevel::error);
    }
    state_.activeEjectionPaths.clear();
    state_.isRequestingEjection = false;
    state_.isWorking = false;
    notify();
    // The thread has handed over its result and is ending.
    ejectionTask_.reset();
    // The old handle is dropped before this call: once finish frees the busy state, a new ejection
    // may begin and put its own handle in ejectionTask_.
    if (environment_.busy.finish)
        environment_.busy.finish(id, outcome && outcome->kind == DiskEjectionService::RequestOutcome::Kind::imageUnmounted);
    refresh();
}

// MARK: refresh

void DiskEjectionController::refresh(std::function<void()> done) {
    // Waiters are kept until the whole chain of passes ends. Three calls during one pass set the
    // same flag and cost one more pass, not three.
    if (done) refreshWaiters_.push_back(std::move(done));
    if (refreshing_) {
        refreshAgain_ = true;
        return;
    }
    refreshing_ = true;
    startRefreshPass();
}

void DiskEjectionController::startRefreshPass() {
    refreshAgain_ = false;
    const uint64_t noted = revision_;
    // Turns a std::exception into text, since an exception leaving a thread's function would end
    // the program. It captures nothing, so it can run on either thread.
    auto read = [](const DiskEjectionService& service, std::optional<Observation>& observation,
                   std::optional<std::string>& failure) {
        try {
            observation = observe(service);
        } catch (const std::exception& e) {
            failure = describeEjectionFailure(e);
        }
    };
    if (!environment_.post) {
        // No interface thread to hand back to: the pass runs here.
        std::optional<Observation> observation;
        std::optional<std::string> failure;
        read(service_, observation, failure);
        refreshPassEnded(noted, observation, failure);
        return;
    }
    // Assigning over a joinable std::thread terminates the program, so the previous one is joined
    // first.
    if (refreshThread_.joinable()) refreshThread_.join();
    std::weak_ptr<DiskEjectionController*> alive = alive_;
    refreshThread_ = std::thread([alive, post = environment_.post, service = service_, noted, read] {
        std::optional<Observation> observation;
        std::optional<std::string> failure;
        read(service, observation, failure);
        post([alive, noted, observation, failure] {
            auto controller = alive.lock();
            if (controller && *controller) (*controller)->refreshPassEnded(noted, observation, failure);
        });
    });
}

void DiskEjectionController::refreshPassEnded(uint64_t noted, const std::optional<Observation>& observation,
                                              const std::optional<std::string>& failure) {
    // The thread has posted its result and has little left to do, so the join is short. The id
    // test keeps it from joining itself should `post` run the work in place.
    if (refreshThread_.joinable() && refreshThread_.get_id() != std::this_thread::get_id()) refreshThread_.join();
    if (revision_ != noted) {
        // An ejection started meanwhile: what this pass read may predate it.
        refreshAgain_ = true;
    } else if (observation) {
        state_.pauses = observation->pauses;
        state_.imagePauses = observation->imagePauses;
        state_.connectionStates = observation->states;
        state_.availableDisks = observation->disks;
        state_.needsRefresh = observation->needsRetry;
        // Logged only when the text differs from the previous applied reading's, so a query that
        // keeps failing alike gives one line. A reading without an error clears lastRefreshError_,
        // and the same failure is then logged anew.
        if (observation->error && observation->error != lastRefreshError_)
            AppLogger::shared().log("外盘状态查询失败，保留暂停并等待设备重新连接：" + log_text::outside(*observation->error), LogLevel::warn);
        lastRefreshError_ = observation->error;
        notify();
    } else {
        // Nothing usable was read: the pauses already shown stay, but the connection states are
        // dropped, and state() then answers unknown for each drive.
        state_.connectionStates.clear();
        state_.needsRefresh = true;
        state_.errorMessage = failure;
        notify();
    }
    if (refreshAgain_) {
        startRefreshPass();
        return;
    }
    refreshing_ = false;
    // The list is moved out and refreshing_ is already false, so a `done` may itself call refresh
    // and start a new chain without disturbing this loop.
    auto waiters = std::move(refreshWaiters_);
    refreshWaiters_.clear();
    for (auto& done : waiters) done();
}

std::shared_ptr<DiskEjectionController::DiskObservation> DiskEjectionController::observeDisks() {
    std::weak_ptr<DiskEjectionController*> alive = alive_;
    auto post = environment_.post;
    auto observation = std::make_shared<DiskObservation>(environment_.makeMonitor(), [alive, post] {
        auto again = [alive] {
            auto controller = alive.lock();
            if (controller && *controller) (*controller)->refresh();
        };
        if (post) post(std::move(again));
    });
    refresh();
    return observation;
}

// MARK: observation

namespace {

// The limited rule: without the inventory a drive cannot be matched, so
// "online" is not known.
PhysicalDiskState limited(const DiskEjectionService& service, const DiskEjectionPauseStore::Pause& pause) {
    const PhysicalDiskState state = service.physicalState(pause.connectionID);
    return state == PhysicalDiskState::online ? PhysicalDiskState::unknown : state;
}

PhysicalDiskState full(const DiskEjectionService& service, const DiskEjectionPauseStore::Pause& pause,
                       const ExternalDiskInventory& inventory, const std::optional<std::set<std::string>>& mounted) {
    const PhysicalDiskState state = service.physicalState(pause.connectionID);
    if (state == PhysicalDiskState::unmounted || state == PhysicalDiskState::offline) return state;
    const ExternalDiskInventory::Disk* disk = nullptr;
    for (const auto& d : inventory.disks)
        if (!disk && d.connectionID == pause.connectionID) disk = &d;
    // A missing mount proves something only with complete data, so a disk not found, an incomplete
    // mapping, no device identifiers or an unread mount list gives unknown, not unmounted.
    if (!disk || !disk->mountMappingComplete || disk->deviceIdentifiers.empty() || !mounted)
        return PhysicalDiskState::unknown;
    // Compares the part after the last "@" with each device node. For "snap@/dev/disk4s1" and the
    // identifier "disk4", the device "/dev/disk4s1" begins with "/dev/disk4s", so the drive is
    // online. "/dev/disk40s1" does not match, because the "s" must follow the node directly.
    for (const auto& name : *mounted) {
        const auto at = name.rfind('@');
        const std::string device = at == std::string::npos ? name : name.substr(at + 1);
        for (const auto& identifier : disk->deviceIdentifiers) {
            const std::string node = "/dev/" + identifier;
            if (device == node || device.rfind(node + "s", 0) == 0) return PhysicalDiskState::online;
        }
    }
    return PhysicalDiskState::unmounted;
}

}  // namespace

DiskEjectionController::Observation DiskEjectionController::observe(const DiskEjectionService& service) {
    const auto lock = service.makeLock();
    // Released when the observation ends, however it ends.
    const bool held = lock->tryAcquire();
    // Read with or without the lock. A throw here leaves observe and reaches refreshPassEnded as a
    // failure, while the errors caught below travel inside the observation.
    const DiskEjectionPauseStore::Snapshot snapshot = service.pauses.snapshot();
    Observation out;
    out.pauses = snapshot.pauses;
    out.imagePauses = snapshot.images;
    auto readMounted = [&]() -> std::optional<std::set<std::string>> {
        try {
            return service.mountedDevices();
        } catch (const std::exception& e) {
            if (!out.error) out.error = describeEjectionFailure(e);
            return std::nullopt;
        }
    };
    auto limitedStates = [&] {
        for (const auto& pause : out.pauses) out.states[pause.connectionID] = limited(service, pause);
    };

    if (!held || snapshot.pauses.empty()) {
        limitedStates();
        // The mounted devices are read here only to learn whether that fails, which sets
        // needsRetry; the set itself is not used.
        if (!snapshot.pauses.empty()) readMounted();
    } else {
        std::optional<ExternalDiskInventory> inventory;
        try {
            inventory = service.inventory();
        } catch (const std::exception& e) {
            out.error = describeEjectionFailure(e);
        }
        if (!inventory) {
            limitedStates();
            readMounted();
        } else {
            // A failed reconcile does not end the observation: out.pauses still holds the
            // snapshot's entries, and the states below are worked out for those.
            try {
                const auto reconciled = service.pauses.reconcile(*inventory);
                out.pauses = reconciled.pauses;
                out.imagePauses = reconciled.images;
            } catch (const std::exception& e) {
                out.error = describeEjectionFailure(e);
            }
            const auto mounted = readMounted();
            for (const auto& pause : out.pauses) out.states[pause.connectionID] = full(service, pause, *inventory, mounted);
            out.disks = inventory->disks;
        }
    }
    // One unknown drive is enough: with one online and one unknown, needsRetry is true. With the
    // lock held, no error and no paused drive, it is false.
    bool unknown = false;
    for (const auto& [connection, state] : out.states) unknown = unknown || state == PhysicalDiskState::unknown;
    out.needsRetry = !held || out.error.has_value() || unknown;
    return out;
}

}  // namespace moorwick
