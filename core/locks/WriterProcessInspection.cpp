// The kernel-facing half of writer admission: identities of processes and the
// running instances of the program for the current user.
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/Probe.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <cerrno>
#include <strings.h>
#include <unistd.h>

namespace moorwick {
namespace {

constexpr const char* kUnreadableIdentity = textKey("无法读取内核进程身份");
constexpr const char* kUnlistable = textKey("无法列出当前用户的运行进程");
constexpr const char* kChanged = textKey("检查期间进程身份发生变化");
constexpr const char* kCandidateUnreadable = textKey("运行实例的启动时间或可执行文件路径暂不可读");
constexpr const char* kBundleIdentifier = "com.quorlen.Moorwick";

bool equalsIgnoringCase(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// Whether the process is gone: the probe fails with ESRCH.
bool hasExited(int32_t pid) { return !running_processes::probe(pid) && errno == ESRCH; }

// Record and path come from two separate calls, so the process may exit or change between them and
// either half may be absent alone.
WriterAdmission::ProcessReading readProcess(int32_t pid) {
    return {running_processes::record(pid), WriterAdmission::executablePath(pid)};
}

}  // namespace

// An empty path counts as unreadable. Standardizing gives later equality checks one spelling of
// the same path.
std::optional<std::string> WriterAdmission::executablePath(int32_t processID) {
    auto path = running_processes::executablePath(processID);
    if (!path || path->empty()) return std::nullopt;
    return volume_facts::standardizedPath(*path);
}

// Both halves must be readable; a partly filled identity is not returned, since it could not be
// compared reliably.
WriterProcessIdentity WriterAdmission::identity(int32_t processID) {
    auto record = running_processes::record(processID);
    auto path = executablePath(processID);
    if (!record || !path) throw WriterAdmissionError::inspectionFailed(processID, kUnreadableIdentity);
    return {processID, record->effectiveUserID, record->startSeconds, record->startMicroseconds, *path};
}

// All five fields must agree, so a reused process number does not match: number 500 started at
// second 1000 differs from number 500 started at second 2000.
bool WriterAdmission::matchesRunningProcess(const WriterProcessIdentity& expected) {
    // A process that cannot be inspected is not the one expected.
    return probeOr([&] { return identity(expected.processID) == expected; }, false,
                   logsCause("无法检查写入进程", {{"pid", std::to_string(expected.processID)}}));
}

std::vector<int32_t> WriterAdmission::currentUserProcessIDs() {
    std::vector<int32_t> ids;
    // The calling process itself runs under this effective user, so an empty list means the
    // listing failed, not that nothing is running.
    if (running_processes::processIDs(static_cast<uint32_t>(::geteuid()), ids) != 0 || ids.empty())
        throw WriterAdmissionError::inspectionFailed(std::nullopt, kUnlistable);
    ids.erase(std::remove_if(ids.begin(), ids.end(), [](int32_t p) { return p <= 0; }), ids.end());
    // unique drops only neighbouring duplicates, so the sort has to come first: {7, 0, 3, 7}
    // becomes {3, 7}.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Processes that exit during the scan are skipped, but one candidate that stays unreadable or
// changes throws away the whole list, so callers never take a partial list for a full one. An
// empty processIDs list scans nothing; only an absent one asks the kernel.
std::vector<WriterProcessIdentity> WriterAdmission::runningMoorwickProcesses(
    const std::optional<std::vector<int32_t>>& processIDs, const Inspect& inspect) {
    const std::vector<int32_t> pids = processIDs ? *processIDs : currentUserProcessIDs();
    const int32_t self = static_cast<int32_t>(::getpid());
    std::vector<WriterProcessIdentity> out;
    for (int32_t pid : pids) {
        ProcessReading first = inspect ? inspect(pid) : readProcess(pid);
        // A missing record alone does not prove an exit, since the read can fail for other
        // reasons. Without ESRCH the process goes on to the candidate test, where its path can
        // still identify it.
        if (!first.record && hasExited(pid)) continue;
        // This process counts whatever its name, so failing to read its own identity is reported
        // rather than passed over.
        bool candidate = pid == self || (first.record && equalsIgnoringCase(first.record->name, "Moorwick")) ||
                         (first.executablePath && isMoorwickExecutable(*first.executablePath));
        if (!candidate) continue;
        if (!first.record || !first.executablePath) {
            if (hasExited(pid)) continue;
            throw WriterAdmissionError::inspectionFailed(pid, kCandidateUnreadable);
        }
        // Read again: a process that changed under the first reading is not the one we saw.
        ProcessReading second = readProcess(pid);
        const char* problem = nullptr;
        // The start time exposes a reused number, while the path exposes a process that replaced
        // its executable and kept both number and start time.
        if (!second.record || !second.executablePath) {
            problem = kUnreadableIdentity;
        } else if (second.record->effectiveUserID != first.record->effectiveUserID ||
                   second.record->startSeconds != first.record->startSeconds ||
                   second.record->startMicroseconds != first.record->startMicroseconds ||
                   *second.executablePath != *first.executablePath) {
            problem = kChanged;
        }
        if (problem) {
            // An exit after the first reading excuses either problem. If the number already
            // belongs to a new process, the probe succeeds and the change is reported.
            if (hasExited(pid)) continue;
            throw WriterAdmissionError::inspectionFailed(pid, problem);
        }
        out.push_back({pid, first.record->effectiveUserID, first.record->startSeconds,
                       first.record->startMicroseconds, *first.executablePath});
    }
    // A caller may supply process IDs in any order; the result is ordered by number regardless.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.processID < b.processID; });
    return out;
}

// The file name is tried first, then the enclosing folders. For
// /Applications/Moorwick.app/Contents/MacOS/Helper the name fails, the walk passes MacOS and
// Contents, and the property list of Moorwick.app decides.
bool WriterAdmission::isMoorwickExecutable(const std::string& path) {
    if (equalsIgnoringCase(path_components::lastComponent(path), "Moorwick")) return true;
    std::string folder = path_components::parent(volume_facts::standardizedPath(path));
    while (!folder.empty() && folder != "/" && folder != ".") {
        std::string name = path_components::lastComponent(folder);
        auto dot = name.rfind('.');
        if (dot != std::string::npos && equalsIgnoringCase(name.substr(dot + 1), "app")) {
            // A bundle without a readable Info.plist is not the program.
            auto info = plist::Value::tryReadFile(folder + "/Contents/Info.plist");
            // The innermost bundle settles the answer and ends the walk, so a nested application
            // with its own identifier does not count, even inside the program's bundle.
            return info && info->string("CFBundleIdentifier") == std::optional<std::string>(kBundleIdentifier);
        }
        folder = path_components::parent(folder);
    }
    return false;
}

}  // namespace moorwick
