#pragma once
// The guards every data operation passes before it changes a data folder, and
// the look for processes that hold files open in one. The guards only read
// (the disk, the journal, the open-files lister) and refuse with a
// DataOperationSafetyFailure naming what is in the way: a path the policy
// protects, an overlap with the journal's records, a managed or redirected
// ancestor, a managed or mounted descendant, a process still writing. The
// screens get the processes with the application that started them, and can
// end selected ones without ever signalling a process number that meanwhile
// names another process.
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/locks/WriterProcess.hpp"
#include "core/process/ShellCommandRunning.hpp"
#include "data/model/DataDirType.hpp"
#include "data/safety/RedirectedAncestor.hpp"
#include "records/ContainerMountRecord.hpp"

#include <functional>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace moorwick {

class ContainerMountStore;

class DataOperationSafety {
public:
    enum class ProcessInspectionMode { writers, openFiles };
    using Failure = DataOperationSafetyFailure;
    using RedirectedAncestor = moorwick::RedirectedAncestor;
    // Whether a folder is the mount point of a volume.
    using MountPointTest = std::function<bool(const std::string&)>;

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

    // The store absent: the shared journal, looked up when a guard reads it.
    // The runner absent: a new command runner without capture limit.
    DataOperationSafety(std::string homeDirectory, std::shared_ptr<ShellCommandRunning> runner);
    // The runner of the system's commands (lsof, ps) the program uses.
    static std::shared_ptr<ShellCommandRunning> systemRunner();
    DataOperationSafety(std::string homeDirectory, ContainerMountStore* store, bool partialWeChatMigrationEnabled = false,
                        std::string weChatContainerIdentifier = "com.tencent.xinWeChat",
                        std::shared_ptr<ShellCommandRunning> runner = nullptr);

    const std::string& homeDirectory() const { return homeDirectory_; }
    ContainerMountStore& store() const;
    bool partialWeChatMigrationEnabled() const { return partialWeChatMigrationEnabled_; }
    const std::string& weChatContainerIdentifier() const { return weChatContainerIdentifier_; }
    ShellCommandRunning& runner() const { return *runner_; }

    // --- Policy and journal ---
    // Refuses (protectedPath) a path the path policy forbids moving, and the
    // home folder's container roots and every folder above them.
    void requirePolicy(const std::string& path) const;
    // The same for a path an earlier migration of the application moved: a
    // split member of one of its accounts is judged with splitting on.
    void requireExistingMigrationPolicy(const std::string& path, const std::optional<std::string>& bundleIdentifier) const;
    // Refuses (conflict, with the path of the first colliding record) a path
    // that is, contains or lies inside anything the journal holds: a mounted
    // data volume, a transfer, a managed link, a legacy cleanup. The caller's
    // own records are left out only where they name the very path checked.
    // Journal read failures pass through.
    void requireNoOverlap(const std::string& path, const std::optional<ContainerMountRecord>& ownedMount = std::nullopt,
                          const std::set<std::string>& ownedTransferIDs = {},
                          const std::optional<std::string>& ownedLinkPath = std::nullopt,
                          const std::optional<std::string>& ownedRetainedPath = std::nullopt) const;
    // The same for the external folder a migration goes below, which holds
    // the data earlier moves put there: only a record that is the folder or
    // contains it refuses it.
    void requireNoEnclosingRecord(const std::string& path) const;

    // --- Around the path on disk ---
    // Refuses (conflict, naming the link) a path below a symbolic link whose
    // target folder carries the managed-link marker.
    void requireNoManagedFileSystemAncestor(const std::string& path) const;
    // Refuses a folder holding a mounted volume (conflict, naming the mount
    // point) or a managed link (conflict, naming the link) anywhere below it;
    // accessDenied or inspection when part of the tree cannot be read.
    void requireNoManagedDescendants(const std::string& path) const;
    // Refuses a mount point whose parent folder cannot be opened and read
    // (accessDenied on a permission refusal, else inspection).
    void requireMountPointParentAccess(const std::string& mountPoint) const;
    // A tool folder of the home folder below a redirected ancestor
    // (toolDirectoryParent, with the reason sentence).
    void requireToolDirectoryParent(const std::string& path, const std::optional<DataDirType>& sourceType,
                                    const MountPointTest& isMountPoint) const;
    // A restore target must land on an internal volume, under no managed
    // link and below no symbolic link or mount point (conflict, naming it).
    void requireLocalRestoreParent(const std::string& path, const MountPointTest& isMountPoint) const;
    static std::optional<RedirectedAncestor> redirectedAncestor(const std::string& path, const std::string& base,
                                                                const MountPointTest& isMountPoint);
    // The mount table's answer: statfs's mount point is one of the path's forms.
    static bool isMountPoint(const std::string& path);
    // The name of the external drive `path` lies on while that drive is not
    // connected: nothing is at the path, which lies in a drive's folder of
    // the automatic mount root ("/Volumes/<name>/...") where nothing is
    // mounted now (a pulled drive's folder goes with its volume). None for a
    // path elsewhere, one that is there, or one on a drive that is mounted.
    static std::optional<std::string> absentDriveName(const std::string& path,
                                                      const std::string& automaticMountRoot = "/Volumes");
    // The refusal of an operation on `folder` whose data lies at `outside`,
    // on a drive that is not connected (driveNotConnected, naming both); none
    // while that drive is there.
    static std::optional<Failure> absentDriveRefusal(const std::string& folder, const std::string& outside);

    // --- Running writers ---
    // Refuses while a running application has the bundle identifier
    // (occupied), or other processes hold the place: writers (mode writers:
    // a process that may write a file there, runs a program from it or
    // stands in a folder of it) or volumeHolders (mode openFiles: anything
    // held), the processes without parents. Nothing at the path passes. A
    // folder, or a whole volume by its device, is matched by identity against
    // one reading of the process table (tree_holders) when the runner is the
    // system's own. accessDenied, inspection, inspectionTimedOut or the
    // runner's error when the look fails.
    void requireNoKnownWriters(const std::string& path, const std::optional<std::string>& bundleIdentifier = std::nullopt,
                               bool preferWholeVolumeInspection = false,
                               const std::set<std::string>& excludingRootEntries = {},
                               ProcessInspectionMode mode = ProcessInspectionMode::writers) const;

    // The processes other than this one that hold files open at the path: a
    // volume's mount point is looked at as a whole file system (every open
    // file counts), anything else as the path itself (only what counts for
    // requireNoKnownWriters' mode writers), a folder as that guard looks at
    // it, each named with what it holds there. Nothing at the path: none. Throws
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
    // The files a process maps shared and writable; nothing when that cannot be read.
    using MappedForWriting = std::function<std::optional<std::vector<std::string>>(int32_t pid)>;
    // The processes of the lister's fields that write (or, inspecting open
    // files, hold open) something under `under` (everything listed when
    // unset). A mapping ("mem", "txt" in a Mac's words) carries no mode: it
    // makes its process a writer when the process maps a file at or under
    // `inspected` (else `under`) shared and writable, as `mappedForWriting`
    // (the system's table when unset) tells, or when that cannot be told.
    static std::vector<WriterProcess> writerProcesses(const std::string& output, int32_t ownPID,
                                                      const std::optional<std::string>& under, size_t pathLimit,
                                                      ProcessInspectionMode mode,
                                                      const std::optional<std::string>& inspected = std::nullopt,
                                                      const MappedForWriting& mappedForWriting = {});
    static std::vector<std::string> equivalentFilterRoots(const std::string& path);
    static std::optional<std::pair<std::string, std::string>> parseLsofWarning(const std::string& line);
    static std::vector<std::string> unexplainedLsofDiagnostics(const std::string& text, const std::string& root,
                                                               const std::set<std::string>& excludingRootEntries);
    static std::vector<WriterProcess> addingParentInfo(std::vector<WriterProcess> processes, ShellCommandRunning& runner);

private:
    std::string homeDirectory_;
    ContainerMountStore* store_ = nullptr;
    bool partialWeChatMigrationEnabled_ = false;
    std::string weChatContainerIdentifier_ = "com.tencent.xinWeChat";
    std::shared_ptr<ShellCommandRunning> runner_;
};

}  // namespace moorwick
