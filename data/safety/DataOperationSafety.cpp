/*
 * Finds the processes that write to, or hold open, something at a path. requireNoKnownWriters
 * throws when there are some, while detectWriterProcesses returns them with their parents and
 * start times. Both take one of two routes: a directory is looked up by object identity when the
 * runner is a ProcessCommandRunner, and other cases go through lsof. On that second route the
 * warnings are judged before the listing, so an incomplete answer becomes an error and not an
 * empty list. The ps lookups merely add detail, and when they fail the processes are still
 * returned.
 */
#include "data/safety/DataOperationSafety.hpp"

#include "core/jobs/Probe.hpp"
#include "core/locks/TreeHolders.hpp"
#include "core/log/AppLogger.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "platform/processes/ProcessMappings.hpp"
#include "platform/workspace/RunningApplications.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace moorwick {
namespace {

// Changes ASCII letters alone and keeps the length, so an offset found in the lowered copy also
// holds in the original line. The warning parsers below rely on that.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trim(const std::string& s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        // Empty lines are dropped, which lets the readers below look at a line's first character
        // without a check. The last line needs no newline: "a\n\nb" gives "a" and "b".
        if (!line.empty()) out.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// At most `maxPieces` pieces split at single blanks, empty pieces skipped;
// the last piece is the rest of the line.
std::vector<std::string> splitFields(const std::string& line, size_t maxPieces) {
    std::vector<std::string> pieces;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        // With one piece left to fill, the rest of the line goes in whole, which keeps the blanks
        // inside a command path. Three pieces of "  50 40 /Applications/My App" are "50", "40" and
        // "/Applications/My App".
        if (pieces.size() + 1 == maxPieces) {
            pieces.push_back(line.substr(i));
            break;
        }
        auto space = line.find(' ', i);
        pieces.push_back(line.substr(i, space == std::string::npos ? std::string::npos : space - i));
        if (space == std::string::npos) break;
        i = space + 1;
    }
    return pieces;
}

// A signed decimal 32-bit integer: an optional sign, then digits only.
std::optional<int32_t> parseInt32(const std::string& s) {
    if (s.empty()) return std::nullopt;
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    long long value = 0;
    for (size_t j = i; j < s.size(); ++j) {
        if (s[j] < '0' || s[j] > '9') return std::nullopt;
        value = value * 10 + (s[j] - '0');
        // Checked after each digit, so a long run of digits cannot overflow the 64-bit value. The
        // bound is one above INT32_MAX to let the digits of -2147483648 through; the check after
        // the sign is applied then refuses a positive 2147483648.
        if (value > 2147483648LL) return std::nullopt;
    }
    if (s[0] == '-') value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<int32_t>(value);
}

bool isAtOrUnder(const std::string& name, const std::string& root) {
    // The general rule below looks for a slash right after the root, which would miss "/data"
    // under "/".
    if (root == "/") return !name.empty() && name[0] == '/';
    // The slash after the root keeps siblings apart: "/data/a/b" is under "/data/a", but
    // "/data/ab" is not. The root must come without a trailing slash.
    return name == root || (name.size() > root.size() && name.compare(0, root.size(), root) == 0 && name[root.size()] == '/');
}

// Trailing slashes are ignored, so "/Applications/A/" gives "A", while "/" stays as it is.
std::string lastPathComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto slash = path.find_last_of('/');
    return slash == std::string::npos || path == "/" ? path : path.substr(slash + 1);
}

std::string joined(const std::vector<int32_t>& pids, const char* separator) {
    std::string out;
    for (size_t i = 0; i < pids.size(); ++i) out += (i ? separator : "") + std::to_string(pids[i]);
    return out;
}

DataOperationSafetyFailure accessDenied(const std::string& path) { return DataOperationSafetyFailure::accessDenied(path); }

// One lsof call to make. wholeVolume tells the callers to drop the name filter and to widen the
// look by identity to the file system.
struct LsofRun {
    std::vector<std::string> arguments;
    double timeout;
    bool wholeVolume;
};

// The guard asks without names ("pcfa"): it reports processes, not files.
LsofRun lsofCommand(const DataOperationSafety::InspectedTarget& target, bool preferWholeVolume,
                    const char* fields = "pcfan") {
    // The options -n and -P skip host and port name lookups, and -F prints one field a line behind
    // its letter, the form that WriterListingReader takes apart.
    std::vector<std::string> args{"-nP", "-F", fields};
    if (!target.isDirectory) {
        args.insert(args.end(), {"--", target.path});
        return {args, 30, false};
    }
    // The file system form is used when the target is itself the mount point. For a folder deeper
    // in the volume it would also report holders elsewhere on that volume, so such a folder goes
    // on to +D.
    if (preferWholeVolume) {
        auto mount = DiskUtility::mountedVolumePath(target.path);
        if (mount && DiskUtility::pathsMatch(*mount, target.path)) {
            args.insert(args.end(), {"+f", "--", *mount});
            return {args, 30, true};
        }
    }
    // With +D lsof descends the whole tree, which can take long in a large folder, hence 1800
    // seconds here against 30 for the other forms.
    args.insert(args.end(), {"+D", target.path});
    return {args, 1800, false};
}

// The processes of a look by identity that write (or, inspecting open
// files, hold anything) below the folder, each with the first few names it
// holds there.
std::vector<WriterProcess> holdingProcesses(const std::vector<tree_holders::Holder>& holders,
                                            DataOperationSafety::ProcessInspectionMode mode, size_t pathLimit) {
    std::vector<WriterProcess> out;
    for (const auto& holder : holders) {
        WriterProcess process;
        process.pid = holder.pid;
        process.name = holder.command;
        bool counts = false;
        for (const auto& object : holder.objects) {
            // A folder the process stands in goes from under it, as a file it
            // writes does: its later writes there would fail or be lost.
            if (mode == DataOperationSafety::ProcessInspectionMode::writers &&
                tree_holders::useOf(object) == tree_holders::Use::reads)
                continue;
            // Set before the path limit is looked at, so the limit shortens what is shown and does
            // not decide whether the process is reported.
            counts = true;
            if (process.paths.size() < pathLimit &&
                std::find(process.paths.begin(), process.paths.end(), object.path) == process.paths.end())
                process.paths.push_back(object.path);
        }
        if (counts) out.push_back(std::move(process));
    }
    return out;
}

// Whether a folder is looked at by identity, from one reading of the process
// table, rather than by the lister: a runner of the caller's own still gets
// the lister's command, which is what it stands in for.
bool looksByIdentity(const DataOperationSafety::InspectedTarget& target, ShellCommandRunning& runner) {
    return target.isDirectory && dynamic_cast<ProcessCommandRunner*>(&runner);
}

// A whole volume's look counts every file open on it, as the lister asked
// about the file system does, a removed one still held open included.
tree_holders::Reach reachOf(const LsofRun& command) {
    return command.wholeVolume ? tree_holders::Reach::fileSystem : tree_holders::Reach::tree;
}

}  // namespace

// On the lsof route these names are compared with the first path component below the inspected
// root, so an entry of the same name deeper down is not excused.
const std::set<std::string>& DataOperationSafety::volumeSystemArtifacts() {
    static const std::set<std::string> names{".moorwick-mount-metadata.plist",
                                             ".metadata_never_index",
                                             ".fseventsd",
                                             ".Spotlight-V100",
                                             ".Trashes",
                                             ".TemporaryItems",
                                             ".DocumentRevisions-V100",
                                             ".PKInstallSandboxManager",
                                             ".PKInstallSandboxManager-SystemSoftware"};
    return names;
}

// Passes no store, so store() falls back to the shared one, and leaves the partial WeChat
// migration off.
DataOperationSafety::DataOperationSafety(std::string homeDirectory, std::shared_ptr<ShellCommandRunning> runner)
    : DataOperationSafety(std::move(homeDirectory), nullptr, false, "com.tencent.xinWeChat", std::move(runner)) {}

// The store is kept as a pointer and must outlive this object if it is given. A null runner is
// replaced by a ProcessCommandRunner, which also selects the look by identity for directories.
DataOperationSafety::DataOperationSafety(std::string homeDirectory, ContainerMountStore* store,
                                         bool partialWeChatMigrationEnabled, std::string weChatContainerIdentifier,
                                         std::shared_ptr<ShellCommandRunning> runner)
    : homeDirectory_(std::move(homeDirectory)),
      store_(store),
      partialWeChatMigrationEnabled_(partialWeChatMigrationEnabled),
      weChatContainerIdentifier_(std::move(weChatContainerIdentifier)),
      runner_(runner ? std::move(runner) : std::make_shared<ProcessCommandRunner>()) {}

ContainerMountStore& DataOperationSafety::store() const { return store_ ? *store_ : ContainerMountStore::shared(); }

namespace {

bool mentionsPermission(const std::string& line) {
    const std::string l = lower(line);
    return l.find("permission denied") != std::string::npos || l.find("operation not permitted") != std::string::npos;
}

// The lister's stderr as logged: at most 512 characters, then "…".
std::string loggedDiagnostics(const std::vector<std::string>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    if (text.size() <= 512) return text;
    // The limit counts bytes. If a three-byte character starts at byte 511, byte 512 is a
    // continuation, so the cut moves back to 511 and the character is left out whole.
    size_t cut = 512;
    // Never split a character of the UTF-8 text.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "…";
}

// What a finished run of the lister says: refusal, time-out, failure, or the
// processes it lists. `logPath` set: the refusals are logged for that path.
std::vector<WriterProcess> interpretListing(const ShellCommandResult& result, const std::string& root,
                                            const std::set<std::string>& excludingRootEntries,
                                            const std::optional<std::string>& filter,
                                            DataOperationSafety::ProcessInspectionMode mode,
                                            const std::optional<std::string>& logPath) {
    auto& logger = AppLogger::shared();
    // Warnings that can be explained are taken out first. From here on a single remaining line is
    // enough to reject the listing.
    const auto unexplained = DataOperationSafety::unexplainedLsofDiagnostics(result.stderrText(), root, excludingRootEntries);
    const std::string status = std::to_string(result.status);
    std::vector<std::string> denied;
    for (const auto& line : unexplained)
        if (mentionsPermission(line)) denied.push_back(line);
    if (!denied.empty()) {
        // A refusal is judged before the time-out and the exit status, so a run that met a closed
        // folder and then ran out of time is reported as accessDenied. The root stands in when no
        // refused line yields a path.
        std::string failing = root;
        for (const auto& line : denied)
            if (auto warning = DataOperationSafety::parseLsofWarning(line)) {
                failing = warning->first;
                break;
            }
        if (logPath)
            logger.logContext("数据写入者检查被拒绝访问",
                              {{"path", *logPath}, {"failing_path", failing}, {"status", status},
                               {"stderr", loggedDiagnostics(unexplained)}},
                              LogLevel::warn);
        throw accessDenied(failing);
    }
    if (result.timedOut) {
        if (logPath)
            logger.logContext("数据写入者检查超时",
                              {{"path", *logPath}, {"status", status}, {"stderr", loggedDiagnostics(unexplained)}}, LogLevel::warn);
        throw DataOperationSafetyFailure::inspectionTimedOut(root);
    }
    // lsof also exits with 1 when it finds nothing, so 1 without a remaining diagnostic is taken
    // as a normal answer.
    if (!unexplained.empty() || (result.status != 0 && result.status != 1)) {
        if (logPath)
            logger.logContext("数据写入者检查失败",
                              {{"path", *logPath}, {"status", status}, {"stderr", loggedDiagnostics(unexplained)}}, LogLevel::warn);
        throw DataOperationSafetyFailure::inspection(root);
    }
    // The root is passed apart from the filter. Without a filter the names of descriptors are not
    // checked, yet a shared writable mapping still has to lie under the root to make its process
    // count.
    return DataOperationSafety::writerProcesses(result.stdoutText(), static_cast<int32_t>(::getpid()), filter, 3, mode,
                                                root);
}

}  // namespace

void DataOperationSafety::requireNoKnownWriters(const std::string& path, const std::optional<std::string>& bundleIdentifier,
                                                bool preferWholeVolumeInspection,
                                                const std::set<std::string>& excludingRootEntries,
                                                ProcessInspectionMode mode) const {
    // Checked before the path is looked at, so a running application is refused even when the
    // folder does not exist.
    if (bundleIdentifier) {
        for (const auto& application : workspace::runningApplications())
            if (application.bundleIdentifier == *bundleIdentifier) throw DataOperationSafetyFailure::occupied(path);
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        const int error = errno;
        // A missing path has no writers, so the check passes. Other errors throw, because a path
        // that cannot be examined says nothing about who writes there.
        if (error == ENOENT) return;
        if (error == EACCES || error == EPERM) {
            AppLogger::shared().logContext("数据写入者检查被拒绝访问", {{"path", path}, {"errno", std::to_string(error)}},
                                           LogLevel::warn);
            throw accessDenied(path);
        }
        throw DataOperationSafetyFailure::inspection(path);
    }
    // A link is looked at as itself, never followed.
    const InspectedTarget target{path, S_ISDIR(st.st_mode)};
    // No names are requested, which is why the filter passed below is nullopt: with a filter the
    // reader would pass over every descriptor without a name. The lsof arguments alone limit the
    // listing to the target.
    const LsofRun command = lsofCommand(target, preferWholeVolumeInspection, "pcfa");
    std::vector<WriterProcess> processes;
    if (looksByIdentity(target, *runner_))
        processes = holdingProcesses(tree_holders::holders(path, excludingRootEntries, reachOf(command)), mode, 3);
    else
        processes = interpretListing(runner_->run(lsofPath, command.arguments, command.timeout), path,
                                     excludingRootEntries, std::nullopt, mode, path);
    if (processes.empty()) return;
    // The two modes throw different failures because their lists differ in meaning: openFiles also
    // includes processes that merely read.
    if (mode == ProcessInspectionMode::openFiles) throw DataOperationSafetyFailure::volumeHolders(path, std::move(processes));
    throw DataOperationSafetyFailure::writers(path, std::move(processes));
}

std::optional<DataOperationSafety::InspectedTarget> DataOperationSafety::resolveInspectedTarget(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == EACCES || errno == EPERM) throw accessDenied(path);
        throw DataOperationSafetyFailure::inspection(path);
    }
    // A link is followed here, unlike in requireNoKnownWriters, so that the lookup works on the
    // real path of its target. A link whose target cannot be reached is looked at as itself, as
    // something other than a directory.
    if (S_ISLNK(st.st_mode)) {
        struct stat target{};
        if (::stat(path.c_str(), &target) == 0) {
            char* resolved = ::realpath(path.c_str(), nullptr);
            // Should realpath fail although stat succeeded, the given path stands in. The free
            // below accepts the null pointer.
            std::string resolvedPath = resolved ? resolved : path;
            std::free(resolved);
            return InspectedTarget{resolvedPath, S_ISDIR(target.st_mode)};
        }
        return InspectedTarget{path, false};
    }
    return InspectedTarget{path, S_ISDIR(st.st_mode)};
}

// Picks the kind of look from the target. A mount point is inspected as a whole volume for open
// files, since a reader can also keep a volume from being unmounted, and the system's own entries
// at its root are excused. Other folders and files are inspected for writers.
std::vector<WriterProcess> DataOperationSafety::detectWriterProcessesForOperation(const std::string& path) const {
    auto target = resolveInspectedTarget(path);
    if (!target) return {};
    bool volumeRoot = false;
    if (target->isDirectory) {
        auto mount = DiskUtility::mountedVolumePath(target->path);
        volumeRoot = mount && DiskUtility::pathsMatch(*mount, target->path);
    }
    static const std::set<std::string> none;
    return detectWriterProcesses(path, volumeRoot, volumeRoot ? volumeSystemArtifacts() : none,
                                 volumeRoot ? ProcessInspectionMode::openFiles : ProcessInspectionMode::writers);
}

std::vector<WriterProcess> DataOperationSafety::detectWriterProcesses(const std::string& path,
                                                                      bool preferWholeVolumeInspection,
                                                                      const std::set<std::string>& excludingRootEntries,
                                                                      ProcessInspectionMode mode) const {
    auto target = resolveInspectedTarget(path);
    if (!target) return {};
    const LsofRun command = lsofCommand(*target, preferWholeVolumeInspection);
    std::vector<WriterProcess> processes;
    if (looksByIdentity(*target, *runner_)) {
        processes = holdingProcesses(tree_holders::holders(target->path, excludingRootEntries, reachOf(command)), mode,
                                     3);
    } else {
        ShellCommandResult result = runner_->run(lsofPath, command.arguments, command.timeout);
        std::optional<std::string> filter;
        // The file system request already limits the listing to the volume, and a name filter
        // would drop descriptors listed without a name below the mount point. For other targets
        // the names must lie under the target.
        if (!command.wholeVolume) filter = target->path;
        processes = interpretListing(result, target->path, excludingRootEntries, filter, mode, std::nullopt);
    }
    // Parents are filled in first, because their numbers go into the query for start times below.
    processes = addingParentInfo(std::move(processes), *runner_);
    // The start times make every later signal to these processes safe
    // against reused numbers.
    std::vector<int32_t> pids;
    for (const auto& p : processes) {
        pids.push_back(p.pid);
        // Process 1 is left out as a parent. For processes 50 and 60 with the common parent 40 the
        // list is 50, 40, 60, 40; the repeat does no harm, as the answers are keyed by number.
        if (p.parentPID && *p.parentPID != 1) pids.push_back(*p.parentPID);
    }
    auto starts = processStartTimes(pids, *runner_);
    for (auto& p : processes) {
        if (auto it = starts.find(p.pid); it != starts.end()) p.startTime = it->second;
        if (p.parentPID)
            if (auto it = starts.find(*p.parentPID); it != starts.end()) p.parentStartTime = it->second;
    }
    return processes;
}

namespace {

// The listing's fields, one a line ('p' process, 'c' command, 'f' descriptor,
// 'a' access, 'n' name), read into the processes that write (or, inspecting
// open files, hold open) something under the roots.
struct WriterListingReader {
    struct Process {
        std::optional<int32_t> pid;
        std::optional<std::string> command;
        std::vector<std::string> paths;
        bool counts = false;
        // Set at the first descriptor. It tells a process whose files were all ruled out, which is
        // dropped, from one for which no file was listed, which is kept.
        bool listedFiles = false;
        std::optional<bool> mapsForWriting;  // read once, at its first mapping
    };
    struct Descriptor {
        std::optional<std::string> fd;
        std::optional<std::string> access;
        std::vector<std::string> names;
    };

    const int32_t ownPID;
    // Empty means that names are not filtered. mappingRoots does the same for mapped files, and
    // when it is empty any shared writable mapping counts.
    const std::vector<std::string> roots;
    const size_t pathLimit;
    const DataOperationSafety::ProcessInspectionMode mode;
    const std::vector<std::string> mappingRoots;
    // A reference to the caller's function, so the reader must not outlive the call that made it.
    // With an empty function the platform's own process table is read.
    const DataOperationSafety::MappedForWriting& mappedForWriting;
    std::vector<WriterProcess> out;
    std::optional<Process> process;
    Descriptor descriptor;

    bool underRoot(const std::string& name) const {
        return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return isAtOrUnder(name, r); });
    }

    // Whether the descriptor makes its process count.
    bool descriptorCounts() {
        // One name under any of the roots is enough. With roots set, a descriptor that has no name
        // at all is passed over.
        if (!roots.empty() &&
            std::none_of(descriptor.names.begin(), descriptor.names.end(), [&](const std::string& n) { return underRoot(n); }))
            return false;
        if (mode == DataOperationSafety::ProcessInspectionMode::openFiles) return true;
        // Just an exact "r" clears a descriptor here. A missing or unfamiliar mode goes on to the
        // checks below, so it is not mistaken for reading.
        if (descriptor.access == std::string("r")) return false;
        if (descriptor.access == std::string("w") || descriptor.access == std::string("u")) return true;
        // A file mapped into memory ("txt", or "mem" in some listers' words)
        // carries no mode: the process's own table tells a shared writable
        // mapping, whose stores write the file, from a program's libraries.
        if (*descriptor.fd == "txt" || *descriptor.fd == "mem") return processMapsForWriting();
        // Any other descriptor without a mode, the working and root folders
        // included: a process standing in the folder loses its later writes
        // there when the folder goes from under it.
        return true;
    }

    bool processMapsForWriting() {
        if (!process || !process->pid) return false;
        // One reading serves all mappings of the process. A program with many libraries lists many
        // "txt" descriptors, and each of them comes through here.
        if (!process->mapsForWriting) {
            const auto files = mappedForWriting ? mappedForWriting(*process->pid)
                                                : process_mappings::sharedWritableFiles(*process->pid);
            // What cannot be read cannot be known to be no writer.
            process->mapsForWriting =
                !files || std::any_of(files->begin(), files->end(), [&](const std::string& file) {
                    return mappingRoots.empty() ||
                           std::any_of(mappingRoots.begin(), mappingRoots.end(),
                                       [&](const std::string& r) { return isAtOrUnder(file, r); });
                });
        }
        return *process->mapsForWriting;
    }

    // A descriptor's fields are complete when the next one begins, so this has to run before each
    // new 'f' or 'p' line and once after the last line. Names that arrived without a descriptor
    // cannot be judged and are dropped.
    void closeDescriptor() {
        if (!descriptor.fd) {
            descriptor.names.clear();
            return;
        }
        if (descriptorCounts() && process) process->counts = true;
        descriptor = Descriptor{};
    }

    // A process that listed no files at all counts: what it holds is unknown.
    void closeProcess() {
        // Leaves out this program's own process and one whose number did not parse.
        if (process && process->pid && *process->pid != ownPID && (process->counts || !process->listedFiles)) {
            WriterProcess w;
            w.pid = *process->pid;
            w.name = process->command.value_or("");
            w.paths = process->paths;
            out.push_back(std::move(w));
        }
        process.reset();
    }

    // Needs a non-empty line. With the root "/data/a", the lines "p50", "cwriter", "f7", "aw" and
    // "n/data/a/log" gather process 50 with one descriptor. The next 'p' line closes that
    // descriptor, finds write access under the root, marks the process as counting and then adds
    // it to the result with that path.
    void read(const std::string& line) {
        const char tag = line[0];
        const std::string value = line.substr(1);
        switch (tag) {
            case 'p':
                // The order matters: closing the descriptor may mark the old process as counting,
                // and closeProcess reads that mark before it discards the process.
                closeDescriptor();
                closeProcess();
                process = Process{};
                process->pid = parseInt32(value);
                descriptor = Descriptor{};
                break;
            case 'c':
                if (process) process->command = value;
                break;
            case 'f':
                closeDescriptor();
                descriptor.fd = value;
                // closeDescriptor leaves the access alone when no descriptor was open, so a stray
                // one is cleared here before it could pass for the new descriptor's.
                descriptor.access.reset();
                if (process) process->listedFiles = true;
                break;
            case 'a':
                descriptor.access = value;
                break;
            case 'n':
                descriptor.names.push_back(value);
                // Paths are gathered as names arrive, before the descriptor is judged, so a
                // reported process can also show a file that it merely reads. Names outside the
                // roots do not use up the limit.
                if (process && process->paths.size() < pathLimit && (roots.empty() || underRoot(value)))
                    process->paths.push_back(value);
                break;
            default:
                break;
        }
    }
};

}  // namespace

std::vector<WriterProcess> DataOperationSafety::writerProcesses(const std::string& output, int32_t ownPID,
                                                                const std::optional<std::string>& under,
                                                                size_t pathLimit, ProcessInspectionMode mode,
                                                                const std::optional<std::string>& inspected,
                                                                const MappedForWriting& mappedForWriting) {
    // Without an inspected path of its own, the filter path also decides which mapped files count.
    const std::optional<std::string>& mapped = inspected ? inspected : under;
    // The values are matched to the reader's fields by position, so a field added or moved there
    // needs the same change here.
    WriterListingReader reader{ownPID,
                               under ? equivalentFilterRoots(*under) : std::vector<std::string>{},
                               pathLimit,
                               mode,
                               mapped ? equivalentFilterRoots(*mapped) : std::vector<std::string>{},
                               mappedForWriting,
                               {},
                               std::nullopt,
                               {}};
    for (const auto& line : splitLines(output)) reader.read(line);
    // No 'p' line follows the last process, so it is closed by hand. Without these two calls a
    // listing of a single process would give an empty result.
    reader.closeDescriptor();
    reader.closeProcess();
    return reader.out;
}

std::vector<std::string> DataOperationSafety::equivalentFilterRoots(const std::string& path) {
    std::vector<std::string> forms;
    // Brings each form into the shape that isAtOrUnder expects: no trailing slash except for "/"
    // itself, and no repeats.
    auto add = [&](std::string form) {
        while (form.size() > 1 && form.back() == '/') form.pop_back();
        if (form.empty() || std::find(forms.begin(), forms.end(), form) != forms.end()) return;
        forms.push_back(std::move(form));
    };
    add(path);
    for (const auto& p : DiskUtility::equivalentPaths(path)) add(p);
    // On macOS these three are links into /private, so a file can be named either way. "/tmp/x"
    // gains "/private/tmp/x", and "/private/var/y" gains "/var/y".
    for (const std::string prefix : {"/tmp", "/var", "/etc"}) {
        // The loop walks a copy, because add() appends to forms and may move its elements in
        // memory meanwhile.
        const auto snapshot = forms;
        for (const auto& form : snapshot) {
            if (form == prefix || form.rfind(prefix + "/", 0) == 0) {
                add("/private" + form);
            } else if (form == "/private" + prefix || form.rfind("/private" + prefix + "/", 0) == 0) {
                // Eight is the length of "/private".
                add(form.substr(8));
            }
        }
    }
    return forms;
}

std::optional<std::pair<std::string, std::string>> DataOperationSafety::parseLsofWarning(const std::string& line) {
    static const std::string prefix = "lsof: warning: can't ";
    if (lower(line).rfind(prefix, 0) != 0) return std::nullopt;
    auto open = line.find('(', prefix.size());
    if (open == std::string::npos) return std::nullopt;
    const std::string verb = lower(trim(line.substr(prefix.size(), open - prefix.size())));
    // A warning about any other call stays unparsed, so the caller cannot excuse it by its path.
    if (verb != "opendir" && verb != "lstat" && verb != "stat" && verb != "readlink") return std::nullopt;
    // The last match is taken, so that parentheses in the path survive: "opendir(/d/x (1)):
    // Permission denied" gives the path "/d/x (1)" and the reason "Permission denied".
    auto close = line.rfind("): ");
    if (close == std::string::npos || close < open + 1) return std::nullopt;
    std::string path = line.substr(open + 1, close - open - 1);
    if (path.empty()) return std::nullopt;
    return std::make_pair(path, line.substr(close + 3));
}

std::vector<std::string> DataOperationSafety::unexplainedLsofDiagnostics(const std::string& text, const std::string& root,
                                                                         const std::set<std::string>& excluded) {
    // The lister warns about each mounted file system it cannot stat, with
    // indented lines after the warning ("Output information may be
    // incomplete."). One elsewhere leaves the listing of the root complete;
    // one at or under the root does not, and stays unexplained.
    static const std::string unstattable = "lsof: warning: can't stat() ";
    static const std::string fileSystem = " file system ";
    const std::vector<std::string> filterRoots = equivalentFilterRoots(root);
    std::vector<std::string> lines;
    bool droppingContinuation = false;
    for (const auto& piece : splitLines(text)) {
        // Drops the indented lines that belong to a dropped warning, up to the first line that is
        // not indented. After a kept warning such lines are kept as well.
        if (droppingContinuation && (piece[0] == ' ' || piece[0] == '\t')) continue;
        droppingContinuation = false;
        auto t = trim(piece);
        if (t.empty()) continue;
        if (lower(t).rfind(unstattable, 0) == 0) {
            const auto at = t.find(fileSystem, unstattable.size());
            if (at != std::string::npos) {
                const std::string mount = t.substr(at + fileSystem.size());
                // Compared in both directions. For the root "/Volumes/D/a", a mount at
                // "/Volumes/D" contains it and one at "/Volumes/D/a/b" lies inside it, so both
                // warnings stay. A mount at "/Volumes/E" does neither, and its warning is dropped.
                const bool concernsRoot = std::any_of(filterRoots.begin(), filterRoots.end(), [&](const std::string& r) {
                    return isAtOrUnder(mount, r) || isAtOrUnder(r, mount);
                });
                if (!concernsRoot) {
                    droppingContinuation = true;
                    continue;
                }
            }
        }
        lines.push_back(t);
    }
    if (excluded.empty()) return lines;
    std::vector<std::string> rootForms = DiskUtility::equivalentPaths(root);
    auto explained = [&](const std::string& line) {
        auto warning = parseLsofWarning(line);
        if (!warning) return false;
        const std::string reason = lower(warning->second);
        // Refusals of access are the one reason that is excused. A different error inside an
        // excluded entry still counts against the listing.
        if (reason.find("permission denied") == std::string::npos && reason.find("operation not permitted") == std::string::npos)
            return false;
        // Looks for the entry directly below the root. With the root "/Volumes/D" and ".Trashes"
        // excluded, a refusal at "/Volumes/D/.Trashes/501" leaves ".Trashes/501", whose first part
        // is excluded, so the line is dropped. At "/Volumes/D/docs/.Trashes" the first part is
        // "docs" and the line stays.
        for (const auto& s : rootForms) {
            std::string relative;
            const std::string& p = warning->first;
            if (s == "/") {
                if (p.empty() || p[0] != '/') continue;
                relative = p.substr(1);
            } else {
                if (p.size() <= s.size() + 1 || p.compare(0, s.size(), s) != 0 || p[s.size()] != '/') continue;
                relative = p.substr(s.size() + 1);
            }
            std::vector<std::string> parts;
            size_t start = 0;
            while (true) {
                auto slash = relative.find('/', start);
                parts.push_back(relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
                if (slash == std::string::npos) break;
                start = slash + 1;
            }
            // With dots or empty parts the first name no longer fixes where the path leads:
            // ".Trashes/../docs" lies outside ".Trashes".
            bool clean = std::none_of(parts.begin(), parts.end(),
                                      [](const std::string& c) { return c.empty() || c == "." || c == ".."; });
            if (clean && excluded.count(parts.front())) return true;
        }
        return false;
    };
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (!explained(line)) out.push_back(line);
    return out;
}

namespace {

void logProcessListFailure(const std::exception& e) {
    AppLogger::shared().logContext("读取进程列表失败", {{"error_description", std::string(e.what())}}, LogLevel::warn);
}

}  // namespace

std::vector<WriterProcess> DataOperationSafety::addingParentInfo(std::vector<WriterProcess> processes,
                                                                 ShellCommandRunning& runner) {
    if (processes.empty()) return processes;
    // The equals signs suppress the column headings, so each line is a process. The command comes
    // last because it can contain blanks, which the split into three pieces keeps.
    auto listed = probe([&] { return runner.run(psPath, {"-axo", "pid=,ppid=,comm="}, 20); }, logProcessListFailure);
    if (!listed) return processes;
    const ShellCommandResult& result = *listed;
    std::map<int32_t, std::pair<int32_t, std::string>> table;
    for (const auto& line : splitLines(result.stdoutText())) {
        auto pieces = splitFields(line, 3);
        if (pieces.size() != 3) continue;
        auto pid = parseInt32(pieces[0]);
        auto ppid = parseInt32(pieces[1]);
        if (!pid || !ppid) continue;
        table[*pid] = {*ppid, pieces[2]};
    }
    // The exit status of ps is not consulted here. A listing without one usable line leaves the
    // processes as they came.
    if (table.empty()) return processes;
    static const std::string marker = ".app/Contents/";
    // Cuts at the first marker, so a helper nested in an application counts as part of the outer
    // one: "/Applications/A.app/Contents/Frameworks/B.app/Contents/MacOS/B" gives
    // "/Applications/A.app".
    auto bundleOf = [](const std::string& command) { return command.substr(0, command.find(marker)) + ".app"; };
    for (auto& p : processes) {
        auto entry = table.find(p.pid);
        if (entry == table.end()) continue;
        const int32_t parent = entry->second.first;
        if (parent == 1) {
            p.parentPID = 1;
            p.parentName.reset();
            continue;
        }
        auto parentEntry = table.find(parent);
        // The parent is not in the listing, for instance because it has ended since. Its number is
        // kept, but there is no command to take a name from.
        if (parentEntry == table.end()) {
            p.parentPID = parent;
            p.parentName.reset();
            p.parentIsApplication = false;
            continue;
        }
        const std::string& command = parentEntry->second.second;
        if (command.find(marker) == std::string::npos) {
            p.parentPID = parent;
            p.parentName = lastPathComponent(command);
            p.parentIsApplication = false;
            continue;
        }
        const std::string bundle = bundleOf(command);
        // Climbs from the parent to the topmost process of the same bundle. If 50 was started by
        // helper 40, 40 by the main process 30 of the same application, and 30 by process 1, the
        // climb ends at 30, which is then recorded as the parent.
        int32_t current = parent;
        // Ends the climb if the parent numbers form a circle, which would otherwise keep the loop
        // running forever.
        std::set<int32_t> visited{p.pid, parent};
        while (true) {
            auto it = table.find(current);
            if (it == table.end()) break;
            const int32_t q = it->second.first;
            if (q == 1 || visited.count(q)) break;
            visited.insert(q);
            auto qt = table.find(q);
            if (qt == table.end() || qt->second.second.find(marker) == std::string::npos ||
                bundleOf(qt->second.second) != bundle)
                break;
            current = q;
        }
        // current is a key of the table at this point: it starts as a parent that was found and
        // moves on to numbers that were found, so the brackets add no empty entry.
        const std::string& topCommand = table[current].second;
        // Cutting before the extension leaves the application's name:
        // "/Applications/A.app/Contents/MacOS/A" becomes "/Applications/A" and then "A". A command
        // without this part is named by its own last component.
        auto macos = topCommand.find(".app/Contents/MacOS/");
        p.parentPID = current;
        p.parentName = lastPathComponent(macos == std::string::npos ? topCommand : topCommand.substr(0, macos));
        p.parentIsApplication = true;
    }
    return processes;
}

std::map<int32_t, std::string> DataOperationSafety::processStartTimes(const std::vector<int32_t>& pids,
                                                                      ShellCommandRunning& runner) {
    // A failed lookup becomes an empty table here. A caller that must tell failure from no answer
    // needs readProcessStartTimes.
    return readProcessStartTimes(pids, runner).value_or(std::map<int32_t, std::string>{});
}

std::optional<std::map<int32_t, std::string>> DataOperationSafety::readProcessStartTimes(
    const std::vector<int32_t>& pids, ShellCommandRunning& runner) {
    std::map<int32_t, std::string> table;
    // Answered without running ps, since the joined list would be an empty argument to -p.
    if (pids.empty()) return table;
    auto listed =
        probe([&] { return runner.run(psPath, {"-p", joined(pids, ","), "-o", "pid=,lstart="}, 15); }, logProcessListFailure);
    // No value means that the lookup itself failed. A process that has ended by now is simply
    // missing from the table.
    if (!listed) return std::nullopt;
    const ShellCommandResult& result = *listed;
    for (const auto& line : splitLines(result.stdoutText())) {
        auto pieces = splitFields(line, 2);
        if (pieces.size() != 2) continue;
        auto pid = parseInt32(pieces[0]);
        if (!pid) continue;
        // The start time contains blanks of its own, so it is taken as the whole rest of the line
        // and kept as text.
        table[*pid] = trim(pieces[1]);
    }
    return table;
}

}  // namespace moorwick
