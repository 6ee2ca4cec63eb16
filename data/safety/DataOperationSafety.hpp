#pragma once
// The look for processes that hold files open in a data folder, for the
// screens that must free a folder before it is copied: the system's open-files
// lister in its field output, the processes completed with the application
// that started them, and ending selected processes without ever signalling a
// process number that meanwhile names another process.
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/process/ShellCommandRunning.hpp"
#include "data/safety/WriterProcess.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace moorwick {

class DataOperationSafety {
public:
    enum class ProcessInspectionMode { writers, openFiles };

    struct InspectedTarget {
        std::string path;
        bool isDirectory = false;
    };

    static constexpr const char* lsofPath = "/usr/sbin/lsof";
    static constexpr const char* psPath = "/bin/ps";

    // The names a volume keeps at its root for the system (search index,
    // trash, event log ...): permission warnings about them do not stop a look
    // at a whole volume.
    static const std::set<std::string>& volumeSystemArtifacts();

    DataOperationSafety(std::string homeDirectory, std::shared_ptr<ShellCommandRunning> runner);
    // The runner of the system's commands (lsof, ps) the program uses.
    static std::shared_ptr<ShellCommandRunning> systemRunner();

    // The processes other than this one that hold files open at the path: a
    // volume's mount point is looked at as a whole file system (every open
    // file counts), anything else as the path itself (only descriptors that
    // may write count). Nothing at the path: none. Throws
    // DataOperationSafetyFailure (accessDenied, inspection, inspectionTimedOut)
    // or the runner's error.
    std::vector<WriterProcess> detectWriterProcessesForOperation(const std::string& path) const;
    std::vector<WriterProcess> detectWriterProcesses(const std::string& path, bool preferWholeVolumeInspection,
                                                     const std::set<std::string>& excludingRootEntries,
                                                     ProcessInspectionMode mode) const;

    // Ends the processes: terminate, wait the grace period, kill those still
    // the same process, and return the numbers that were signalled and still
    // run as the same process. A process listed with a start time is signalled
    // only while it still has that start time. When the process list cannot
    // be read, the processes it could not confirm gone count as still
    // running. Never throws.
    static std::vector<int32_t> terminate(const std::vector<WriterProcess>& processes, uint32_t graceMilliseconds,
                                          ShellCommandRunning& runner);
    // Sends `signal` to the process while it still has `startTime` (as `ps`
    // prints it): a handle on the process is opened first and the start time
    // read after, so the check covers the very process the handle names.
    // nullopt when it is another process or gone; else 0 or the error number.
    // `testFirst` sends signal 0 first and gives up when that fails.
    static std::optional<int> signalIfStillSame(int32_t pid, const std::string& startTime, int signal,
                                                ShellCommandRunning& runner, bool testFirst = false);
    // Asks the parent of writers to quit while it still has `startTime`: an
    // application is asked as the workspace asks it, any other process gets
    // SIGTERM through a checked handle. A parent whose start time was never
    // read cannot be told apart from a process that took over its number: it
    // is not signalled. 0, or the error number (ESRCH when it is not the same
    // process any more).
    static int quitParent(int32_t pid, const std::optional<std::string>& startTime, ShellCommandRunning& runner);
    // pid → start time text as `ps -o lstart=` prints it; empty when unreadable.
    static std::map<int32_t, std::string> processStartTimes(const std::vector<int32_t>& pids,
                                                            ShellCommandRunning& runner);
    // The same, but nullopt when the process list could not be read at all,
    // which must not read as "none of them runs".
    static std::optional<std::map<int32_t, std::string>> readProcessStartTimes(const std::vector<int32_t>& pids,
                                                                               ShellCommandRunning& runner);

    // The pieces, for tests.
    static std::optional<InspectedTarget> resolveInspectedTarget(const std::string& path);
    static std::vector<WriterProcess> writerProcesses(const std::string& output, int32_t ownPID,
                                                      const std::optional<std::string>& under, size_t pathLimit,
                                                      ProcessInspectionMode mode);
    static std::vector<std::string> equivalentFilterRoots(const std::string& path);
    static std::optional<std::pair<std::string, std::string>> parseLsofWarning(const std::string& line);
    static std::vector<std::string> unexplainedLsofDiagnostics(const std::string& text, const std::string& root,
                                                               const std::set<std::string>& excludingRootEntries);
    static std::vector<WriterProcess> addingParentInfo(std::vector<WriterProcess> processes, ShellCommandRunning& runner);

private:
    std::string homeDirectory_;
    std::shared_ptr<ShellCommandRunning> runner_;
};

}  // namespace moorwick
