/*
 * Builds a folder of redacted diagnostics from the log, the operation summaries and, on request,
 * the app inventory, then zips it to the chosen destination. The interactive entry point collects
 * the options and runs exportDiagnosticArchive on its own thread; that has createDiagnosticArchive
 * build and compress the package in a work folder, copies the zip out and removes the folder. One
 * redaction session per package passes through the snapshot, the metadata and the written members,
 * and its map is saved last, once they are done with it. A busy flag spans the interactive flow
 * from the dialog to its final callback.
 */
#include "core/diagnostics/DiagnosticPackageExport.hpp"

#include "core/diagnostics/DiagnosticExportInterface.hpp"
#include "core/log/DiagnosticRedactionMapStore.hpp"
#include "core/diagnostics/DiagnosticRedactionSession.hpp"
#include "core/diagnostics/DiagnosticSections.hpp"
#include "core/diagnostics/MainBundleInfo.hpp"
#include "core/diagnostics/ShareSafeLogCopies.hpp"
#include "core/diagnostics/SystemDescription.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/portable/WorkFolderRemoval.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizationBundle.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/l10n/SystemLanguages.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "core/log/LogRecordCoding.hpp"
#include "core/log/LogTimestamps.hpp"
#include "core/log/LogValueKinds.hpp"
#include "platform/portable/SerialQueue.hpp"
#include "platform/workspace/FileViewer.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/files/DurableFile.hpp"

#include <nlohmann/json.hpp>
#include <unicode/coll.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace moorwick {
namespace {

constexpr const char* packagePrefix = "Moorwick-Diagnostic-";
// Byte budgets handed to readCombinedLogContent for the main and the trace log, 16 MiB and 8 MiB.
// A copy that comes back marked truncated opens with a header line, which snapshotLog treats apart
// from the log.
constexpr int64_t mainLogBudget = 16777216;
constexpr int64_t traceLogBudget = 8388608;
// Limits recent-failures.json alone; recent_failure_count in the summary still counts all failures
// in the snapshot.
constexpr size_t recentFailureCount = 20;

// mkdir makes one level and fails when the path exists, so the parent must be there first and
// success means the folder is new. Mode 0700 keeps the unfinished package readable by its owner
// alone.
void makeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0) throw lastPosixError(path);
}

// Zero and negative sizes get a fixed text, so they don't reach the formatter.
std::string sizeText(int64_t bytes) {
    if (bytes < 1) return "0 KB";
    return LocalizedByteCountFormatter::string(bytes, byte_units::kb | byte_units::mb);
}

// An operation that was rolled back, or that succeeded with a warning, counts as a failure here,
// so it shows up in recent-failures.json and can become the last failure of the summary. The match
// is exact; another spelling is not a failure.
bool isFailure(const std::string& result) {
    return result == "failed" || result == "rolled_back" || result == "success_with_warning";
}

// Puts the break before each line but the first, so the result has no trailing newline: "a" and
// "b" give "a\nb". An empty list gives an empty string, which the summary text later leaves out.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// A section another subsystem contributes (its own report of states and
// counts); one that fails names its failure instead of failing the package,
// which is wanted most when things go wrong.
LogText sectionText(const std::string& name, const std::function<std::vector<std::string>()>& collect) {
    try {
        return LogText::own(joinLines(collect()));
    } catch (const Error& e) {
        // The section's name takes the place of its report, with the error on the next line. The
        // error is appended as log text of its own rather than flattened into the program's words,
        // so its parts still go through redaction.
        return LogText::own(name + "\n  error: ") + log_text::error(e);
    }
}

// The language chosen in the settings; "system" when none is, or when the
// settings cannot be read (the package is wanted most when something is wrong).
std::string selectedLanguage(UserDefaults& defaults) {
    try {
        return defaults.string(LanguageManager::selectedLanguageKey).value_or(LanguageManager::systemLanguage);
    } catch (const Error&) {
        return LanguageManager::systemLanguage;
    }
}

// Writes a document already redacted, sorted and pretty-printed.
void writeDocument(const nlohmann::json& redacted, const std::string& path) {
    // Bytes that are not UTF-8 (file names of any kind) are replaced, never fatal.
    DurableFile::write(redacted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", path, 0644);
}

// A version number as bundles write it ("1.2.3", "2024.05b1"); anything
// else in its place is outside text.
bool isVersionShaped(const std::string& text) {
    // The leading digit is checked besides the identifier form, so "1.2.3" can pass while "v1.2"
    // or a plain word can't. An empty text fails before its first character is read.
    return !text.empty() && text[0] >= '0' && text[0] <= '9' && log_value_kind::conforms(LogPartKind::identifier, text);
}

// Redacts one value under the kind the caller declares for it, with no key attached. The kind
// steers the session, so it has to match what the field really holds.
std::string kept(DiagnosticRedactionSession& session, LogPartKind kind, const std::string& text) {
    return session.redactPart({kind, text}, std::nullopt);
}

// Starts from a full copy and replaces the text fields one by one. A field not replaced below goes
// into the package as it was recorded, so a new text field in the record needs its own line here.
nlohmann::json redactedSummary(const OperationSummaryRecord& r, DiagnosticRedactionSession& session) {
    OperationSummaryRecord out = r;
    out.operationID = kept(session, LogPartKind::identifier, r.operationID);
    out.category = kept(session, LogPartKind::code, r.category);
    out.result = kept(session, LogPartKind::code, r.result);
    if (r.errorCode) out.errorCode = kept(session, LogPartKind::code, *r.errorCode);
    if (r.startedAt) out.startedAt = kept(session, LogPartKind::code, *r.startedAt);
    out.endedAt = kept(session, LogPartKind::code, r.endedAt);
    out.sessionID = kept(session, LogPartKind::identifier, r.sessionID);
    // Detail values carry no kind, so the session is given the key along with the value to judge
    // it by.
    for (auto& [key, value] : out.details) value = session.redactKeyedValue(value, key);
    return log_coding::encode(out);
}

// Works by copy and replacement like redactedSummary. The name goes through redactName, since it
// comes from the installed app and not from the program's own vocabulary.
nlohmann::json redactedInventoryEntry(const AppInventoryEntry& e, DiagnosticRedactionSession& session) {
    AppInventoryEntry out = e;
    out.scope = kept(session, LogPartKind::code, e.scope);
    out.name = session.redactName(e.name);
    out.status = kept(session, LogPartKind::code, e.status);
    // A version is read from the app's bundle and could hold any text. "2024.05b1" is handled as a
    // code, whereas something like "beta of Anna" is redacted as outside text.
    if (e.version) out.version = isVersionShaped(*e.version) ? kept(session, LogPartKind::code, *e.version)
                                                             : session.redactOutsideText(*e.version);
    out.containerKind = kept(session, LogPartKind::code, e.containerKind);
    return log_coding::encode(out);
}

// Redacts the records from index "from" to the end, keeping their order. Starting from an explicit
// array makes an empty list come out as [] rather than null.
template <typename Record, typename Redact>
nlohmann::json redactedList(const std::vector<Record>& records, size_t from, Redact redact) {
    nlohmann::json array = nlohmann::json::array();
    for (size_t i = from; i < records.size(); ++i) array.push_back(redact(records[i]));
    return array;
}

// Flattens the inventory into one list ordered by scope, then by name. Numeric collation compares
// digit runs as numbers, so "App 2" comes before "App 10". The stable sort leaves entries that
// compare equal in the order they were gathered.
std::vector<AppInventoryEntry> sortedInventory(const std::map<std::string, std::vector<AppInventoryEntry>>& byScope) {
    std::vector<AppInventoryEntry> all;
    for (const auto& [scope, entries] : byScope) all.insert(all.end(), entries.begin(), entries.end());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status)) collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    std::stable_sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
        if (a.scope != b.scope) return a.scope < b.scope;
        // Without a collator the names are compared byte by byte, so the export still gets a fixed
        // order.
        if (!collator) return a.name < b.name;
        UErrorCode s = U_ZERO_ERROR;
        return collator->compareUTF8(a.name, b.name, s) == UCOL_LESS;
    });
    return all;
}

// Prepares the session with what it has to recognise on this machine: the home folder, host names,
// user names, volume names and the labels that announce a volume name. The export ID is made from
// the same instant that stamps the package.
std::unique_ptr<DiagnosticRedactionSession> makeSession(std::chrono::system_clock::time_point now, bool includeFullFileNames) {
    std::set<std::string> labels(DiagnosticPackageExport::volumeNameLabels().begin(),
                                 DiagnosticPackageExport::volumeNameLabels().end());
    labels.insert("drive_name");
    auto session = std::make_unique<DiagnosticRedactionSession>(
        DiagnosticRedactionSession::makeExportID(now),
        includeFullFileNames ? DiagnosticRedactionMode::fullPaths : DiagnosticRedactionMode::redactedPaths,
        user_paths::home(), DiagnosticRedactionSession::normalizedHostNames(DiagnosticRedactionSession::currentLocalHostNames()),
        labels, DiagnosticRedactionSession::currentUserNames());
    session->setVolumeNames(DiagnosticRedactionSession::currentVolumeNames());
    return session;
}

}  // namespace

// One consistent picture of this process's log, taken on the log's queue:
// entries queued before the export are in it, later ones wait.
struct DiagnosticPackageExport::LogSnapshot {
    LogFileSet set;
    std::string mainText;  // redacted
    std::optional<std::string> traceText;  // redacted
    // Set when the copied text was cut to its budget; the summary reports it.
    bool mainTruncated = false, traceTruncated = false;
    // Sizes on disk of the current file plus its archive, in bytes. They can exceed the length of
    // the exported text, which is limited by the budgets and changed by redaction.
    int64_t mainSize = 0, traceSize = 0;
    std::vector<OperationSummaryRecord> summaries;
    // The summaries that pass isFailure, in the same order, so the back is taken as the last
    // failure.
    std::vector<OperationSummaryRecord> failures;
    std::vector<AppInventoryEntry> inventory;
};

DiagnosticPackageExport& DiagnosticPackageExport::shared() {
    // Never destroyed, like the log it reads.
    static DiagnosticPackageExport* instance = new DiagnosticPackageExport(AppLogger::shared());
    return *instance;
}

DiagnosticPackageExport::DiagnosticPackageExport(AppLogger& logger, DiagnosticCommands commands)
    : logger_(logger), commands_(std::move(commands)) {}

void DiagnosticPackageExport::setDiagnosticCommands(DiagnosticCommands commands) {
    std::lock_guard lock(commandsMutex_);
    commands_ = std::move(commands);
}

// Returns a copy made under the lock, so a caller can run a command for seconds without blocking
// setDiagnosticCommands.
DiagnosticCommands DiagnosticPackageExport::diagnosticCommands() const {
    std::lock_guard lock(commandsMutex_);
    return commands_;
}

// Gathers the labels after which a volume name may stand, in the fixed spellings and in the
// translation of each language the bundle lists. Log lines may have been written under another
// language than the present one, so the current translation would not be enough.
const std::vector<std::string>& DiagnosticPackageExport::volumeNameLabels() {
    // Built once on first use and left allocated, so the reference stays valid until the process
    // ends.
    static const std::vector<std::string>& labels = *new std::vector<std::string>([] {
        std::vector<std::string> out = {"volume", "volume_name", "drive_name", textKey("卷名称"), "Volume Name"};
        const auto& bundle = LocalizationBundle::main();
        for (const auto& code : bundle.localizations())
            if (auto t = bundle.lookup(code, "卷名称"); t && std::find(out.begin(), out.end(), *t) == out.end())
                out.push_back(*t);
        return out;
    }());
    return labels;
}

// Stamped with the moment of the call. The package folder inside the archive gets its own stamp
// when it is built, so the two names can differ.
std::string DiagnosticPackageExport::defaultDiagnosticArchiveName() const {
    return std::string(packagePrefix) + log_time::archiveStamp(log_time::Clock::now()) + ".zip";
}

// Runs dialog, worker thread, then the closing messages. Each branch that ends the flow must clear
// inProgress_, or later requests would return at once without a word. The callbacks and the
// detached thread hold a plain this, so the object has to outlive them.
void DiagnosticPackageExport::exportDiagnosticPackageInteractively() {
    // A second request while the dialog is open or an export is running is dropped.
    if (inProgress_) return;
    auto hooks = DiagnosticExportInterface::installed();
    if (!hooks.presentDialog) return;  // no interface in this process
    inProgress_ = true;
    hooks.presentDialog(defaultDiagnosticArchiveName(), [this, hooks](std::optional<DiagnosticExportOptions> options) {
        if (!options) {
            inProgress_ = false;
            return;
        }
        // Packing the logs takes seconds: the person sees that it works.
        if (hooks.showProgress) hooks.showProgress(true);
        // The hooks and options are captured by value, because the dialog's callback may have
        // returned long before the thread is done with them.
        std::thread([this, hooks, options = *options] {
            std::optional<std::string> failure;
            try {
                exportDiagnosticArchive(options.destinationPath, options.includeAppInventory, options.includeFullFileNames);
            } catch (const Error& e) {
                failure = localizedDescription(e);
            } catch (const std::exception& e) {
                failure = e.what();  // never let a failure end the program from this thread
            }
            // Holds everything that touches the interface after the export, so it can be handed to
            // the main thread as one piece. The failure travels as text, already localized on the
            // worker.
            auto finish = [this, hooks, failure, destination = options.destinationPath] {
                if (hooks.showProgress) hooks.showProgress(false);
                if (failure && hooks.showAlert) {
                    // The flag is cleared by the alert's callback rather than here, so a new
                    // export can't start until that callback runs.
                    hooks.showAlert(localized("导出诊断包失败"), *failure, localized("好的"), [this] { inProgress_ = false; });
                    return;
                }
                if (failure) {
                    inProgress_ = false;
                    return;
                }
                // With no way to ask, the archive is shown straight away.
                if (!hooks.askChoice) {
                    revealExportedArchive(hooks, destination);
                    return;
                }
                // Where the archive went, and the way to it.
                hooks.askChoice(localized("诊断包已导出"), localizedFormat("诊断包保存在「%@」。", {destination}),
                                {localized("在 Finder 中显示"), localized("好的")},
                                [this, hooks, destination](size_t chosen) {
                                    // Index 0 is the first label in the list above, the one that
                                    // shows the file. Reordering the labels means changing this
                                    // test too.
                                    if (chosen == 0) revealExportedArchive(hooks, destination);
                                    else inProgress_ = false;
                                });
            };
            if (hooks.runOnMainThread) hooks.runOnMainThread(finish);
            else finish();
        }).detach();
    });
}

void DiagnosticPackageExport::revealExportedArchive(const DiagnosticExportInterface::Hooks& hooks,
                                                    const std::string& destination) {
    // An installed reveal hook replaces the platform's file viewer. A false result from either one
    // leads to the alert with the path.
    const bool shown = hooks.reveal ? hooks.reveal(destination) : revealInFileViewer({destination});
    // The archive is written either way: a browser that cannot show it
    // leaves the person its place to find it.
    if (!shown && hooks.showAlert) {
        hooks.showAlert(localized("诊断包已导出"), localizedFormat("无法在文件浏览器中显示它。诊断包保存在「%@」。", {destination}),
                        localized("好的"), [this] { inProgress_ = false; });
        return;
    }
    inProgress_ = false;
}

// Makes the archive in the work folder, then writes its bytes to the destination. A failure is
// logged and rethrown, so the caller can still report it to the person.
void DiagnosticPackageExport::exportDiagnosticArchive(const std::string& destination, bool includeAppInventory,
                                                      bool includeFullFileNames) {
    try {
        std::string zip = createDiagnosticArchive(includeAppInventory, includeFullFileNames);
        // The zip lies directly in the work folder, so cutting at the last slash yields the folder
        // to delete: "/t/W/P.zip" gives "/t/W". Were the zip placed elsewhere, the removal below
        // would hit a different folder.
        std::string workFolder = zip.substr(0, zip.find_last_of('/'));
        try {
            auto bytes = store_file::read(zip);
            // An absent result from read is turned into a not-found error, so a vanished zip takes
            // the same cleanup path as a failed write.
            if (!bytes) throw posixError(ENOENT, zip);
            DurableFile::write(*bytes, destination, 0644);
        } catch (const Error&) {
            work_folder::remove(workFolder);
            throw;
        }
        work_folder::remove(workFolder);
        // Logged after the package is finished, so this entry is not in the package it describes.
        logger_.logContext(log_text::localized("诊断包导出完成"),
                           {{"destination", destination},
                            {"redaction_mode", includeFullFileNames ? "share_safe_full_paths" : "share_safe_redacted_paths"},
                            {"app_inventory_included", includeAppInventory ? "true" : "false"},
                            {"full_file_names_included", includeFullFileNames ? "true" : "false"}},
                           LogLevel::diag);
    } catch (const Error& e) {
        logger_.logError(log_text::localized("导出诊断包失败"), &e, std::string("LOG-EXPORT-FAILED"));
        throw;
    }
}

// Returns the path of a zip that still lies in its work folder. On success the caller takes over
// removing that folder; on the errors caught here it is removed before the error goes on.
std::string DiagnosticPackageExport::createDiagnosticArchive(bool includeAppInventory, bool includeFullFileNames) {
    std::string temporary = logger_.settings().temporaryDirectory();
    std::string workFolder = temporary + "/" + packagePrefix + uuid_text::random();
    // The temporary directory must exist before makeFolder, which doesn't create parents.
    user_paths::createDirectories(temporary);
    makeFolder(workFolder);
    std::string package;
    try {
        package = buildDiagnosticPackage(workFolder, includeAppInventory, includeFullFileNames, std::nullopt);
    } catch (const Error&) {
        work_folder::remove(workFolder);
        throw;
    }
    // Named after the package folder and put beside it, not inside, so the zip doesn't try to pack
    // itself: "/t/W/P" becomes "/t/W/P.zip".
    std::string zip = workFolder + "/" + package.substr(package.find_last_of('/') + 1) + ".zip";
    try {
        // --keepParent stores the package folder itself, so unpacking gives one folder instead of
        // loose files.
        DiagnosticCommand::run(diagnosticCommands().ditto, {"-c", "-k", "--sequesterRsrc", "--keepParent", package, zip},
                               30, 4194304);
    } catch (const Error& e) {
        work_folder::remove(workFolder);
        // The person gets one plain message about compression, while the command's own error stays
        // attached as the underlying cause.
        Error failure("Moorwick.AppLogger", 7001, "无法压缩诊断包");
        failure.withUnderlying(e);
        throw failure;
    }
    return zip;
}

std::string DiagnosticPackageExport::buildDiagnosticPackage(const std::string& folder, bool includeAppInventory,
                                                            bool includeFullFileNames,
                                                            const std::optional<std::vector<std::string>>& guardianSummary) {
    // Taken once, so the folder name, the generated time and the export ID all speak of the same
    // instant.
    auto now = log_time::Clock::now();
    std::string generated = log_time::timestamp(now);
    std::string package = folder + "/" + packagePrefix + log_time::archiveStamp(now);
    user_paths::createDirectories(folder);
    makeFolder(package);

    auto session = makeSession(now, includeFullFileNames);
    LogSnapshot snapshot = snapshotLog(includeAppInventory, *session);
    auto metadata = summaryMetadata(snapshot, *session, generated, includeAppInventory, includeFullFileNames, guardianSummary);
    // Comes before the map is saved, because writing the members still sends values through the
    // session.
    writeMembers(package, snapshot, metadata, includeAppInventory, *session);
    saveRedactionMap(*session, generated);
    return package;
}

DiagnosticPackageExport::LogSnapshot DiagnosticPackageExport::snapshotLog(bool includeAppInventory,
                                                                          DiagnosticRedactionSession& session) {
    LogSnapshot s;
    std::optional<ShareSafeLogCopies::CombinedLogContent> mainCopy, traceCopy;
    // Reading the files, merging the summaries and measuring the sizes happen in one block on the
    // queue, so they agree with each other. Redaction waits until after it, to keep the log's
    // writers from being held up by that work.
    logger_.writer().queue().sync([&] {
        s.set = logger_.settings().fileSet();
        mainCopy = ShareSafeLogCopies::readCombinedLogContent(logger_, s.set.mainArchive, s.set.mainCurrent, mainLogBudget);
        traceCopy = ShareSafeLogCopies::readCombinedLogContent(logger_, s.set.traceArchive, s.set.traceCurrent, traceLogBudget);
        s.summaries = logger_.summaries().mergedOperationSummaries(s.set);
        s.inventory = sortedInventory(logger_.summaries().appInventoryOnQueue());
        s.mainSize = LogWriter::fileSizeBytes(s.set.mainCurrent) + LogWriter::fileSizeBytes(s.set.mainArchive);
        s.traceSize = LogWriter::fileSizeBytes(s.set.traceCurrent) + LogWriter::fileSizeBytes(s.set.traceArchive);
    });
    s.mainTruncated = mainCopy && mainCopy->truncated;
    s.traceTruncated = traceCopy && traceCopy->truncated;
    // The header a cut copy opens with is the program's; the log below it
    // is redacted by the parts its lines keep.
    auto redacted = [&](const ShareSafeLogCopies::CombinedLogContent& copy) {
        std::string header, text = copy.content;
        if (copy.truncated) {
            // Splits after the first newline: "cut\nline\n" gives the header "cut\n" and the text
            // "line\n". With no newline, the whole copy is the header and nothing is left to
            // redact.
            const size_t end = text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1;
            header = text.substr(0, end);
            text.erase(0, end);
        }
        // The log itself also holds inventory entries. Leaving out app-inventory.json would not be
        // enough when the person declined the inventory, so they are taken out of the text as
        // well.
        if (!includeAppInventory) text = ShareSafeLogCopies::removingAppInventoryEntries(text);
        return session.keepProgramText(header) + session.redactShareSafeLogText(text);
    };
    // A missing main log is replaced by a sentence saying so, which keeps the file in the package.
    // A missing trace log leaves traceText unset, and no file is written for it.
    s.mainText = mainCopy ? redacted(*mainCopy) : session.keepProgramText(localized("日志文件不存在或暂时不可读取"));
    if (traceCopy) s.traceText = redacted(*traceCopy);
    for (const auto& r : s.summaries)
        if (isFailure(r.result)) s.failures.push_back(r);
    return s;
}

// Collects the facts of the summary as log text, not plain strings. The kind of each part is kept
// that way until writeMembers redacts it, so a value from outside must not be wrapped as the
// program's own.
std::map<std::string, LogText> DiagnosticPackageExport::summaryMetadata(
    const LogSnapshot& s, const DiagnosticRedactionSession& session, const std::string& generated,
    bool includeAppInventory, bool includeFullFileNames, const std::optional<std::vector<std::string>>& guardianSummary) {
    using log_text::code;
    using log_text::identifier;
    using log_text::number;
    std::string language = selectedLanguage(logger_.settings().userDefaults());
    // Reduces a path to its file name. Without a slash, find_last_of gives npos, and adding 1
    // wraps to 0, so the whole text is kept.
    auto leaf = [](const std::string& p) { return log_text::path(p.substr(p.find_last_of('/') + 1)); };
    auto flag = [](bool b) { return code(b ? "true" : "false"); };
    auto bundle = main_bundle::identifier();
    std::map<std::string, LogText> metadata = {
        {"generated_at", code(generated)},
        {"export_id", identifier(session.exportID())},
        {"session_id", identifier(logger_.sessionID())},
        {"pid", number(logger_.processID())},
        {"app_version", code(SystemDescription::appVersion())},
        {"bundle_id", bundle ? identifier(*bundle) : log_text::localized("未知")},
        {"app_language", code(language)},
        {"app_locale", code(language == LanguageManager::systemLanguage ? SystemLanguages::currentLocaleIdentifier() : language)},
        {"system_locale", code(SystemLanguages::currentLocaleIdentifier())},
        {"timezone", code(SystemLanguages::currentTimeZoneIdentifier())},
        {"log_file_name", leaf(s.set.mainCurrent)},
        {"trace_log_file_name", leaf(s.set.traceCurrent)},
        {"log_file_size", LogText::own(sizeText(s.mainSize + s.traceSize))},
        {"main_log_size", LogText::own(sizeText(s.mainSize))},
        {"trace_log_size", LogText::own(sizeText(s.traceSize))},
        {"max_log_size", LogText::own(logger_.settings().formattedMaxLogSize())},
        {"main_log_export_truncated", flag(s.mainTruncated)},
        {"trace_log_export_truncated", flag(s.traceTruncated)},
        {"redaction_mode", code(rawValue(session.mode()))},
        {"full_file_names_included", flag(includeFullFileNames)},
        {"app_inventory_included", flag(includeAppInventory)},
        {"recent_operation_count", number(s.summaries.size())},
        {"recent_failure_count", number(s.failures.size())},
        {"volume_state_inventory", sectionText("volume_state_inventory", [] { return DiagnosticSections::volumeStateSection(); })},
        {"update_guardian", guardianSummary ? LogText::own(joinLines(*guardianSummary))
                                            : sectionText("update_guardian", [] { return DiagnosticSections::updateGuardianSection(); })},
    };
    // Whether the log this package is made from is complete: a log that
    // stopped being written says so here, with why.
    LogText status;
    // Several problems are put on lines of their own; with none, the status reads "ok".
    for (const auto& problem : logger_.writer().loggingProblemTexts()) {
        if (!status.empty()) status += "\n";
        status += problem;
    }
    metadata["logging_status"] = status.empty() ? LogText("ok") : status;
    if (includeAppInventory) metadata["app_inventory_count"] = number(s.inventory.size());
    return metadata;
}

// The members, in order; the first failure stops the package.
void DiagnosticPackageExport::writeMembers(const std::string& package, const LogSnapshot& s,
                                           const std::map<std::string, LogText>& metadata, bool includeAppInventory,
                                           DiagnosticRedactionSession& session) {
    // Redacted once here and used for both the JSON and the text summary, so the two show the same
    // values.
    std::map<std::string, std::string> summary;
    for (const auto& [key, value] : metadata) summary[key] = session.redactDetailParts(value.parts(), key);
    writeDocument(nlohmann::json(summary), package + "/diagnostic-summary.json");
    auto record = [&](const OperationSummaryRecord& r) { return redactedSummary(r, session); };
    writeDocument(redactedList(s.summaries, 0, record), package + "/recent-operations.json");
    // Keeps the newest end of the list: with 25 failures it starts at index 5 and writes 20, with
    // 12 it starts at 0 and writes them all.
    size_t firstRecent = s.failures.size() > recentFailureCount ? s.failures.size() - recentFailureCount : 0;
    writeDocument(redactedList(s.failures, firstRecent, record), package + "/recent-failures.json");
    if (includeAppInventory)
        writeDocument(redactedList(s.inventory, 0, [&](const AppInventoryEntry& e) { return redactedInventoryEntry(e, session); }),
                      package + "/app-inventory.json");
    std::optional<OperationSummaryRecord> lastFailure;
    // The raw record goes through redaction and is decoded back into a record, because the text
    // builder reads fields and must not see the originals.
    if (!s.failures.empty()) lastFailure = log_coding::decodeSummary(redactedSummary(s.failures.back(), session));
    // Made of values already redacted, and of the program's words.
    DurableFile::write(buildDiagnosticSummaryText(summary, lastFailure, s.summaries.size()),
                       package + "/diagnostic-summary.txt", 0644);
    DurableFile::write(s.mainText, package + "/Moorwick_Log.share-safe.txt", 0644);
    // An empty trace log gets no file, unlike the main log, which is written in any case.
    if (s.traceText && !s.traceText->empty())
        DurableFile::write(*s.traceText, package + "/Moorwick_Trace.share-safe.txt", 0644);
}

// The map that turns this package's tokens back, kept on this machine only.
// Losing it costs the lookup, never the package.
void DiagnosticPackageExport::saveRedactionMap(const DiagnosticRedactionSession& session, const std::string& generated) {
    auto record = session.makeMapRecord(generated);
    // Without a record there is nothing to look up later, so no map is stored.
    if (!record) return;
    try {
        DiagnosticRedactionMapStore(logger_.settings().diagnosticMapsDirectoryPath(), 10).save(*record);
    } catch (const Error& e) {
        // Reported to the log's writer and not rethrown, as the members are already written by
        // now.
        logger_.writer().reportLogWriteFailure(e);
    }
}

// Lays out the readable summary from its arguments alone and redacts nothing itself, so the
// metadata and the last failure must arrive redacted.
std::string DiagnosticPackageExport::buildDiagnosticSummaryText(const std::map<std::string, std::string>& metadata,
                                                                const std::optional<OperationSummaryRecord>& lastFailure,
                                                                size_t operationCount) {
    // A missing key yields the fallback, so the line stays in the summary even when its value is
    // unknown.
    auto value = [&](const char* key, const char* fallback) {
        auto it = metadata.find(key);
        return it == metadata.end() ? std::string(fallback) : it->second;
    };
    std::vector<std::string> lines{localized("Moorwick 诊断摘要")};
    for (const char* key : {"generated_at", "export_id", "session_id", "app_version", "app_language", "app_locale",
                            "system_locale", "timezone", "log_file_size", "main_log_size", "trace_log_size", "max_log_size", "logging_status"})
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
        if (lastFailure->durationMs) lines.push_back("last_failure_duration_ms: " + std::to_string(*lastFailure->durationMs));
    }
    // These sections can span several lines and bring their own text, so they go last and without
    // a "key: " prefix. An empty one is left out.
    for (const char* key : {"volume_state_inventory", "update_guardian"})
        if (auto it = metadata.find(key); it != metadata.end() && !it->second.empty()) lines.push_back(it->second);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace moorwick
