/*
 * Keeps the state of one attempt to free a folder and runs its two remedies. terminateSelected()
 * and quitParentAndRetry() share one shape: set busy_, copy what the work needs, and hand
 * services_.run a first closure that acts and looks again and a second that takes the outcome back
 * into the model. An empty look finishes with true; a failed or non-empty one leaves the model
 * open for another try. State changes are announced through changed(), the final answer through
 * finish().
 */
#include "ui/writer-resolution/WriterResolutionModel.hpp"

#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "data/safety/DataOperationSafety.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

namespace moorwick {
namespace {

std::string joinedPIDs(const std::vector<int32_t>& pids) {
    std::string out;
    for (size_t i = 0; i < pids.size(); ++i) out += (i ? "," : "") + std::to_string(pids[i]);
    return out;
}

std::string inspectionFailedText(const std::string& path) { return localized("无法检查目录是否被占用，已停止操作：") + path; }

}  // namespace

WriterResolutionModel::Services WriterResolutionModel::Services::live(const std::string& homeDirectory) {
    Services s;
    auto runner = DataOperationSafety::systemRunner();
    s.detect = [homeDirectory, runner](const std::string& path) {
        return DataOperationSafety(homeDirectory, runner).detectWriterProcessesForOperation(path);
    };
    s.terminate = [runner](const std::vector<WriterProcess>& processes) {
        return DataOperationSafety::terminate(processes, 1200, *runner);
    };
    s.quitParent = [runner](int32_t pid, const std::optional<std::string>& startTime) {
        return DataOperationSafety::quitParent(pid, startTime, *runner);
    };
    s.wait = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    s.run = runInBackground;
    return s;
}

// The constructor is private so that a shared_ptr owns the model: weak_from_this() in the two
// actions would otherwise be empty and their results dropped.
std::shared_ptr<WriterResolutionModel> WriterResolutionModel::make(std::string targetPath,
                                                                   std::vector<WriterProcess> processes,
                                                                   std::function<void(bool)> onFinished,
                                                                   Services services) {
    return std::shared_ptr<WriterResolutionModel>(
        new WriterResolutionModel(std::move(targetPath), std::move(processes), std::move(onFinished), std::move(services)));
}

WriterResolutionModel::WriterResolutionModel(std::string targetPath, std::vector<WriterProcess> processes,
                                             std::function<void(bool)> onFinished, Services services)
    : targetPath_(std::move(targetPath)),
      processes_(std::move(processes)),
      onFinished_(std::move(onFinished)),
      services_(std::move(services)) {
    for (const auto& p : processes_) selection_.insert(p.pid);
}

// Pid 1 is the system's first process, the usual parent of orphans, so it is not worth naming. A
// parent whose name is known but whose pid is not is still shown.
bool WriterResolutionModel::showsParent(const WriterProcess& p) {
    return p.parentName.has_value() && (!p.parentPID || *p.parentPID != 1);
}

// One row with a parent line makes all rows tall, and each of the n - 1 dividers adds 1. Three
// plain rows give 3 * 42 + 2 = 128; four rows with a parent give 4 * 58 + 3 = 235, cut to 220.
int WriterResolutionModel::listHeight() const {
    const auto& list = all();
    if (list.empty()) return 0;
    const bool parents = std::any_of(list.begin(), list.end(), showsParent);
    const int n = static_cast<int>(list.size());
    return std::min(listHeightLimit, n * (parents ? rowHeightWithParent : rowHeightPlain) + (n - 1));
}

// Gives distinct names in order of first appearance: parents A, B, A yield A, B.
std::vector<std::string> WriterResolutionModel::quitCandidateParents(const std::vector<WriterProcess>& processes,
                                                                     bool includeNonApplicationParents) {
    std::vector<std::string> names;
    for (const auto& p : processes) {
        if (!p.parentName || (p.parentPID && *p.parentPID == 1)) continue;
        if (!p.parentIsApplication && !includeNonApplicationParents) continue;
        if (p.parentName->empty()) continue;
        if (std::find(names.begin(), names.end(), *p.parentName) == names.end()) names.push_back(*p.parentName);
    }
    return names;
}

// One name may stand for several running parents, so each distinct pid under it is returned. A
// process without a parent name does not match.
std::vector<int32_t> WriterResolutionModel::parentPIDsToQuit(const std::string& name,
                                                             const std::vector<WriterProcess>& processes) {
    std::vector<int32_t> pids;
    for (const auto& p : processes) {
        if (p.parentName != name || !p.parentPID || *p.parentPID == 1) continue;
        if (std::find(pids.begin(), pids.end(), *p.parentPID) == pids.end()) pids.push_back(*p.parentPID);
    }
    return pids;
}

// One candidate is not enough on its own: with one writer started by an application and another
// without a parent, quitting the application would leave the second one. After a restart that
// check is skipped, since ending processes has proved not to last.
bool WriterResolutionModel::prefersQuittingSingleParentApp() const {
    if (parentCandidates().size() != 1) return false;
    if (restarted_) return true;
    const auto& list = all();
    return std::all_of(list.begin(), list.end(), [](const WriterProcess& p) { return showsParent(p) && p.parentIsApplication; });
}

// A restart with no parent to name falls through to the general text.
std::optional<std::string> WriterResolutionModel::statusLine() const {
    if (restarted_) {
        auto candidates = quitCandidateParents(all(), true);
        if (!candidates.empty()) return localizedFormat("进程被重新启动，请退出 %@ 后重试。", {candidates.front()});
    }
    if (!remaining_.empty()) return localized("仍有进程在占用，可能刚刚重启或已被新进程接手。");
    return std::nullopt;
}

void WriterResolutionModel::setSelected(int32_t pid, bool selected) {
    if (selected) selection_.insert(pid);
    else selection_.erase(pid);
    changed();
}

void WriterResolutionModel::selectAll() {
    for (const auto& p : all()) selection_.insert(p.pid);
    changed();
}

void WriterResolutionModel::selectNone() {
    selection_.clear();
    changed();
}

// Allowed while an action runs; the action is not stopped and may still report later, so the
// receiver must cope with a second report.
void WriterResolutionModel::cancel() { finish(false); }

void WriterResolutionModel::changed() {
    if (onChange) onChange();
}

void WriterResolutionModel::finish(bool proceed) {
    if (onFinished_) onFinished_(proceed);
}

void WriterResolutionModel::terminateSelected() {
    if (busy_ || selection_.empty()) return;
    busy_ = true;
    errorMessage_.reset();
    changed();
    // Holds all listed pids, not just the targets. With 10 and 11 listed and 10 ended, finding 11
    // again is no restart, while finding 12 is. The targets are copies, so later changes of the
    // selection do not alter a running action.
    std::set<int32_t> listedBefore;
    std::vector<WriterProcess> targets;
    for (const auto& p : all()) {
        listedBefore.insert(p.pid);
        if (selection_.count(p.pid)) targets.push_back(p);
    }
    struct Outcome {
        std::vector<int32_t> survivors;
        std::optional<std::vector<WriterProcess>> found;  // none: the look failed
    };
    auto outcome = std::make_shared<Outcome>();
    auto services = services_;
    const std::string path = targetPath_;
    // A strong reference would keep the model alive until the work ends; the weak one lets a
    // dismissed model go.
    std::weak_ptr<WriterResolutionModel> weak = weak_from_this();
    services_.run(
        [services, targets, path, outcome] {
            // Survivors only reach the log; whether the folder is free is decided by the look that
            // follows.
            outcome->survivors = services.terminate(targets);
            try {
                outcome->found = services.detect(path);
            } catch (const std::exception&) {
                // None is not the same as an empty list, which would count as a free folder.
                outcome->found.reset();
            }
        },
        [weak, outcome, listedBefore, targets, path] {
            auto self = weak.lock();
            if (!outcome->survivors.empty())
                AppLogger::shared().logContext("结束进程后仍有存活", {{"path", path}, {"pids", joinedPIDs(outcome->survivors)}},
                                               LogLevel::warn);
            if (!self) return;
            self->busy_ = false;
            if (!outcome->found) {
                self->errorMessage_ = inspectionFailedText(path);
                self->changed();
                return;
            }
            if (!outcome->found->empty()) {
                self->remaining_ = *outcome->found;
                self->selection_.clear();
                self->restarted_ = false;
                for (const auto& p : self->remaining_) {
                    self->selection_.insert(p.pid);
                    if (!listedBefore.count(p.pid)) self->restarted_ = true;
                }
                // The status line already explains a restart, so no error is set beside it.
                if (self->restarted_) self->errorMessage_.reset();
                else self->errorMessage_ = localized("仍有进程占用目录，请确认它们已经退出后再试。");
                self->changed();
                return;
            }
            AppLogger::shared().logContext("用户结束了占用进程，目录已空闲",
                                           {{"path", path}, {"killed", std::to_string(targets.size())}}, LogLevel::info);
            // Listeners see the idle state before finish(), which may take the sheet away. `self`
            // keeps the model alive through both calls.
            self->changed();
            self->finish(true);
        });
}

void WriterResolutionModel::quitParentAndRetry(const std::string& name) {
    if (busy_) return;
    busy_ = true;
    errorMessage_.reset();
    changed();
    std::vector<std::pair<int32_t, std::optional<std::string>>> parents;
    for (int32_t pid : parentPIDsToQuit(name, all())) {
        std::optional<std::string> start;
        // Several processes may share a parent; the last known start time is kept. It lets
        // quitParent tell the listed parent from a later process with the same pid.
        for (const auto& p : all())
            if (p.parentPID == pid && p.parentStartTime) start = p.parentStartTime;
        parents.emplace_back(pid, start);
    }
    struct Outcome {
        std::optional<std::vector<WriterProcess>> found;
    };
    auto outcome = std::make_shared<Outcome>();
    auto services = services_;
    const std::string path = targetPath_;
    std::weak_ptr<WriterResolutionModel> weak = weak_from_this();
    services_.run(
        [services, parents, path, name, outcome] {
            for (const auto& [pid, start] : parents) {
                if (pid == 1) continue;
                int error = services.quitParent(pid, start);
                // A parent already gone counts as quit. Other errors are only logged, because the
                // looks below decide.
                if (error != 0 && error != ESRCH)
                    AppLogger::shared().logContext(
                        "退出父应用失败", {{"parent", name}, {"pid", std::to_string(pid)}, {"errno", std::to_string(error)}},
                        LogLevel::warn);
            }
            // Quitting takes time, so the folder is looked at up to ten times with 500 ms before
            // each look: 5 s of waiting at most, besides the looks themselves. The completion gets
            // the last list found.
            for (int attempt = 0; attempt < 10; ++attempt) {
                services.wait(500);
                try {
                    outcome->found = services.detect(path);
                } catch (const std::exception& e) {
                    // The writers could not be listed again: the sheet stays
                    // open with what it knew, and the log keeps why.
                    AppLogger::shared().logContext("重新检查写入进程失败", {{"path", path}, {"error", e.what()}}, LogLevel::warn);
                    // Drops the list of an earlier look, so the completion reports a failed
                    // inspection instead of an outdated list.
                    outcome->found.reset();
                    return;
                }
                if (outcome->found->empty()) return;
            }
        },
        [weak, outcome, path, name] {
            auto self = weak.lock();
            if (!self) return;
            self->busy_ = false;
            if (!outcome->found) {
                self->errorMessage_ = inspectionFailedText(path);
                self->changed();
                return;
            }
            if (!outcome->found->empty()) {
                self->remaining_ = *outcome->found;
                // The new list comes fully selected. restarted_ keeps its value, as this path does
                // not compare with the earlier pids.
                self->selection_.clear();
                for (const auto& p : self->remaining_) self->selection_.insert(p.pid);
                self->errorMessage_ = localized("退出后目录仍被占用，请手动确认相关应用已经关闭。");
                self->changed();
                return;
            }
            AppLogger::shared().logContext("退出父应用后目录已空闲", {{"path", path}, {"parent", name}}, LogLevel::info);
            self->changed();
            self->finish(true);
        });
}

}  // namespace moorwick
