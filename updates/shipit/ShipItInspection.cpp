// Which relocated applications are watched, and for one portal record
// whether ShipIt tried and failed to install a staged update into the
// relocated copy: a candidate, a skip observation that says why not, or
// nothing. The scan applies it to every record; the takeover re-checks its
// candidate with the same tests before every decisive step.
#include "updates/shipit/ShipItUpdateRecovery.hpp"

#include "apps/relocation/AppPortalMaintenance.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "updates/shipit/ShipItRecoveryCoding.hpp"
#include "updates/shipit/ShipItRecoverySupport.hpp"

#include <sys/stat.h>

namespace moorwick {

using namespace shipit_support;

namespace {

using Reason = ShipItUpdateRecovery::SkipObservation::Reason;
using Result = ShipItUpdateRecovery::InspectionResult;

constexpr const char* stateFileName = "ShipItState.plist";
constexpr const char* logFileName = "ShipIt_stderr.log";

std::string stamp(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "-";
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
           std::to_string(st.st_size);
}

bool samePathOrDecomposed(const std::string& a, const std::string& b) {
    return a == b || utf8_text::decomposed(a) == utf8_text::decomposed(b);
}

Result none() { return Result{}; }

Result skipped(ShipItUpdateRecovery::SkipObservation observation) {
    Result r;
    r.kind = Result::Kind::skipped;
    r.skip = std::move(observation);
    return r;
}

Result matched(ShipItUpdateRecovery::Candidate candidate, std::optional<ShipItUpdateRecovery::Receipt> receipt,
               const std::optional<std::string>& start) {
    Result r;
    r.kind = Result::Kind::matched;
    r.candidate = std::move(candidate);
    r.receipt = std::move(receipt);
    r.start = start;
    return r;
}

void logUninspectable(const std::optional<std::string>& bundleIdentifier, const Error& error) {
    AppLogger::shared().logContext("跳过无法检查的 ShipIt 更新记录",
                                   {{"bundle_id", bundleIdentifier}, {"error", localizedDescription(error)}}, LogLevel::diag);
}

}  // namespace

// --- Candidates and skips ---------------------------------------------------------------

std::vector<AppSearchRecord> ShipItUpdateRecovery::loadRecords() const { return records().loadRecords(); }

bool ShipItUpdateRecovery::validIdentifier(const std::string& identifier) {
    if (identifier.empty()) return false;
    for (char c : identifier) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::set<std::string> ShipItUpdateRecovery::monitoredBundleIdentifiers() const {
    std::set<std::string> identifiers;
    for (const auto& record : loadRecords()) {
        if (!record.expectsLocalEntry || record.lifecycle == AppSearchLifecycle::restored) continue;
        if (record.targetBundleIdentifier && validIdentifier(*record.targetBundleIdentifier))
            identifiers.insert(*record.targetBundleIdentifier);
    }
    return identifiers;
}

std::string ShipItUpdateRecovery::cacheFingerprint(const std::string& cacheFolder) {
    return "s:" + stamp(cacheFolder + "/" + stateFileName) + "|l:" + stamp(cacheFolder + "/" + logFileName);
}

std::string ShipItUpdateRecovery::cacheFolder(const std::string& bundleIdentifier) const {
    return caches() + "/" + bundleIdentifier + ".ShipIt";
}

ShipItUpdateRecovery::SkipObservation ShipItUpdateRecovery::skip(const AppSearchRecord& record, Reason reason) const {
    const std::string identifier = record.targetBundleIdentifier.value_or("");
    return SkipObservation{identifier, reason, cacheFingerprint(cacheFolder(identifier))};
}

// --- Inspection -----------------------------------------------------------------------------

ShipItUpdateRecovery::InspectionResult ShipItUpdateRecovery::inspectInstallation(const AppSearchRecord& record) const {
    if (record.lifecycle == AppSearchLifecycle::restored || !record.expectsLocalEntry) return none();
    if (!record.targetBundleIdentifier || !validIdentifier(*record.targetBundleIdentifier)) return none();
    if (!record.volumeUUID || record.volumeUUID->empty()) return none();
    const std::string& identifier = *record.targetBundleIdentifier;
    const std::string external = standardized(record.externalPath);
    const std::string parent = parentOf(external);
    const std::string folder = cacheFolder(identifier);
    const std::string state = folder + "/" + stateFileName;
    const std::string log = folder + "/" + logFileName;
    const bool shipItFiles = exists(state) || exists(log);
    auto refuse = [&](Reason reason) { return shipItFiles ? skipped(skip(record, reason)) : none(); };

    bool portal = false;
    for (const auto& entry : AppPortalMaintenance::entries(record.localPath))
        if (samePathOrDecomposed(standardized(entry.externalPath), external)) portal = true;
    if (!portal) return refuse(Reason::portalMismatch);
    if (!exists(parent)) return refuse(Reason::targetParentMissing);
    if (extensionOf(external) != "app" || !pathsMatch(resolved(parent), parent))
        return refuse(Reason::targetParentNotCanonical);
    if (volume(parent) != record.volumeUUID) return refuse(Reason::volumeUUIDMismatch);

    if (!exists(state)) return exists(log) ? skipped(skip(record, Reason::missingStateFile)) : none();
    const std::string bytes = smallFile(state);
    Request request;
    try {
        request = shipit_coding::decodeRequest(bytes);
    } catch (const Error&) {
        return skipped(skip(record, Reason::invalidStateFormat));
    }
    if (request.bundleIdentifier != identifier) return skipped(skip(record, Reason::bundleIdentifierMismatch));
    if (request.targetPath().empty() || request.updatePath().empty() || !pathsMatch(request.targetPath(), external))
        return skipped(skip(record, Reason::targetPathMismatch));
    const std::string update = resolved(request.updatePath());
    const std::string updatePrefix = resolved(folder) + "/update.";
    if (extensionOf(request.updatePath()) != "app" ||
        !hasPrefix(utf8_text::decomposed(update), utf8_text::decomposed(updatePrefix)) ||
        !pathsMatch(update, request.updatePath()))
        return skipped(skip(record, Reason::updateBundleOutsideCache));
    if (!exists(log)) return skipped(skip(record, Reason::missingStderrLog));
    auto attempt = latestInstallationAttempt(log);
    if (!attempt) return skipped(skip(record, Reason::missingInstallMarker));
    if (attempt->text.find("ShipIt quitting") == std::string::npos)
        return skipped(skip(record, Reason::missingQuitMarker));
    if (attempt->text.find("Installation error:") == std::string::npos &&
        attempt->text.find("Too many attempts to install, aborting update") == std::string::npos &&
        attempt->text.find("Error aborting installation:") == std::string::npos)
        return skipped(skip(record, Reason::unrecognizedErrorMarker));
    if (!attemptReferencesTarget(attempt->text, external, request.targetBundleURL))
        return skipped(skip(record, Reason::logTargetMismatch));
    if (modified(log) < modified(state)) return skipped(skip(record, Reason::logOlderThanState));

    Candidate candidate{record, request, bytes, standardized(state), std::nullopt};
    return receiptLoop(std::move(candidate), attempt->start, *attempt);
}

// A finished takeover's receipt: the same request is a new takeover only
// when ShipIt tried again after it and the installed copy is no longer what
// the update would install.
ShipItUpdateRecovery::InspectionResult ShipItUpdateRecovery::receiptLoop(Candidate c,
                                                                         const std::optional<std::string>& start,
                                                                         const InstallationAttempt& attempt) const {
    std::string path = receiptPath(c);
    bool knownPresent = false;
    for (;;) {
        if (!knownPresent && !present(path)) return matched(c, std::nullopt, start);
        knownPresent = false;
        Receipt receipt = readReceipt(path);
        if (!(receipt.candidate == c)) return skipped(skip(c.record, Reason::receiptMismatch));
        if (!(receipt.complete && receipt.cleaned())) return matched(c, receipt, start);
        if (hasRollbackRequest(c)) return matched(c, receipt, start);
        if (!attempt.isLater(receipt, path)) return matched(c, receipt, start);
        Candidate next = c;
        next.recoveryNumber = c.recoveryNumber.value_or(1) + 1;
        const std::string nextPath = receiptPath(next);
        if (present(nextPath)) {
            c = std::move(next);
            path = nextPath;
            knownPresent = true;
            continue;
        }
        if (hasRollbackRequest(next) || !ownsInstalledTarget(c)) {
            c = std::move(next);
            path = nextPath;
            continue;
        }
        if (!present(c.request.updatePath())) return matched(c, receipt, start);
        if (versionOf(c.request.targetPath()) == versionOf(c.request.updatePath())) return matched(c, receipt, start);
        c = std::move(next);
        path = nextPath;
    }
}

std::optional<ShipItUpdateRecovery::Candidate> ShipItUpdateRecovery::candidateFor(const AppSearchRecord& record) const {
    auto result = inspectInstallation(record);
    if (result.kind != InspectionResult::Kind::matched) return std::nullopt;
    return result.candidate;
}

std::optional<ShipItUpdateRecovery::Match> ShipItUpdateRecovery::matchingInstallation(const Candidate& candidate) const {
    if (hasRollbackRequest(candidate)) return std::nullopt;
    bool listed = false;
    for (const auto& record : loadRecords())
        if (record == candidate.record) listed = true;
    if (!listed) return std::nullopt;
    auto result = inspectInstallation(candidate.record);
    if (result.kind != InspectionResult::Kind::matched || !(*result.candidate == candidate)) return std::nullopt;
    return Match{*result.candidate, result.receipt, result.start};
}

bool ShipItUpdateRecovery::ownsInstalledTarget(const Candidate& candidate) const {
    const std::string path = receiptPath(candidate);
    if (!exists(path)) return false;
    const std::string target = candidate.request.targetPath();
    if (!present(target)) return false;
    Receipt receipt = readReceipt(path);
    if (!(receipt.candidate == candidate) || !receipt.ready || !receipt.stageIdentity) return false;
    return stillIs(*receipt.stageIdentity, target);
}

void ShipItUpdateRecovery::preserveReplacedApplication(const Receipt& receipt) const {
    if (!receipt.replacement) return;
    const std::string backup = standardized(receipt.replacement->backup);
    const std::string stage = standardized(receipt.stage);
    if (parentOf(backup) != parentOf(stage) || !hasPrefix(nameOf(backup), ".moorwick-shipit-backup-") ||
        extensionOf(backup) != "app")
        throw invalidFileName();
    if (present(backup)) {
        if (stillIs(receipt.replacement->identity, backup)) return;
        throw fileExists();
    }
    if (!stillIs(receipt.replacement->identity, stage)) throw readUnknown();
    renameExclusive(stage, backup);
}

// --- The scan ---------------------------------------------------------------------------------

ShipItUpdateRecovery::CandidateScan ShipItUpdateRecovery::scanCandidates() const {
    CandidateScan scan;
    for (const auto& record : loadRecords()) {
        InspectionResult result;
        try {
            result = inspectInstallation(record);
        } catch (const Error& e) {
            logUninspectable(record.targetBundleIdentifier, e);
            continue;
        }
        if (result.kind == InspectionResult::Kind::skipped) {
            if (result.skip) scan.skips.push_back(*result.skip);
            continue;
        }
        if (result.kind != InspectionResult::Kind::matched) continue;
        const Candidate& c = *result.candidate;
        auto skipFor = [&](Reason reason) {
            return SkipObservation{c.request.bundleIdentifier, reason, cacheFingerprint(parentOf(c.statePath))};
        };
        try {
            if (hasRollbackRequest(c)) {
                scan.skips.push_back(skipFor(Reason::rollbackPending));
            } else if (result.receipt && result.receipt->refusal == Receipt::Refusal::ended) {
                scan.skips.push_back(skipFor(Reason::takeoverRefused));
            } else if (!result.receipt) {
                if (present(c.request.targetPath()) && !isNewer(c))
                    scan.skips.push_back(skipFor(Reason::notNewerThanTarget));
                else
                    scan.candidates.push_back(c);
            } else if (!result.receipt->complete) {
                scan.candidates.push_back(c);
            } else if (!ownsInstalledTarget(c)) {
                scan.skips.push_back(skipFor(Reason::alreadyCompleted));
            } else if (!present(c.request.updatePath()) ||
                       versionOf(c.request.targetPath()) == versionOf(c.request.updatePath())) {
                scan.candidates.push_back(c);
            } else {
                scan.skips.push_back(skipFor(Reason::alreadyCompleted));
            }
        } catch (const Error& e) {
            logUninspectable(record.targetBundleIdentifier, e);
        }
    }
    return scan;
}

}  // namespace moorwick
