/*
 * Works out whether an application is ad hoc signed now and whether that replaced a certificate
 * signature. probeAdHocSignature reads the present signature from codesign, while signingStatus
 * looks for a stored record and checks that it belongs to this very application.
 * checkSigningStatus answers for one bundle, and signatureReplacedApps goes through whole folders
 * and keeps the replaced ones. Throughout, no record and a record that cannot be read are kept
 * apart: the first gives an empty or default status, the second an unavailable one.
 */
#include "apps/scanner/AppScanner.hpp"
#include "apps/scanner/FolderListing.hpp"
#include "core/jobs/Probe.hpp"
#include "core/log/AppLogger.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "core/signing/SignatureStores.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <chrono>
#include <set>
#include <sstream>

namespace moorwick {
namespace {

// In seconds. The timeout log entry spells out the same 10 as text, so the two have to change
// together.
constexpr double codesignTimeout = 10;
constexpr const char* codesignPath = "/usr/bin/codesign";
// Kept in lower case because it is compared with a lower-cased identifier.
constexpr const char* signingStubSuffix = ".moorwick.stub";
// codesign -dvv writes a few lines; more is never read.
constexpr long probeOutputLimit = 1 << 20;

using SigningStatus = AppScanner::SigningStatus;

}  // namespace

// True means ad hoc, false means signed with a certificate, and empty means it could not be
// determined. Callers must not read empty as false.
std::optional<bool> AppScanner::probeAdHocSignature(const std::string& bundle, ShellCommandRunning* runner) {
    ProcessCommandRunner system(probeOutputLimit);
    // A runner passed in is borrowed for the call; without one the local system runner is used.
    ShellCommandRunning& run = runner ? *runner : system;
    ShellCommandResult result;
    try {
        result = run.run(codesignPath, {"-dvv", bundle}, codesignTimeout);
    } catch (const Error& e) {
        // Cancellation has to pass through so that the scan stops. Any other launch error is
        // logged and becomes an empty answer.
        if (CancellationError::matches(e)) throw;
        LogDetails details{{"error_code", "CODESIGN-LAUNCH-FAILED"}};
        for (auto& d : AppLogger::errorDetails(e, "error")) details.push_back(d);
        AppLogger::shared().logContext("isAdHocSigned: 启动 codesign 失败", details, LogLevel::error);
        AppLogger::shared().logContext("路径状态[app]", AppLogger::shared().pathStateDetails(bundle), LogLevel::error);
        return std::nullopt;
    }
    // Tested before the exit status, which tells nothing about the signature when the process was
    // cut short.
    if (result.timedOut) {
        AppLogger::shared().logContext("isAdHocSigned: codesign 超时，已终止", {{"app", bundle}, {"timeout_sec", "10"}},
                                       LogLevel::warn);
        return std::nullopt;
    }
    // codesign also exits with an error for code that is not signed at all, so an unsigned bundle
    // ends here with an empty answer.
    if (result.status != 0) {
        AppLogger::shared().logContext("isAdHocSigned: codesign 非零退出，按「没查出来」处理",
                                       {{"app", bundle}, {"status", std::to_string(result.status)}}, LogLevel::warn);
        return std::nullopt;
    }
    // codesign prints its display output to standard error, not to standard output.
    const std::string text = result.stderrText();
    if (text.find("Signature=adhoc") != std::string::npos) return true;
    std::istringstream lines(text);
    // Certificate signatures list their chain in lines that begin with Authority=. If there is
    // neither such a line nor the ad hoc mark, the result stays open.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Authority=", 0) == 0) return false;
    return std::nullopt;
}

// Tries the real application behind the bundle first and returns that answer if its identifier can
// be read. Otherwise the bundle itself is checked, and then the most that can be said is that a
// record is unavailable.
SigningStatus AppScanner::checkSigningStatus(const std::optional<std::string>& bundlePath) {
    if (!bundlePath) return {};
    // A bundle whose real application cannot be resolved is checked as found.
    auto resolved = probe([&]() -> std::optional<SigningStatus> {
        auto unchanged = unchangedIdentity(*bundlePath);
        // An identity known to be unchanged already holds the real path and saves resolving it
        // again.
        const std::string real = unchanged ? unchanged->realAppPath : CodeSigningQueries::resolveAppPath(*bundlePath);
        // When no record applies, the default status is returned, which still counts as an answer
        // and prevents the fallback below.
        if (auto identifier = readBundleIdentifier(real)) return signingStatus(real, *identifier).value_or(SigningStatus{});
        return std::nullopt;
    });
    // Two levels are unpacked: the outer one is empty when the lookup failed, the inner one when
    // no identifier was found.
    if (resolved && *resolved) return **resolved;
    auto identifier = readBundleIdentifier(*bundlePath);
    if (!identifier) return {};
    std::string id = *identifier;
    const std::string suffix = signingStubSuffix;
    const std::string lower = ascii_case::lowercased(id);
    // A stub adds the suffix to the identifier of its application, so
    // com.example.Foo.moorwick.stub is cut to com.example.Foo, keeping its case. The size test
    // must come first, or the subtraction would wrap around for short identifiers.
    if (lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)
        id.resize(id.size() - suffix.size());
    if (CodeSigningQueries::hasUnavailableSignatureRecord(*bundlePath, id, backupDirectoryPath_))
        return SigningStatus::unavailable();
    return {};
}

// Empty means that no record applies to this application. The evidence is taken in two steps: a
// current signature fact settles it alone, and otherwise a history record has to pass each check
// below.
std::optional<SigningStatus> AppScanner::signingStatus(const std::string& realAppPath, const std::string& bundleID) {
    // Every record or identity that cannot be read leaves the status
    // unavailable, its cause in the log; a cancelled scan stops.
    const LogDetails about{{"app", realAppPath}};
    auto fact = probe([&] { return SignatureFactStore(backupDirectoryPath_).currentFact(realAppPath, false); },
                      logsCause("signingStatus: 读取签名事实失败", about));
    if (!fact) return SigningStatus::unavailable();
    if (*fact) {
        auto adHoc = adHocProbe_(realAppPath);
        if (!adHoc) return SigningStatus::unavailable();
        // Replaced is reported only while the application is ad hoc. If it carries a certificate
        // signature again, the stored fact no longer makes it replaced.
        return SigningStatus{*adHoc, *adHoc && (*fact)->signatureWasReplaced, false};
    }

    const SignatureHistoryStore history(
        backupDirectoryPath_,
        path_components::appending(SignatureOperationStore(backupDirectoryPath_).directoryPath, "history-cleanup"));
    auto read = probe([&] { return history.read(bundleID); }, logsCause("signingStatus: 读取签名历史失败", about));
    if (!read) return SigningStatus::unavailable();
    // Here the history was read and holds nothing for this identifier, unlike the line above,
    // where reading failed.
    if (!*read) return std::nullopt;
    const SignatureBackup& record = **read;

    auto own = CodeSigningQueries::bundleIdentifier(realAppPath);
    // Another application's record must not be applied, so the identifier is checked against the
    // bundle itself.
    if (!own || *own != record.bundleIdentifier) return std::nullopt;
    auto identity = probe([&] { return DataPathIdentity::capture(realAppPath); },
                          logsCause("signingStatus: 读取应用身份失败", about));
    if (!identity) return SigningStatus::unavailable();
    // The identifier alone does not tell two copies apart. A saved identity is compared directly;
    // a record without one is tied to the application through its original path.
    if (record.applicationIdentity) {
        if (!record.applicationIdentity->matchesFilesystemObject(*identity)) return std::nullopt;
    } else {
        // An original that no longer resolves is another application's record.
        auto original = probe([&] { return CodeSigningQueries::resolveAppPath(record.originalPath); },
                              logsCause("signingStatus: 原路径无法解析", {{"original", record.originalPath}}));
        if (!original) return std::nullopt;
        auto same = probe([&] { return DataPathIdentity::capture(*original).matchesFilesystemObject(*identity); },
                          logsCause("signingStatus: 读取原应用身份失败", {{"original", *original}}));
        if (!same) return SigningStatus::unavailable();
        if (!*same) return std::nullopt;
    }
    // A record for another version says nothing about the present bundle, for example after an
    // update has put a new one in its place.
    if (record.version) {
        auto same = probe([&] { return SignatureAppVersion::read(realAppPath) == *record.version; },
                          logsCause("signingStatus: 读取应用版本失败", about));
        if (!same) return SigningStatus::unavailable();
        if (!*same) return std::nullopt;
    }
    // The saved snapshot must be of the same version too. With neither a snapshot nor a saved
    // identity, too little ties the record to this application and the status stays unavailable.
    if (auto snapshot = history.snapshotPath(record)) {
        auto same = probe([&] { return SignatureAppVersion::read(*snapshot) == SignatureAppVersion::read(realAppPath); },
                          logsCause("signingStatus: 读取快照版本失败", {{"snapshot", *snapshot}}));
        if (!same) return SigningStatus::unavailable();
        if (!*same) return std::nullopt;
    } else if (!record.applicationIdentity) {
        return SigningStatus::unavailable();
    }
    auto adHoc = adHocProbe_(realAppPath);
    if (!adHoc) return SigningStatus::unavailable();
    // An application that was already ad hoc, or had no recorded signer, has lost nothing: an
    // empty value or ad-hoc gives false here, a certificate name gives true.
    const bool hadAuthority = !record.signingIdentity.empty() && record.signingIdentity != "ad-hoc";
    return SigningStatus{*adHoc, *adHoc && hadAuthority, false};
}

// Pairs each local entry with the bundle to check. They are the same path for a bare bundle; for a
// container the entry is the folder and the bundle is its one member. Folders with no application
// or several are passed over.
std::vector<AppScanner::CheckCandidate> AppScanner::signatureCheckCandidates(const std::string& root) {
    std::vector<CheckCandidate> out;
    auto listing = folder_listing::children(root);
    if (!listing) return out;
    for (const auto& entry : *listing) {
        if (path_components::pathExtension(entry.name) == "app") {
            out.push_back({entry.path, entry.path, entry.name});
            continue;
        }
        auto members = appBundlesInsideFolderPortal(entry.path);
        if (members.size() == 1) out.push_back({entry.path, members.front(), path_components::lastComponent(members.front())});
    }
    return out;
}

// Lists the applications whose certificate signature was replaced, in the order of the roots.
// Without any stored records it returns at once, before reading a folder or logging.
std::vector<SignatureReplacedApp> AppScanner::signatureReplacedApps(const std::vector<std::string>& searchRoots) {
    if (!CodeSigningQueries::hasSignatureRecords(backupDirectoryPath_)) return {};
    const auto started = std::chrono::steady_clock::now();
    std::set<std::string> seen;
    std::vector<SignatureReplacedApp> result;
    for (const auto& root : searchRoots)
        for (const auto& candidate : signatureCheckCandidates(root)) {
            // A candidate that no longer resolves is no signed application.
            auto real = probe([&] { return CodeSigningQueries::resolveAppPath(candidate.bundlePath); });
            if (!real) continue;
            auto identifier = readBundleIdentifier(*real);
            if (!identifier) continue;
            auto status = signingStatus(*real, *identifier);
            if (!status || !status->signatureReplaced) continue;
            // Checked last, so only applications that are reported enter the set. When two roots
            // lead to the same bundle path, the first one found is kept.
            if (!seen.insert(volume_facts::standardizedPath(candidate.bundlePath)).second) continue;
            result.push_back({candidate.name, candidate.bundlePath, candidate.localPath});
        }
    std::string roots;
    // The separator is left out while the text is empty, so two roots read as /A, /B.
    for (const auto& root : searchRoots) roots += (roots.empty() ? "" : ", ") + root;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    AppLogger::shared().logContext("签名状态快检完成",
                                   {{"roots", roots},
                                    {"count", std::to_string(result.size())},
                                    {"elapsed_ms", std::to_string(elapsed)}},
                                   LogLevel::info);
    return result;
}

}  // namespace moorwick
