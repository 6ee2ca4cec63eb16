// The --mount-agent process: started by launchd at login, when /Volumes
// changes and at its interval, it remounts the recorded data volumes under
// the operation lock as their drives come back, brings the library image
// back when data volumes live in it, logs what it did and ends with status
// 0. When nothing needs it any more it takes its own definition away.
#include "agents/ContainerMountAgentInstaller.hpp"

#include "agents/VolumeChangeMonitor.hpp"
#include "core/agents/BackgroundAgentPreferences.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/log/AppLogger.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "volumes/library-image/AppLibraryImageRecovery.hpp"
#include "volumes/library-image/AppLibraryImageService.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace moorwick::agents {

namespace {

using Installer = ContainerMountAgentInstaller;
using Attempt = ContainerRemountLoop::Attempt;
using Clock = std::chrono::steady_clock;

// Set while this process plays the agent launchd started: its own bootout
// then reaches it.
std::atomic<bool> runningAsAgent{false};

UserDefaults& defaultsOf(const Installer::AgentRun& run) {
    return run.defaults ? *run.defaults : UserDefaults::standard();
}

ContainerMountStore& storeOf(const Installer::AgentRun& run) {
    return run.store ? *run.store : ContainerMountStore::shared();
}

std::unique_ptr<OperationLock> lockOf(const Installer::AgentRun& run) {
    return std::make_unique<OperationLock>(run.lockFile.value_or(OperationLock::defaultFilePath()), run.writerAdmission);
}

// Tries the lock without blocking every 100 ms until `timeout` passed; gives
// up at once when this process may not write at all.
bool takeLock(OperationLock& lock, double timeout) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    for (;;) {
        if (lock.tryAcquire()) return true;
        if (lock.lastAdmissionFailure()) return false;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The components of the record's folder begin with every component of the
// library's, which has two at least: `/` holds no library.
bool liesInLibrary(const std::string& externalRoot, const std::vector<std::string>& library) {
    if (library.size() < 2) return false;
    const auto parts = path_components::components(volume_facts::standardizedPath(externalRoot));
    if (parts.size() < library.size()) return false;
    return std::equal(library.begin(), library.end(), parts.begin());
}

// The program's recovery of the selected library image, given the pauses:
// its disk tools keep at most 4 MiB of what they print; the commands the
// recovery runs itself keep everything.
void recoverWithPauses(UserDefaults& defaults, const DiskEjectionPauseStore::Snapshot& pauses) {
    const AppLibraryImageService service(std::make_shared<ProcessCommandRunner>(4194304));
    ProcessCommandRunner runner;
    AppLibraryImageRecovery::recoverSelected(defaults, service, runner, pauses);
}

}  // namespace

Attempt ContainerMountAgentInstaller::remountRecoveringLibraryImage(const std::optional<std::string>& libraryRoot,
                                                                    bool& imageRecovered,
                                                                    const std::function<Attempt()>& remount,
                                                                    const std::function<void()>& recoverImage) {
    Attempt result = remount();
    if (!libraryRoot || imageRecovered || result.kind == Attempt::Kind::deferred) return result;
    const auto library = path_components::components(volume_facts::standardizedPath(*libraryRoot));
    size_t inside = 0;
    for (const auto& outcome : ContainerRemountLoop::pendingRecords(result.outcomes))
        if (liesInLibrary(outcome.record.externalRootPath, library)) ++inside;
    if (inside == 0) return result;
    imageRecovered = true;
    AppLogger::shared().logContext("容器卷位于应用库映像中，先接回映像再重试挂载",
                                   {{"pending", std::to_string(inside)}, {"library_path", *libraryRoot}}, LogLevel::info);
    recoverImage();
    return remount();
}

Attempt ContainerMountAgentInstaller::remountAttempt(ContainerVolumeMigrator& migrator, double lockTimeout,
                                                     const AgentRun& run) {
    UserDefaults& defaults = defaultsOf(run);
    auto lock = lockOf(run);
    if (!takeLock(*lock, lockTimeout)) {
        AppLogger::shared().logContext(
            "自动挂载代理让路",
            {{"reason", "Moorwick 正在执行容器操作"}, {"waited_seconds", std::to_string(static_cast<int64_t>(lockTimeout))}},
            LogLevel::info);
        return Attempt::deferred();
    }
    if (!BackgroundAgentPreferences::diskMaintenanceEnabled(defaults)) {
        lock->release();
        return Attempt::deferred();
    }
    migrator.performAutomaticMaintenance(std::nullopt, false);
    auto outcomes = migrator.remountAvailableRecords();
    try {
        if (!requiresAgent(storeOf(run), std::nullopt, &defaults)) {
            // Nothing needs the agent any more: its definition goes, and its
            // job leaves launchd. The bootout reaches this very process when
            // launchd started it; what is left to do (release, report, end)
            // is short, and launchd's own time limit still ends it.
            if (runningAsAgent) std::signal(SIGTERM, SIG_IGN);
            ::unlink(run.definitionPath.value_or(definitionPath()).c_str());
            const Run launchctl = run.run ? run.run : Run(runLaunchctl);
            (void)launchctl({"bootout", serviceTarget(label)});
        }
    } catch (const Error&) {
        // The journal could not be read: the agent stays as it is.
    }
    lock->release();
    return Attempt::completed(std::move(outcomes));
}

void ContainerMountAgentInstaller::recoverSelectedLibraryImage(const AgentRun& run) {
    UserDefaults& defaults = defaultsOf(run);
    auto lock = lockOf(run);
    if (!takeLock(*lock, 120)) return;
    if (BackgroundAgentPreferences::diskMaintenanceEnabled(defaults)) {
        std::optional<DiskEjectionPauseStore::Snapshot> pauses;
        try {
            pauses = DiskEjectionPauseStore::besideJournal(storeOf(run).filePath()).snapshot();
        } catch (const Error& error) {
            AppLogger::shared().logContext("读取弹出暂停状态失败，跳过映像恢复", AppLogger::errorDetails(error, "error"),
                                           LogLevel::error);
        }
        if (pauses) {
            if (run.recoverImage) run.recoverImage();
            else recoverWithPauses(defaults, *pauses);
        }
    }
    lock->release();
}

void ContainerMountAgentInstaller::reportAgentResult(const ContainerRemountLoop::Result& result) {
    using Reason = ContainerRemountLoop::StopReason;
    using Kind = ContainerRemountLoop::RemountOutcome::State::Kind;
    auto& log = AppLogger::shared();
    if (result.outcomes.empty()) {
        if (result.stopReason == Reason::alwaysDeferred) log.log("容器卷自动挂载代理结束：让路给 Moorwick，未执行", LogLevel::info);
        else if (result.stopReason == Reason::noRecords) log.log("容器卷自动挂载代理结束：没有挂载记录", LogLevel::info);
        else
            log.logContext("容器卷自动挂载代理结束：没有跑成",
                           {{"cycles", std::to_string(result.cycles)}, {"reason", ContainerRemountLoop::name(result.stopReason)}},
                           LogLevel::info);
        return;
    }
    bool allInPlace = true;
    for (const auto& outcome : result.outcomes) allInPlace = allInPlace && outcome.state.kind == Kind::alreadyMounted;
    if (allInPlace) {
        log.log("容器卷自动挂载代理结束：" + log_text::number(result.outcomes.size()) + " 个挂载点都已在位，无操作", LogLevel::trace);
        return;
    }
    for (const auto& outcome : result.outcomes)
        log.logContext("自动挂载代理结果",
                       {{"mount_point", outcome.record.mountPointPath},
                        {"volume", outcome.record.volumeName},
                        {"state", ContainerRemountLoop::stateText(outcome.state)}},
                       LogLevel::info);
    const auto pending = ContainerRemountLoop::pendingRecords(result.outcomes);
    if (result.cycles <= 1 && pending.empty()) return;
    log.logContext("自动挂载代理重试统计",
                   {{"cycles", std::to_string(result.cycles)},
                    {"waited_for_volume", result.cycles < 2 ? "false" : "true"},
                    {"still_pending", std::to_string(pending.size())},
                    {"reason", ContainerRemountLoop::name(result.stopReason)}},
                   LogLevel::info);
}

ContainerRemountLoop::Result ContainerMountAgentInstaller::runAgent(const AgentRun& run) {
    VolumeChangeMonitor monitor(run.volumesFolder, 1);
    if (!monitor.start())
        AppLogger::shared().logContext("目录变化监听不可用，重试退化为兜底复查",
                                       {{"path", "/Volumes"}, {"backstop_seconds", "20"}}, LogLevel::warn);
    std::unique_ptr<ContainerVolumeMigrator> migrator;
    if (run.makeMigrator) {
        migrator = run.makeMigrator();
    } else {
        ContainerVolumeMigrator::Configuration configuration;
        configuration.store = &storeOf(run);
        migrator = std::make_unique<ContainerVolumeMigrator>(std::move(configuration));
    }
    int64_t attempts = 0;
    bool imageRecovered = false;
    const auto result = ContainerRemountLoop::run(
        run.policy,
        [&] {
            std::optional<std::string> libraryRoot;
            if (auto record = AppLibraryImageRecovery::selectedRecord(defaultsOf(run))) libraryRoot = record->libraryFolder();
            const double lockWait = attempts == 0 ? 120 : 10;
            auto attempt = remountRecoveringLibraryImage(
                libraryRoot, imageRecovered, [&] { return remountAttempt(*migrator, lockWait, run); },
                [&] { recoverSelectedLibraryImage(run); });
            ++attempts;
            return attempt;
        },
        [&](double timeout) { return monitor.waitForNextChange(timeout); });
    if (!imageRecovered) recoverSelectedLibraryImage(run);
    reportAgentResult(result);
    return result;
}

void ContainerMountAgentInstaller::runAgentAndExit() {
    if (!BackgroundAgentPreferences::diskMaintenanceEnabled(UserDefaults::standard())) {
        std::fflush(nullptr);
        ::_exit(0);
    }
    runningAsAgent = true;
    AppLogger::shared().log("容器卷自动挂载代理启动", LogLevel::info);
    runAgent();
    AppLogger::shared().log("容器卷自动挂载代理退出", LogLevel::info);
    AppLogger::shared().drain();
    std::fflush(nullptr);
    // The shared services' threads are not taken down one by one: the log
    // has been written, and nothing else of the run is left.
    ::_exit(0);
}

}  // namespace moorwick::agents
