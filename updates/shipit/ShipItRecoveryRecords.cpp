// The takeover's records and their files: errors, progress steps, the key
// of a candidate, receipts in the recovery folder, and the small file
// operations every part of the takeover reads through.
#include "platform/portable/TextKey.hpp"
#include "updates/shipit/ShipItUpdateRecovery.hpp"

#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/signing/SignatureRecordFile.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/files/FileURLText.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "stub-launcher/shared/ApplicationLaunchGate.hpp"
#include "updates/shipit/ShipItRecoveryCoding.hpp"
#include "updates/shipit/ShipItRecoverySupport.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace moorwick {

using namespace shipit_support;

namespace {

// Picks the source-language text that RollbackError hands to its Error base without localizing it
// here.
const char* rollbackText(ShipItUpdateRecovery::RollbackError::Case c) {
    using Case = ShipItUpdateRecovery::RollbackError::Case;
    switch (c) {
        case Case::busy: return textKey("更新器或其他操作仍在运行，请稍后重试回退。");
        case Case::applicationRunning: return textKey("应用尚未退出，请退出后重试回退。");
        case Case::oldApplicationMissing: return textKey("找不到可核验的完整旧版，无法回退更新。");
        case Case::changed: return textKey("应用位置或更新现场已变化，已停止回退并保留必要副本。");
        case Case::newDownload: return textKey("正在检查更新副本。");
    }
    // The switch has no default, so a compiler can warn when a new case lacks a text; a value
    // outside the enum ends here with an empty one.
    return "";
}

// One table serves both directions of the conversion, rawValue and reasonFromRawValue, so the two
// cannot drift apart. Each new reason needs a row, or it turns into an empty name. Renaming a raw
// text makes the name used until then come back as no reason.
constexpr struct {
    ShipItUpdateRecovery::SkipObservation::Reason reason;
    const char* raw;
} reasonNames[] = {
    {ShipItUpdateRecovery::SkipObservation::Reason::portalMismatch, "portal_mismatch"},
    {ShipItUpdateRecovery::SkipObservation::Reason::targetParentMissing, "target_parent_missing"},
    {ShipItUpdateRecovery::SkipObservation::Reason::targetParentNotCanonical, "target_parent_not_canonical"},
    {ShipItUpdateRecovery::SkipObservation::Reason::volumeUUIDMismatch, "volume_uuid_mismatch"},
    {ShipItUpdateRecovery::SkipObservation::Reason::missingStateFile, "missing_state_file"},
    {ShipItUpdateRecovery::SkipObservation::Reason::invalidStateFormat, "invalid_state_format"},
    {ShipItUpdateRecovery::SkipObservation::Reason::bundleIdentifierMismatch, "bundle_identifier_mismatch"},
    {ShipItUpdateRecovery::SkipObservation::Reason::targetPathMismatch, "target_path_mismatch"},
    {ShipItUpdateRecovery::SkipObservation::Reason::updateBundleOutsideCache, "update_bundle_outside_cache"},
    {ShipItUpdateRecovery::SkipObservation::Reason::missingStderrLog, "missing_stderr_log"},
    {ShipItUpdateRecovery::SkipObservation::Reason::missingInstallMarker, "missing_install_marker"},
    {ShipItUpdateRecovery::SkipObservation::Reason::missingQuitMarker, "missing_quit_marker"},
    {ShipItUpdateRecovery::SkipObservation::Reason::unrecognizedErrorMarker, "unrecognized_error_marker"},
    {ShipItUpdateRecovery::SkipObservation::Reason::logTargetMismatch, "log_target_mismatch"},
    {ShipItUpdateRecovery::SkipObservation::Reason::logOlderThanState, "log_older_than_state"},
    {ShipItUpdateRecovery::SkipObservation::Reason::receiptMismatch, "receipt_mismatch"},
    {ShipItUpdateRecovery::SkipObservation::Reason::alreadyCompleted, "already_completed"},
    {ShipItUpdateRecovery::SkipObservation::Reason::notNewerThanTarget, "not_newer_than_target"},
    {ShipItUpdateRecovery::SkipObservation::Reason::rollbackPending, "rollback_pending"},
    {ShipItUpdateRecovery::SkipObservation::Reason::takeoverRefused, "takeover_refused"},
};

}  // namespace

// --- Errors ----------------------------------------------------------------------

ShipItUpdateRecovery::RejectedUpdate::RejectedUpdate(DataPathIdentity identity)
    : Error(domain, 1, "新版签名校验失败。"), identity_(std::move(identity)) {}

ShipItUpdateRecovery::RefusedTakeover::RefusedTakeover()
    : Error(domain, 1, textKey("更新副本未通过校验，已保留原版本，不再自动接手这次更新。")) {}

// The numeric error code is the position or value of the case in its enum, so reordering the cases
// changes the code that callers and logs see.
ShipItUpdateRecovery::RollbackError::RollbackError(Case c)
    : Error(domain, static_cast<int>(c), rollbackText(c)), case_(c) {}

// Accepts any exception: one of another type makes the cast yield null and the answer false, so a
// catch block can ask without knowing what it caught.
bool ShipItUpdateRecovery::RollbackError::is(const std::exception& error, Case c) {
    const auto* rollback = dynamic_cast<const RollbackError*>(&error);
    return rollback && rollback->errorCase() == c;
}

// --- Steps and skips ----------------------------------------------------------------

const char* ShipItUpdateRecovery::sourceText(Step step) {
    switch (step) {
        case Step::waiting: return textKey("等待更新器或其他操作结束。");
        case Step::preparing: return textKey("正在检查更新副本。");
        case Step::copying: return textKey("正在复制新版应用。");
        case Step::verifying: return textKey("正在校验应用完整性和签名。");
        case Step::switching: return textKey("正在切换应用版本。");
        case Step::refreshing: return textKey("正在刷新本机启动入口。");
        case Step::finishing: return textKey("正在完成更新状态收尾。");
        case Step::rollingBack: return textKey("正在恢复更新前的应用。");
        case Step::cleaning: return textKey("正在清理本次更新的缓存和临时文件。");
    }
    return "";
}

// Localizes on each call, while sourceText keeps the untranslated text for callers that need a
// wording independent of the language.
std::string ShipItUpdateRecovery::message(Step step) { return localized(sourceText(step)); }

const char* ShipItUpdateRecovery::SkipObservation::rawValue(Reason reason) {
    for (const auto& n : reasonNames)
        if (n.reason == reason) return n.raw;
    return "";
}

std::optional<ShipItUpdateRecovery::SkipObservation::Reason> ShipItUpdateRecovery::SkipObservation::reasonFromRawValue(
    const std::string& raw) {
    // The comparison is exact, including case and underscores; an unknown name yields no value
    // rather than a default reason.
    for (const auto& n : reasonNames)
        if (raw == n.raw) return n.reason;
    return std::nullopt;
}

// --- Values -------------------------------------------------------------------------

std::string ShipItUpdateRecovery::Request::pathOf(const std::string& url) {
    if (!hasPrefix(url, "file://")) return {};
    auto path = file_url_text::toPath(url);
    return path ? *path : std::string();
}

// Derives the name under which the candidate's files are stored. The same request bytes with the
// same number always give the same key, and one changed byte gives another. With recoveryNumber 2
// the key is the hex digest followed by "-2". The application record is not part of the key, so
// readers of saved files compare the whole candidate as well.
std::string ShipItUpdateRecovery::Candidate::key() const {
    std::string key = Sha256::hex(requestBytes);
    if (recoveryNumber) key += "-" + std::to_string(*recoveryNumber);
    return key;
}

// Prefers the short version, falls back to the build version, and is empty when the bundle had
// neither.
std::string ShipItUpdateRecovery::Rollback::versionText() const {
    if (version.shortVersion) return *version.shortVersion;
    if (version.buildVersion) return *version.buildVersion;
    return {};
}

// --- Construction -------------------------------------------------------------------

ShipItUpdateRecovery::Configuration ShipItUpdateRecovery::Configuration::standard(
    std::optional<AppSearchRecordStore> records) {
    const std::string data = user_paths::applicationSupport();
    // The values are positional and must stay in the order in which Configuration declares its
    // fields.
    return Configuration{records ? *records : AppSearchRecordStore::shared(),
                         user_paths::library() + "/Caches",
                         data + "/shipit-recovery",
                         ApplicationLaunchGate::defaultDirectory(),
                         OperationLock::defaultFilePath(),
                         {},
                         Actions::standard(),
                         {}};
}

ShipItUpdateRecovery::ShipItUpdateRecovery(Configuration configuration) : configuration_(std::move(configuration)) {
    // An empty temporary folder stands for the user's own one; it is filled in here so that later
    // steps can build paths from it directly.
    if (configuration_.temporaryFolder.empty()) configuration_.temporaryFolder = user_paths::temporary();
    // Comes after the configuration was moved in, because makeOperationLock reads the lock file
    // path and the admission check from it.
    operationLock_ = makeOperationLock();
}

ShipItUpdateRecovery::~ShipItUpdateRecovery() = default;

// Each call builds a separate lock object for the same file, with the same admission check.
std::unique_ptr<OperationLock> ShipItUpdateRecovery::makeOperationLock() const {
    return std::make_unique<OperationLock>(configuration_.operationLockFile, configuration_.writerAdmissionCheck);
}

// --- Files of the recovery folder -------------------------------------------------------

std::string ShipItUpdateRecovery::receiptPath(const Candidate& candidate) const {
    // The rollback files of the same key end in ".json" too, so a scan for receipts cannot go by
    // that ending alone.
    return directory() + "/" + candidate.key() + ".json";
}

std::string ShipItUpdateRecovery::rollbackRecordPath(const Candidate& candidate) const {
    return directory() + "/" + candidate.key() + ".rollback.json";
}

std::string ShipItUpdateRecovery::rollbackRequestPath(const Candidate& candidate) const {
    return directory() + "/" + candidate.key() + ".rollback-intent.json";
}

bool ShipItUpdateRecovery::hasRollbackRequest(const Candidate& candidate) const {
    // Either file counts: a rollback may have only the user's request, only its journal, as an
    // automatic one does at first, or both.
    return exists(rollbackRequestPath(candidate)) || exists(rollbackRecordPath(candidate));
}

void ShipItUpdateRecovery::save(const Receipt& receipt) const {
    // Admission is checked again right before writing, ahead of the folder being created, so that
    // nothing is touched on disk before the check.
    operationLock().recheckWriterAdmission();
    user_paths::createDirectories(directory());
    // The path comes from the receipt's own candidate, so saving again replaces the earlier
    // receipt of that key. Mode 0600 limits the file to its owner.
    DurableFile::write(shipit_coding::encodeReceipt(receipt), receiptPath(receipt.candidate), 0600);
}

ShipItUpdateRecovery::Receipt ShipItUpdateRecovery::readReceipt(const std::string& path) const {
    // Throws when the receipt is missing; installationReceipt is the variant that treats a missing
    // one as an ordinary answer.
    return shipit_coding::decodeReceipt(smallFile(path));
}

void ShipItUpdateRecovery::finish(const Candidate& candidate, const std::optional<std::string>& handledStart) const {
    // Works on the saved receipt, so one must exist already, and fields not set here keep their
    // stored values.
    Receipt receipt = readReceipt(receiptPath(candidate));
    receipt.complete = true;
    receipt.installerStateCleaned = true;
    // Overwrites the stored start even when no value is passed, which then clears it.
    receipt.handledInstallStart = handledStart;
    save(receipt);
}

// --- Small file operations ----------------------------------------------------------------

bool ShipItUpdateRecovery::pathsMatch(const std::string& a, const std::string& b) {
    const std::string x = standardized(a), y = standardized(b);
    // The same name can be stored with a composed or a decomposed accent: "é" as one code point or
    // as "e" plus a combining mark. Comparing the decomposed forms makes both match. Differences
    // in case still count as different paths.
    return x == y || utf8_text::decomposed(x) == utf8_text::decomposed(y);
}

std::optional<std::string> ShipItUpdateRecovery::volume(const std::string& path) {
    struct stat st {};
    // A missing path has to fail here; otherwise it could not be told from an existing volume that
    // merely has no UUID.
    if (::stat(path.c_str(), &st) != 0) throw posixAt(path);
    return volume_facts::volumeUUID(path);
}

std::string ShipItUpdateRecovery::smallFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw posixAt(path);
    // The largest accepted size is 1048576 bytes; one byte more is refused. Because lstat does not
    // follow a final link, a link is refused here just like a folder, with the same error.
    if (!S_ISREG(st.st_mode) || st.st_size >= 1048577) throw fileTooLarge().withPath(path);
    return SignatureRecordFile::read(path, 268435456, false);
}

int64_t ShipItUpdateRecovery::modified(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw posixAt(path);
    // Nanoseconds since the epoch: 2 seconds and 5 nanoseconds give 2000000005. The cast makes the
    // multiplication run in 64 bits. For a link this is the time of the link itself, not of its
    // destination.
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace moorwick
