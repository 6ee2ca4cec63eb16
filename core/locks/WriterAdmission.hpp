#pragma once
// The shared records in the program's data folder are written only while
// every running instance of the program for this user has declared, in a
// presence file, that it follows the current safe-writing rules for this very
// data folder. An instance that cannot be verified blocks all writing.
#include "core/locks/WriterProcessIdentity.hpp"
#include "platform/processes/RunningProcesses.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

struct WriterPresence {
    WriterProcessIdentity process;
    std::string dataDirectoryPath;
    std::set<std::string> capabilities;

    bool operator==(const WriterPresence&) const = default;
    // One binary property list per process.
    std::string encoded() const;
    static WriterPresence decode(const std::string& bytes);
};

class WriterAdmission {
public:
    static constexpr const char* capability = "moorwick-verified-writer-v8-manual-mount-pause";
    static constexpr const char* presenceFolderName = ".writer-presence";

    using CurrentProcess = std::function<WriterProcessIdentity()>;
    using ProcessSnapshot = std::function<std::vector<WriterProcessIdentity>()>;
    using Clock = std::function<double()>;
    using Wait = std::function<void(double seconds)>;

    explicit WriterAdmission(std::string dataDirectory, CurrentProcess currentProcess = {},
                             ProcessSnapshot processSnapshot = {}, Clock clock = {}, Wait waitForRegistration = {});

    // An instance for the real data folder (~/Library/Application Support/Moorwick).
    static WriterAdmission live();
    static std::string liveDataDirectory();

    const std::string& dataDirectory() const { return dataDirectory_; }

    // --- Static operations ---
    // The check before writing a shared record in `dataDirectory`.
    static void recheck(const std::string& dataDirectory);
    // Registration and check before taking the operation lock.
    static void prepareForWrite(const std::string& dataDirectory);
    // Start-up registration; prunes presences of exited processes in the background.
    static void registerCurrentWriter();
    static bool isProcessCompliantWriter(int32_t pid, const std::string& expectedExecutablePath,
                                         const std::string& dataDirectory);
    static std::optional<int32_t> claimPID(const std::string& name);

    // --- Process identity of running instances ---
    struct ProcessReading {
        std::optional<running_processes::ProcessRecord> record;
        std::optional<std::string> executablePath;
    };
    using Inspect = std::function<ProcessReading(int32_t)>;

    static WriterProcessIdentity identity(int32_t processID);
    static std::optional<std::string> executablePath(int32_t processID);
    static bool matchesRunningProcess(const WriterProcessIdentity& identity);
    static std::vector<int32_t> currentUserProcessIDs();
    static std::vector<WriterProcessIdentity> runningMoorwickProcesses(
        const std::optional<std::vector<int32_t>>& processIDs = std::nullopt, const Inspect& inspect = {});
    static bool isMoorwickExecutable(const std::string& path);

    // --- Instance operations ---
    void registerCurrentProcess() const;
    void preparePresenceDirectory() const;
    WriterPresence readPresence(int32_t processID) const;
    void checkCurrentWriters() const;
    using HasExited = std::function<bool(int32_t)>;
    void pruneExitedPresences(int maximumScanned, int maximumRemoved, double timeBudget, bool continueInBatches,
                              HasExited hasExited = {}, std::function<void()> beforeClaim = {}) const;

private:
    std::string presenceFolder() const;
    std::string presencePath(int32_t processID) const;

    std::string dataDirectory_;
    CurrentProcess currentProcess_;
    ProcessSnapshot processSnapshot_;
    Clock clock_;
    Wait waitForRegistration_;
};

}  // namespace moorwick
