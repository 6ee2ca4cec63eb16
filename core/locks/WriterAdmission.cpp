/*
 * Lets the program write its live data folder only while every running instance it finds has
 * announced, in a file named after its process number, that it follows the same writing
 * convention. A writer first registers itself by putting its identity, data folder and
 * capabilities into the presence folder. It then compares a snapshot of running processes with
 * those files, giving a process that has just started a short time to register. A background pass
 * removes the files of exited processes, renaming each one before deletion so that a live
 * registration is not lost. The instances share no memory for this: they meet in the presence
 * folder, and a file lock keeps two pruning passes apart.
 */
#include "core/locks/WriterAdmission.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/Probe.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/ProcessKind.hpp"
#include "platform/files/FileSystem.hpp"

#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace moorwick {
namespace {

// Reasons carried by the errors of a check. A missing presence or a mismatched identity may still
// be cured by waiting; another folder or a missing capability is reported at once.
constexpr const char* kMissingCurrent = textKey("进程列表中缺少当前写入实例");
constexpr const char* kNoPresence = textKey("该运行实例没有可验证的写入能力登记");
constexpr const char* kIdentityMismatch = textKey("登记与当前进程身份或启动时间不符");
constexpr const char* kOtherFolder = textKey("登记属于另一个数据目录");
constexpr const char* kNoCapability = textKey("该运行实例不支持当前安全写入约定");
constexpr const char* kFolderUnverified = textKey("写入能力登记目录的身份无法确认");
// Checked before the read buffer is allocated, so an oversized file costs no memory.
constexpr off_t kMaximumPresenceBytes = 65536;
// With waits of at most 0.025 s, 40 rounds add up to 1 s, the age below which a process is still
// given time to register.
constexpr int kMaximumRegistrationWaits = 40;

// Only the program, as its main declares, may write the user's real data
// folder: a test run (or a process that declared nothing) never does.
bool mayWriteLiveData() { return process_kind::isProgram(); }

Error fileError(int code) { return Error(error_domain::cocoa, code, "无法读取写入能力登记。"); }

// Standardized, and with the links resolved of every part that exists: the
// folder is named alike before and after the first registration creates it,
// also in a home reached through a link.
std::string normalizedFolder(const std::string& path) {
    // Falls back to the standardized path when resolving yields nothing, so an unresolvable path
    // still has a form to compare.
    std::string standardized = volume_facts::standardizedPath(path);
    std::string resolved = path_components::resolvingExistingSymlinks(standardized);
    return resolved.empty() ? standardized : resolved;
}

// Signal 0 delivers nothing and just tests for the process. A failure such as EPERM means it
// exists but belongs to someone else, so ESRCH alone counts as exited.
bool defaultHasExited(int32_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Accepts exactly the form std::to_string gives a positive int32_t, so a name maps to one number
// and back. Ten characters are enough for 2147483647, and the largest ten-digit text still fits a
// long long. `pid` may be set even when the result is false: "007" stores 7 and is then refused,
// so callers must look at the result first.
bool isDecimalPID(const std::string& text, int32_t& pid) {
    if (text.empty() || text.size() > 10) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v <= 0 || v > INT32_MAX) return false;
    pid = static_cast<int32_t>(v);
    return std::to_string(pid) == text;  // no leading zeros
}

}  // namespace

std::string WriterPresence::encoded() const {
    plist::Value v;
    v.set("process", process.encoded());
    v.set("dataDirectoryPath", plist::Value(dataDirectoryPath));
    plist::Array caps;
    for (const auto& c : capabilities) caps.emplace_back(c);
    v.set("capabilities", plist::Value(std::move(caps)));
    return v.serialize(plist::Format::binary);
}

// Requires all three keys and ignores others. An empty capability list decodes without error and
// is refused later, when the check looks for the capability; repeated entries collapse in the set.
WriterPresence WriterPresence::decode(const std::string& bytes) {
    auto v = plist::Value::parse(bytes);
    auto process = v.find("process");
    auto folder = v.string("dataDirectoryPath");
    auto caps = v.find("capabilities");
    if (!process || !folder || !caps || !caps->isArray())
        throw Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "写入能力登记已损坏。");
    WriterPresence p;
    p.process = WriterProcessIdentity::decode(*process);
    p.dataDirectoryPath = *folder;
    for (const auto& c : *caps->arrayValue()) {
        auto s = c.stringValue();
        if (!s) throw Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "写入能力登记已损坏。");
        p.capabilities.insert(*s);
    }
    return p;
}

// An empty function argument is replaced by the system's own source, so a caller can substitute
// just the parts it needs. The folder is stored as given and later compared as text with the one
// in each presence, so it has to be in normalized form already, as live() passes it.
WriterAdmission::WriterAdmission(std::string dataDirectory, CurrentProcess currentProcess,
                                 ProcessSnapshot processSnapshot, Clock clock, Wait waitForRegistration)
    : dataDirectory_(std::move(dataDirectory)),
      currentProcess_(currentProcess ? std::move(currentProcess)
                                     : CurrentProcess([] { return identity(static_cast<int32_t>(::getpid())); })),
      processSnapshot_(processSnapshot ? std::move(processSnapshot)
                                       : ProcessSnapshot([] { return runningMoorwickProcesses(); })),
      clock_(clock ? std::move(clock) : Clock([] {
          // Wall-clock seconds since the epoch, because the value is subtracted from process start
          // times and not from another reading of this clock.
          return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      })),
      waitForRegistration_(waitForRegistration
                               ? std::move(waitForRegistration)
                               : Wait([](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); })) {}

std::string WriterAdmission::liveDataDirectory() { return normalizedFolder(user_paths::applicationSupport()); }

WriterAdmission WriterAdmission::live() { return WriterAdmission(liveDataDirectory()); }

std::string WriterAdmission::presenceFolder() const { return path_components::appending(dataDirectory_, presenceFolderName); }

std::string WriterAdmission::presencePath(int32_t processID) const {
    return presenceFolder() + "/" + std::to_string(processID) + ".plist";
}

// Checks without registering, so the process must have registered earlier or its own missing
// presence makes the check fail. Folders other than the live one are let through unchecked.
void WriterAdmission::recheck(const std::string& dataDirectory) {
    if (normalizedFolder(dataDirectory) != liveDataDirectory()) return;
    if (!mayWriteLiveData()) throw WriterAdmissionError::defaultDataInTests();
    live().checkCurrentWriters();
}

// Registers before checking because the check covers the calling process too: without its own
// presence it would be held up and then refused.
void WriterAdmission::prepareForWrite(const std::string& dataDirectory) {
    if (normalizedFolder(dataDirectory) != liveDataDirectory()) return;
    if (!mayWriteLiveData()) throw WriterAdmissionError::defaultDataInTests();
    live().registerCurrentProcess();
    live().checkCurrentWriters();
}

// Unlike the two calls above, it returns quietly where live data may not be written. Registration
// is finished when this returns; pruning goes on in a detached thread that builds its own object
// and so needs nothing from the caller.
void WriterAdmission::registerCurrentWriter() {
    if (!mayWriteLiveData()) return;
    live().registerCurrentProcess();
    std::thread([] {
        [[maybe_unused]] int ignored = ::nice(10);  // background upkeep: stay out of the way of the interface and the jobs
        live().pruneExitedPresences(256, 64, 0.02, true);
    }).detach();
}

// A presence left by an exited process with the same number carries another identity, so it
// compares unequal and is overwritten.
void WriterAdmission::registerCurrentProcess() const {
    WriterProcessIdentity id = currentProcess_();
    WriterPresence presence{id, dataDirectory_, {capability}};
    preparePresenceDirectory();
    bool unchanged = false;
    // Missing or damaged: written anew below.
    ignoreFailure([&] { unchanged = readPresence(id.processID) == presence; });
    if (unchanged) return;  // nothing to write
    DurableFileIO::write(presence.encoded(), presencePath(id.processID));
}

void WriterAdmission::preparePresenceDirectory() const {
    const std::string folder = presenceFolder();
    struct stat st {};
    if (files::lstat(folder.c_str(), &st) != 0) {
        user_paths::createDirectories(dataDirectory_, 0700);
        // EEXIST is accepted because another instance may create the folder between the lookup and
        // this call; what is there then is judged below.
        if (files::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw lastPosixError(folder);
    }
    // Looks again without following links, whoever created the folder: a link, a plain file or
    // another user's folder stops the registration.
    if (files::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw WriterAdmissionError::inspectionFailed(std::nullopt, kFolderUnverified);
}

// Opens the file relative to the already verified folder descriptor, so replacing the folder's
// path in between cannot redirect the read. Each failure is thrown as an Error, which the check
// treats as a presence not yet there.
WriterPresence WriterAdmission::readPresence(int32_t processID) const {
    UniqueFd dir(files::open(presenceFolder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) throw fileError(cocoa_code::fileReadNoSuchFile);
    struct stat st {};
    if (files::fstat(dir.fd, &st) != 0 || st.st_uid != ::geteuid()) throw fileError(cocoa_code::fileReadCorruptFile);
    const std::string name = std::to_string(processID) + ".plist";
    // O_NONBLOCK keeps the open from hanging on a FIFO of that name; the type check below then
    // refuses it.
    UniqueFd file(files::openat(dir.fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0) throw fileError(cocoa_code::fileReadNoSuchFile);
    if (files::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size < 1 ||
        st.st_size > kMaximumPresenceBytes)
        throw fileError(cocoa_code::fileReadCorruptFile);
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    // A read may return fewer bytes than asked, so it repeats until the size seen by fstat is
    // reached. End of file before that means the file shrank, and it counts as damaged.
    while (done < bytes.size()) {
        ssize_t n = files::read(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw fileError(cocoa_code::fileReadCorruptFile);
        done += static_cast<size_t>(n);
    }
    return WriterPresence::decode(bytes);
}

// Returns only after one whole snapshot has passed. The first process without a matching presence
// ends the round; it is waited for or refused, and the next round starts over with a new snapshot.
void WriterAdmission::checkCurrentWriters() const {
    std::vector<WriterProcessIdentity> snapshot = processSnapshot_();
    for (int attempts = 0;; ++attempts) {
        WriterProcessIdentity current = currentProcess_();
        // A list that lacks the caller itself cannot be relied on to show the others, so the check
        // fails instead of passing on an incomplete list.
        if (std::find(snapshot.begin(), snapshot.end(), current) == snapshot.end())
            throw WriterAdmissionError::inspectionFailed(current.processID, kMissingCurrent);
        std::optional<WriterProcessIdentity> pending;
        const char* pendingReason = nullptr;
        for (const auto& p : snapshot) {
            WriterPresence presence;
            try {
                presence = readPresence(p.processID);
            } catch (const Error&) {
                pending = p;
                pendingReason = kNoPresence;
                break;
            }
            // The file may stem from an earlier process with this number while the new one has yet
            // to overwrite it, so this is treated like a missing presence.
            if (!(presence.process == p)) {
                pending = p;
                pendingReason = kIdentityMismatch;
                break;
            }
            // Here the identity already matches, so the process has registered and waiting would
            // change nothing.
            if (presence.dataDirectoryPath != dataDirectory_) throw WriterAdmissionError::incompatibleWriter(p, kOtherFolder);
            if (!presence.capabilities.count(capability)) throw WriterAdmissionError::incompatibleWriter(p, kNoCapability);
        }
        if (!pending) return;
        if (attempts == kMaximumRegistrationWaits) throw WriterAdmissionError::incompatibleWriter(*pending, pendingReason);
        // If the process has exited meanwhile, it is neither waited for nor reported; the next
        // round simply runs without it.
        auto fresh = processSnapshot_();
        if (std::find(fresh.begin(), fresh.end(), *pending) != fresh.end()) {
            // An instance younger than a second may simply not have registered yet.
            double age = clock_() - (static_cast<double>(pending->startSeconds) +
                                     static_cast<double>(pending->startMicroseconds) / 1e6);
            // At an age of 0.4 s it waits 0.025 s, at 0.99 s just the remaining 0.01 s. A negative
            // age, a start time ahead of the clock, gives no grace and is refused.
            if (age >= 0 && age < 1) waitForRegistration_(std::min(1 - age, 0.025));
            else throw WriterAdmissionError::incompatibleWriter(*pending, pendingReason);
        }
        snapshot = processSnapshot_();
    }
}

// Judges each presence by its process number, claims it by renaming, checks it again and only then
// deletes it. Conditions that prevent the pass, such as a missing folder or a lock already held,
// end it silently, since leftover files can wait for a later run.
void WriterAdmission::pruneExitedPresences(int maximumScanned, int maximumRemoved, double timeBudget,
                                           bool continueInBatches, HasExited hasExited,
                                           std::function<void()> beforeClaim) const {
    if (maximumScanned <= 0 || maximumRemoved <= 0 || timeBudget <= 0) return;
    if (!hasExited) hasExited = &defaultHasExited;
    double start = systemUptime();
    UniqueFd dir(files::open(presenceFolder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) return;
    struct stat st {};
    // Any permission for group or others stops the pass: 0700 goes on, 0755 does not.
    if (files::fstat(dir.fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) return;
    UniqueFd lock(files::openat(dir.fd, ".collection-lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.fd < 0) return;
    if (files::fstat(lock.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
    // Another process pruning at the same time gives up at once.
    if (files::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) return;
    struct Unlock {
        int fd;
        ~Unlock() { files::flock(fd, LOCK_UN); }
    } unlock{lock.fd};
    // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and
    // dir.fd stays usable for the calls relative to the folder.
    int duplicate = ::dup(dir.fd);
    if (duplicate < 0) return;
    DIR* stream = ::fdopendir(duplicate);
    if (!stream) {
        ::close(duplicate);
        return;
    }
    struct Closer {
        DIR* s;
        ~Closer() { ::closedir(s); }
    } closer{stream};

    int scanned = 0, claimed = 0, removed = 0;
    for (;;) {
        // The limits apply to one batch. With 256 and 64, the pass pauses after 256 entries or 64
        // claims, whichever comes first, unless the time runs out earlier; in batch mode the
        // counters restart and reading goes on from the same place in the folder.
        if (scanned >= maximumScanned || claimed >= maximumRemoved || systemUptime() - start >= timeBudget) {
            if (!continueInBatches) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            start = systemUptime();
            scanned = claimed = 0;
        }
        dirent* entry = ::readdir(stream);
        if (!entry) break;
        ++scanned;
        const std::string name = entry->d_name;
        if (name.rfind(".claim-", 0) == 0) {
            // A pruner died between claim and removal: put the file back to be judged again.
            if (auto n = claimPID(name)) fs_calls::renameExclusive(dir.fd, name, dir.fd, std::to_string(*n) + ".plist");
            continue;
        }
        if (name.size() <= 6 || name.compare(name.size() - 6, 6, ".plist") != 0) continue;
        int32_t pid = 0;
        if (!isDecimalPID(name.substr(0, name.size() - 6), pid)) continue;
        // The cheap test comes first, so files of running processes are not even looked up.
        if (!hasExited(pid)) continue;
        struct stat before {};
        if (files::fstatat(dir.fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode) ||
            before.st_uid != ::geteuid() || before.st_nlink != 1)
            continue;
        if (beforeClaim) beforeClaim();
        // Counted before the rename, so failed claims use up the batch limit as well.
        ++claimed;
        const std::string claim = ".claim-" + std::to_string(pid) + "-" + uuid_text::random();
        if (fs_calls::renameExclusive(dir.fd, name, dir.fd, claim) != 0) continue;
        // A new process with the same number may have replaced the file between the first lookup
        // and the rename. Comparing device, inode, size and modification time shows whether the
        // claimed file is the one that was judged.
        struct stat after {};
        bool unchanged = files::fstatat(dir.fd, claim.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 &&
                         after.st_dev == before.st_dev && after.st_ino == before.st_ino &&
                         after.st_size == before.st_size && after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                         after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
        // The exit is tested a second time because the number may have been given to a new process
        // since the first test.
        if (unchanged && hasExited(pid) && files::unlinkat(dir.fd, claim.c_str(), 0) == 0) {
            ++removed;
            continue;
        }
        // Changed, or the number runs again: never delete a presence that may be live.
        fs_calls::renameExclusive(dir.fd, claim, dir.fd, name);
    }
    if (removed > 0)
        AppLogger::shared().logContext("回收已退出进程的写入登记", {{"removed", std::to_string(removed)}}, LogLevel::trace);
}

// Stops splitting after two parts so that the dashes inside the UUID stay together: ".claim-123-"
// followed by a UUID gives ".claim", "123" and the whole UUID. ".claim-123" gives two parts and no
// result. The first part is not checked here; the caller has already matched the prefix.
std::optional<int32_t> WriterAdmission::claimPID(const std::string& name) {
    // Split at "-" at most twice, dropping empty parts: "", "claim"... -> ".claim", pid, UUID.
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() < 2) {
        size_t dash = name.find('-', start);
        if (dash == std::string::npos) break;
        if (dash > start) parts.push_back(name.substr(start, dash - start));
        start = dash + 1;
    }
    if (start < name.size()) parts.push_back(name.substr(start));
    if (parts.size() != 3) return std::nullopt;
    int32_t pid = 0;
    if (!isDecimalPID(parts[1], pid) || !uuid_text::isValid(parts[2])) return std::nullopt;
    return pid;
}

// Ties the number to one particular process: the executable must match, and the presence must hold
// the full identity just read, so a file left by an earlier process with this number does not
// count.
bool WriterAdmission::isProcessCompliantWriter(int32_t pid, const std::string& expectedExecutablePath,
                                               const std::string& dataDirectory) {
    // No readable presence: not a compliant writer.
    return probeOr(
        [&] {
            WriterProcessIdentity id = identity(pid);
            if (normalizedFolder(id.executablePath) != normalizedFolder(expectedExecutablePath)) return false;
            // Normalized as for the live folder, because both the place of the presence and the
            // comparison with its recorded path depend on the same spelling.
            const std::string folder = normalizedFolder(dataDirectory);
            WriterPresence presence = WriterAdmission(folder).readPresence(pid);
            return presence.process == id && presence.dataDirectoryPath == folder &&
                   presence.capabilities.count(capability) > 0;
        },
        false, logsCause("无法确认写入进程的登记", {{"pid", std::to_string(pid)}, {"path", dataDirectory}}));
}

}  // namespace moorwick
