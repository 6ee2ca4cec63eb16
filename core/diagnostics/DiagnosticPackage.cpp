// The diagnostics package: a redacted zip archive of the summary, recent
// operations and failures, the application inventory and the recent logs.
#include "core/diagnostics/DiagnosticExportInterface.hpp"
#include "core/log/DiagnosticRedactionMapStore.hpp"
#include "core/diagnostics/DiagnosticRedactionSession.hpp"
#include "core/diagnostics/DiagnosticSections.hpp"
#include "core/diagnostics/MainBundleInfo.hpp"
#include "platform/portable/WorkFolderRemoval.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizationBundle.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/l10n/SystemLanguages.hpp"
#include "core/log/AppLogger.hpp"
#include "core/log/AtomicTextFile.hpp"
#include "core/log/LogIdentifiers.hpp"
#include "core/log/LogRecordCoding.hpp"
#include "core/log/SerialQueue.hpp"
#include "platform/workspace/FileViewer.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/system/UserPaths.hpp"

#include <nlohmann/json.hpp>
#include <unicode/coll.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace moorwick {
namespace {

// Begins the names of the proposed archive, the temporary work folder and the package folder
// inside it.
constexpr const char* packagePrefix = "Moorwick-Diagnostic-";

// Loads the whole file into memory. A failed open is reported from errno, but a read that breaks
// off is reported as EIO, because the stream does not say which error it met.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw lastPosixError(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw posixError(EIO, path);
    return ss.str();
}

// Creates one level only and fails if the name exists, so a folder left by someone else is never
// reused. Mode 0700 keeps other users out of what is collected in it.
void makeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0) throw lastPosixError(path);
}

std::string sizeText(int64_t bytes) {
    if (bytes < 1) return "0 KB";
    return LocalizedByteCountFormatter::string(bytes, byte_units::kb | byte_units::mb);
}

// A success with a warning counts as a failure here, so it is listed in recent-failures.json and
// can become the last failure in the summary text.
bool isFailure(const std::string& result) {
    return result == "failed" || result == "rolled_back" || result == "success_with_warning";
}

// Encodes, parses back into plain values, redacts and writes sorted and pretty-printed.
void writeJSON(const nlohmann::json& value, const std::string& path, DiagnosticRedactionSession& session) {
    // Bytes that are not UTF-8 (file names of any kind) are replaced, never fatal.
    auto plain = nlohmann::json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    auto redacted = session.redactJSONValue(plain, std::nullopt);
    // Redaction is finished in memory before anything is written, so the unredacted JSON never
    // reaches the package folder.
    replaceFileAtomically(path, redacted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", 0644);
}

// Merges the lists of all scopes and orders them by scope, then by name. Numeric collation
// compares digit runs as numbers, so "App 2" comes before "App 10". The stable sort leaves entries
// with equal scope and name in their order.
std::vector<AppLogger::AppInventoryEntry> sortedInventory(
    const std::map<std::string, std::vector<AppLogger::AppInventoryEntry>>& byScope) {
    std::vector<AppLogger::AppInventoryEntry> all;
    for (const auto& [scope, entries] : byScope) all.insert(all.end(), entries.begin(), entries.end());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status)) collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    std::stable_sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
        if (a.scope != b.scope) return a.scope < b.scope;
        // Without a collator the names are compared byte by byte, which still gives a fixed order,
        // but one where "App 10" precedes "App 2".
        if (!collator) return a.name < b.name;
        UErrorCode s = U_ZERO_ERROR;
        return collator->compareUTF8(a.name, b.name, s) == UCOL_LESS;
    });
    return all;
}

}  // namespace

// The list is built once, at the first call, and the returned reference stays valid afterwards.
// Besides the fixed labels it holds the label's translation in each localization of the bundle, so
// the redaction session knows the label in languages other than the current one. Translations
// already in the list are not added twice.
const std::vector<std::string>& AppLogger::volumeNameLabels() {
    static const std::vector<std::string> labels = [] {
        std::vector<std::string> out = {"volume", "volume_name", "drive_name", "卷名称", "Volume Name"};
        const auto& bundle = LocalizationBundle::main();
        for (const auto& code : bundle.localizations())
            if (auto t = bundle.lookup(code, "卷名称"); t && std::find(out.begin(), out.end(), *t) == out.end())
                out.push_back(*t);
        return out;
    }();
    return labels;
}

std::string AppLogger::defaultDiagnosticArchiveName() {
    return std::string(packagePrefix) + formatArchiveName(Clock::now()) + ".zip";
}

bool AppLogger::diagnosticExportInProgress() const { return diagnosticExportInProgress_; }

// The flag admits one export at a time. It is set before the dialog opens and cleared when the
// dialog is cancelled, when the failure alert is closed, or when finish ends without an alert. A
// new way out of this flow must clear it too, or later exports are turned away at the first line.
void AppLogger::exportDiagnosticPackageInteractively() {
    if (diagnosticExportInProgress_) return;
    auto hooks = DiagnosticExportInterface::installed();
    // Checked before the flag is set, since without a dialog no completion would run to clear it.
    if (!hooks.presentDialog) return;  // no interface in this process
    diagnosticExportInProgress_ = true;
    // The hooks are captured by copy, so a later install does not change them halfway through this
    // export.
    hooks.presentDialog(defaultDiagnosticArchiveName(), [this, hooks](std::optional<DiagnosticExportOptions> options) {
        if (!options) {
            diagnosticExportInProgress_ = false;
            return;
        }
        // Building and compressing the package can take a while, so it runs on a thread of its
        // own. The thread is detached and captures this as a plain pointer: the logger has to
        // outlive it. Failures are turned into text here, because an exception that leaves a
        // thread's function ends the process.
        std::thread([this, hooks, options = *options] {
            std::optional<std::string> failure;
            try {
                exportDiagnosticArchive(options.destinationURL, options.includeAppInventory, options.includeFullFileNames);
            } catch (const Error& e) {
                failure = localizedDescription(e);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            auto finish = [this, hooks, failure, destination = options.destinationURL] {
                if (failure && hooks.showAlert) {
                    // The flag stays set while the alert is open, and the alert's closed callback
                    // clears it, so no second export starts behind the message.
                    hooks.showAlert(localized("导出诊断包失败"), *failure, localized("好的"),
                                    [this] { diagnosticExportInProgress_ = false; });
                    return;
                }
                if (!failure) {
                    if (hooks.reveal) hooks.reveal(destination);
                    else revealInFileViewer({destination});
                }
                diagnosticExportInProgress_ = false;
            };
            // Without a main-thread hook, finish runs directly on the worker thread, and so do the
            // hooks it calls.
            if (hooks.runOnMainThread) hooks.runOnMainThread(finish);
            else finish();
        }).detach();
    });
}

// Builds the archive in a temporary work folder, copies its bytes to the destination and removes
// the work folder whether or not the copy succeeds. The destination is not touched until the
// archive is complete, so a failure in building or compressing leaves an existing file there as it
// was.
void AppLogger::exportDiagnosticArchive(const std::string& destination, bool includeAppInventory,
                                        bool includeFullFileNames) {
    try {
        std::string zip = createDiagnosticArchive(includeAppInventory, includeFullFileNames);
        // The archive lies directly in the work folder, so its parent is what has to be removed:
        // "/tmp/work/package.zip" gives "/tmp/work".
        std::string workFolder = zip.substr(0, zip.find_last_of('/'));
        try {
            replaceFileAtomically(destination, readWholeFile(zip), 0644);
        } catch (...) {
            work_folder::remove(workFolder);
            throw;
        }
        work_folder::remove(workFolder);
        logContext(localized("诊断包导出完成"),
                   {{"destination", destination},
                    {"redaction_mode", includeFullFileNames ? "share_safe_full_paths" : "share_safe_redacted_paths"},
                    {"app_inventory_included", includeAppInventory ? "true" : "false"},
                    {"full_file_names_included", includeFullFileNames ? "true" : "false"}},
                   "DIAG");
    } catch (const Error& e) {
        // The fixed code comes first, followed by the details of the error itself. The error is
        // then thrown on, so the caller can still show it.
        LogDetails details{{"error_code", "LOG-EXPORT-FAILED"}};
        auto more = errorDetails(e, "error");
        details.insert(details.end(), more.begin(), more.end());
        logContext(localized("导出诊断包失败"), details, "ERROR");
        throw;
    }
}

// Returns the path of a finished archive inside a new work folder. On success the caller owns that
// folder and must remove it; when building fails or the command throws an Error, it is removed
// here.
std::string AppLogger::createDiagnosticArchive(bool includeAppInventory, bool includeFullFileNames) {
    // The random part gives each export its own folder, even when two begin at the same moment.
    std::string workFolder = temporaryDirectory() + "/" + packagePrefix + log_ids::randomUUIDText();
    user_paths::createDirectories(temporaryDirectory());
    makeFolder(workFolder);
    std::string package;
    try {
        package = buildDiagnosticPackage(workFolder, includeAppInventory, includeFullFileNames, std::nullopt);
    } catch (...) {
        work_folder::remove(workFolder);
        throw;
    }
    // The archive takes the package folder's name and is placed beside it, not inside it, so that
    // it does not become part of its own input.
    std::string zip = workFolder + "/" + package.substr(package.find_last_of('/') + 1) + ".zip";
    try {
        runDiagnosticCommand(diagnosticCommands().ditto, {"-c", "-k", "--sequesterRsrc", "--keepParent", package, zip}, 30,
                             4194304);
    } catch (const Error& e) {
        work_folder::remove(workFolder);
        // The caller gets one general error for any failure of the command, with the command's own
        // error attached as the underlying cause.
        Error failure("Moorwick.AppLogger", 7001, "无法压缩诊断包");
        failure.withUnderlying(e);
        throw failure;
    }
    return zip;
}

// Collects the data, redacts it and writes the members into a new package folder, whose path it
// returns. It does not clean up after a failure: the partly written package stays in the given
// folder, and removing it is up to the caller.
std::string AppLogger::buildDiagnosticPackage(const std::string& folder, bool includeAppInventory,
                                              bool includeFullFileNames,
                                              const std::optional<std::vector<std::string>>& guardianSummary) {
    // 1-2. The package time and folder.
    auto now = Clock::now();
    // One reading of the clock serves the package name, the export ID, the generated_at value and
    // the map record, so they all refer to the same moment.
    std::string generated = formatTimestamp(now);
    std::string package = folder + "/" + packagePrefix + formatArchiveName(now);
    user_paths::createDirectories(folder);
    makeFolder(package);

    // 3. The redaction session.
    std::set<std::string> labels(volumeNameLabels().begin(), volumeNameLabels().end());
    labels.insert("drive_name");
    // All the redaction below goes through this one session, and the map record is made from it at
    // the end. Text redacted by another session would have no entries in that map.
    DiagnosticRedactionSession session(
        DiagnosticRedactionSession::makeExportID(now),
        includeFullFileNames ? DiagnosticRedactionMode::fullPaths : DiagnosticRedactionMode::redactedPaths,
        user_paths::home(), DiagnosticRedactionSession::normalizedHostNames(DiagnosticRedactionSession::currentLocalHostNames()),
        labels, DiagnosticRedactionSession::currentUserNames());

    // 4. One consistent snapshot of this process's log.
    std::optional<CombinedLogContent> mainCopy, traceCopy;
    std::vector<OperationSummaryRecord> summaries;
    std::vector<AppInventoryEntry> inventory;
    int64_t mainSize = 0, traceSize = 0;
    // The log copies, summaries, inventory and sizes are read in one block on the write queue, so
    // that they belong together. Redaction and file writing stay outside it and do not hold the
    // queue up.
    writeQueue_->sync([&] {
        auto set = logFileSet(logFileURL());
        mainCopy = readCombinedLogContent(set.mainArchive, set.mainCurrent, 16777216);
        traceCopy = readCombinedLogContent(set.traceArchive, set.traceCurrent, 8388608);
        summaries = mergedOperationSummaries(set);
        inventory = sortedInventory(latestAppInventoryByScope_);
        // These are the sizes of the files on disk, so they can exceed the exported copies when
        // those are truncated.
        mainSize = fileSizeBytes(set.mainCurrent) + fileSizeBytes(set.mainArchive);
        traceSize = fileSizeBytes(set.traceCurrent) + fileSizeBytes(set.traceArchive);
    });
    // The set inside the block is local to it; this one supplies only the two file names for the
    // summary.
    auto set = logFileSet(logFileURL());
    bool mainTruncated = mainCopy && mainCopy->truncated;
    bool traceTruncated = traceCopy && traceCopy->truncated;
    // A missing main log is replaced by a sentence saying so, and its member is still written. A
    // missing trace log leaves its member out.
    std::string mainText = mainCopy ? mainCopy->content : localized("日志文件不存在或暂时不可读取");
    std::optional<std::string> traceText;
    if (traceCopy) traceText = traceCopy->content;

    // 5. Redacted log copies.
    if (!includeAppInventory) {
        // The inventory also appears as entries in the logs, so leaving out app-inventory.json
        // alone would still export it.
        mainText = removingAppInventoryEntries(mainText);
        if (traceText) traceText = removingAppInventoryEntries(*traceText);
    }
    mainText = session.redactLogText(mainText);
    if (traceText) traceText = session.redactLogText(*traceText);

    // 6-8. Failures and the sections of other subsystems.
    std::vector<OperationSummaryRecord> failures;
    // Keeps the order of the summaries, which matters below: the end of this list is taken as the
    // most recent part.
    for (const auto& r : summaries)
        if (isFailure(r.result)) failures.push_back(r);
    auto joinLines = [](const std::vector<std::string>& lines) {
        std::string out;
        // The line break goes before every line but the first, so "a" and "b" become "a\nb" with
        // no break at the end. An empty list gives an empty string, which the summary text then
        // skips.
        for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
        return out;
    };
    std::string volumeSection = joinLines(DiagnosticSections::volumeStateSection());
    // A summary passed by the caller replaces the section even when it is empty; only a missing
    // one has the section collected here.
    std::string guardianSection = joinLines(guardianSummary ? *guardianSummary : DiagnosticSections::updateGuardianSection());

    // 9. The summary map.
    std::string language = defaults_->string(LanguageManager::selectedLanguageKey).value_or(LanguageManager::systemLanguage);
    // Works without a slash as well: npos + 1 wraps to 0, and the whole string is returned.
    auto leaf = [](const std::string& p) { return p.substr(p.find_last_of('/') + 1); };
    // These values are not yet redacted. The map feeds both diagnostic-summary.json and the
    // summary text, which looks its values up by these names: a key renamed only here would make
    // the text show a fallback or lose a section.
    std::map<std::string, std::string> metadata = {
        {"generated_at", generated},
        {"export_id", session.exportID()},
        {"session_id", sessionID_},
        {"pid", std::to_string(processID_)},
        {"app_version", getAppVersion()},
        {"bundle_id", main_bundle::identifier().value_or(localized("未知"))},
        {"app_language", language},
        {"app_locale", language == LanguageManager::systemLanguage ? SystemLanguages::currentLocaleIdentifier() : language},
        {"system_locale", SystemLanguages::currentLocaleIdentifier()},
        {"timezone", SystemLanguages::currentTimeZoneIdentifier()},
        {"log_file_name", leaf(set.mainCurrent)},
        {"trace_log_file_name", leaf(set.traceCurrent)},
        {"log_file_size", sizeText(mainSize + traceSize)},
        {"main_log_size", sizeText(mainSize)},
        {"trace_log_size", sizeText(traceSize)},
        {"max_log_size", formattedMaxLogSize()},
        {"main_log_export_truncated", mainTruncated ? "true" : "false"},
        {"trace_log_export_truncated", traceTruncated ? "true" : "false"},
        {"redaction_mode", rawValue(session.mode())},
        {"full_file_names_included", includeFullFileNames ? "true" : "false"},
        {"app_inventory_included", includeAppInventory ? "true" : "false"},
        {"recent_operation_count", std::to_string(summaries.size())},
        {"recent_failure_count", std::to_string(failures.size())},
        {"volume_state_inventory", volumeSection},
        {"update_guardian", guardianSection},
    };
    // The key is absent, not zero, when the inventory is excluded, so a reader can tell "left out"
    // from "none found".
    if (includeAppInventory) metadata["app_inventory_count"] = std::to_string(inventory.size());

    // 10. The members, in order; the first failure stops the package.
    nlohmann::json summaryJSON = metadata;
    writeJSON(summaryJSON, package + "/diagnostic-summary.json", session);
    nlohmann::json operations = nlohmann::json::array();
    for (const auto& r : summaries) operations.push_back(log_coding::encode(r));
    writeJSON(operations, package + "/recent-operations.json", session);
    nlohmann::json recentFailures = nlohmann::json::array();
    // Takes the last 20 failures: 25 of them start at index 5, and 20 or fewer at 0. The size is
    // compared before subtracting because it is unsigned, and 3 - 20 would wrap to a huge index.
    // recent_failure_count still gives the full number.
    for (size_t i = failures.size() > 20 ? failures.size() - 20 : 0; i < failures.size(); ++i)
        recentFailures.push_back(log_coding::encode(failures[i]));
    writeJSON(recentFailures, package + "/recent-failures.json", session);
    if (includeAppInventory) {
        nlohmann::json entries = nlohmann::json::array();
        for (const auto& e : inventory) entries.push_back(log_coding::encode(e));
        writeJSON(entries, package + "/app-inventory.json", session);
    }
    std::optional<OperationSummaryRecord> lastFailure;
    if (!failures.empty()) lastFailure = failures.back();
    // The text is assembled from unredacted values and redacted as a whole, just before it is
    // written.
    replaceFileAtomically(package + "/diagnostic-summary.txt",
                          session.redactLogText(buildDiagnosticSummaryText(metadata, lastFailure, summaries.size())));
    replaceFileAtomically(package + "/Moorwick_Log.share-safe.txt", mainText);
    // An empty trace log is left out like a missing one.
    if (traceText && !traceText->empty()) replaceFileAtomically(package + "/Moorwick_Trace.share-safe.txt", *traceText);

    // 11. The map that turns this package's tokens back, kept on this machine only.
    if (auto record = session.makeMapRecord(generated)) {
        // The map is made after the last redaction, so it can cover the tokens of all the members.
        // If saving it fails with an Error, that is reported and the finished package is still
        // returned.
        try {
            DiagnosticRedactionMapStore(diagnosticMapsDirectoryURL(), 10).save(*record);
        } catch (const Error& e) {
            reportLogWriteFailure(e);
        }
    }
    return package;
}

// Builds the readable summary as "key: value" lines under a localized heading. The keys are not
// translated, so they match those in the JSON summary. A key missing from the metadata gets a
// fallback value and never stops the export.
std::string AppLogger::buildDiagnosticSummaryText(const std::map<std::string, std::string>& metadata,
                                                  const std::optional<OperationSummaryRecord>& lastFailure,
                                                  size_t operationCount) {
    auto value = [&](const char* key, const char* fallback) {
        auto it = metadata.find(key);
        return it == metadata.end() ? std::string(fallback) : it->second;
    };
    std::vector<std::string> lines{localized("Moorwick 诊断摘要")};
    for (const char* key : {"generated_at", "export_id", "session_id", "app_version", "app_language", "app_locale",
                            "system_locale", "timezone", "log_file_size", "main_log_size", "trace_log_size", "max_log_size"})
        lines.push_back(std::string(key) + ": " + value(key, "unknown"));
    lines.push_back("redaction_mode: " + value("redaction_mode", "share_safe_redacted_paths"));
    lines.push_back("full_file_names_included: " + value("full_file_names_included", "false"));
    lines.push_back("app_inventory_included: " + value("app_inventory_included", "false"));
    lines.push_back("recent_operation_count: " + std::to_string(operationCount));
    if (!lastFailure) {
        lines.push_back("last_failure: none");
    } else {
        lines.push_back("last_failure_operation_id: " + lastFailure->operationID);
        lines.push_back("last_failure_category: " + lastFailure->category);
        lines.push_back("last_failure_result: " + lastFailure->result);
        lines.push_back("last_failure_error_code: " + lastFailure->errorCode.value_or("none"));
        // The duration line is left out when no duration was recorded, whereas a missing error
        // code is written as "none".
        if (lastFailure->durationMs) lines.push_back("last_failure_duration_ms: " + std::to_string(*lastFailure->durationMs));
    }
    // These two sections can span several lines and are added as they are, without their key; a
    // missing or empty one adds nothing.
    for (const char* key : {"volume_state_inventory", "update_guardian"})
        if (auto it = metadata.find(key); it != metadata.end() && !it->second.empty()) lines.push_back(it->second);
    std::string out;
    // Every line is closed with a line break, so the text ends with one too.
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace moorwick
