#pragma once
// The diagnostics package: a zip archive, made by the system's archiving
// tool, of one folder holding the summary of the installation and its log
// settings, the recent operations and failures, optionally the application
// inventory, and copies of the recent text and trace logs, everything passed
// through one redaction session so that it can be shared. The map that turns
// the session's tokens back stays on this machine.
#include "core/diagnostics/DiagnosticCommand.hpp"
#include "core/diagnostics/DiagnosticExportInterface.hpp"
#include "core/log/LogText.hpp"
#include "core/log/OperationSummaries.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class AppLogger;
class DiagnosticRedactionSession;

class DiagnosticPackageExport {
public:
    static DiagnosticPackageExport& shared();  // for the shared log
    explicit DiagnosticPackageExport(AppLogger& logger, DiagnosticCommands commands = {});

    // Main thread: asks for the destination and options, exports in the
    // background while the interface shows that it works, then says where
    // the archive is with a way to show it (or reveals it at once when the
    // interface offers no choice), or shows the failure. A second call while
    // one export runs does nothing.
    void exportDiagnosticPackageInteractively();
    bool diagnosticExportInProgress() const { return inProgress_; }

    // The archive written to `destination` (replacing what is there); throws.
    void exportDiagnosticArchive(const std::string& destination, bool includeAppInventory, bool includeFullFileNames);
    // The zip in a work folder of its own, which the caller removes; throws.
    std::string createDiagnosticArchive(bool includeAppInventory, bool includeFullFileNames);
    // The package folder made inside `folder`; `guardianSummary` replaces the
    // update guardian's section when given. Throws.
    std::string buildDiagnosticPackage(const std::string& folder, bool includeAppInventory, bool includeFullFileNames,
                                       const std::optional<std::vector<std::string>>& guardianSummary);

    static std::string buildDiagnosticSummaryText(const std::map<std::string, std::string>& metadata,
                                                  const std::optional<OperationSummaryRecord>& lastFailure,
                                                  size_t operationCount);
    // Detail keys whose values are volume names, in every language of the bundle.
    static const std::vector<std::string>& volumeNameLabels();
    std::string defaultDiagnosticArchiveName() const;

    void setDiagnosticCommands(DiagnosticCommands commands);
    DiagnosticCommands diagnosticCommands() const;

private:
    struct LogSnapshot;
    void revealExportedArchive(const DiagnosticExportInterface::Hooks& hooks, const std::string& destination);
    LogSnapshot snapshotLog(bool includeAppInventory, DiagnosticRedactionSession& session);
    std::map<std::string, LogText> summaryMetadata(const LogSnapshot& snapshot, const DiagnosticRedactionSession& session,
                                                       const std::string& generated, bool includeAppInventory,
                                                       bool includeFullFileNames,
                                                       const std::optional<std::vector<std::string>>& guardianSummary);
    void writeMembers(const std::string& package, const LogSnapshot& snapshot,
                      const std::map<std::string, LogText>& metadata, bool includeAppInventory,
                      DiagnosticRedactionSession& session);
    void saveRedactionMap(const DiagnosticRedactionSession& session, const std::string& generated);

    AppLogger& logger_;
    std::atomic<bool> inProgress_{false};  // set and cleared on the main thread
    mutable std::mutex commandsMutex_;
    DiagnosticCommands commands_;
};

}  // namespace moorwick
