/*
 * Turns the reason and facts of a refused operation into a translated message, a fixed diagnostic
 * code and a map of log fields. The constructor copies these into the Error base, from Fields that
 * pendingSignature or OperationLock::diagnosticFailure fills in. Message, code and name each come
 * from a switch of their own, and reasonFromRawValue has a range check, so a new Reason has to be
 * added in all four places.
 */
#include "core/locks/OperationBlockage.hpp"

#include "platform/portable/PathComponents.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/TextKey.hpp"

namespace moorwick {
namespace {

constexpr const char* kRetryLater = textKey("请稍后重试；若持续出现，请导出诊断包。");

// Gives the untranslated key: the base Error keeps it as source text, and errorDescription
// translates it at each call. A value outside the enum ends at kRetryLater.
const char* messageKey(OperationBlockage::Reason reason) {
    using R = OperationBlockage::Reason;
    switch (reason) {
        case R::globalLockBusy: return textKey("磁盘操作锁正被占用，本次未执行。请稍后重试；若持续出现，请导出诊断包。");
        case R::signatureLockBusy: return textKey("签名操作锁正被占用，本次未执行。请稍后重试；若持续出现，请导出诊断包。");
        case R::lockUnavailable: return textKey("无法访问操作锁文件，本次未执行。请检查访问权限或导出诊断包。");
        case R::writerAdmission: return textKey("其他程序正在处理磁盘，请稍后重试。");
        case R::signaturePreparation:
            return textKey("此应用仍有未完成的签名操作，本次未执行。请稍后重试；若持续出现，请导出诊断包。");
        // These three read the same to the user; only diagnosticCode and reasonName tell them
        // apart.
        case R::backupRelocation:
        case R::backupDependency:
        case R::applicationTransfer:
            return textKey("相关恢复材料仍被其他操作使用，本次未执行。请稍后重试；若持续出现，请导出诊断包。");
        // Ends in a colon because errorDescription appends the record path directly.
        case R::signatureRecordUnreadable: return textKey("此应用的签名操作记录无法读取；已保留现有应用和操作记录，未继续更改：");
        case R::originalRetention: return textKey("原始签名备份尚未保留完成，本次未执行。请稍后重试；若持续出现，请导出诊断包。");
    }
    return kRetryLater;
}

}  // namespace

std::optional<OperationBlockage::Reason> OperationBlockage::reasonFromRawValue(int raw) {
    // The bounds are the first and last Reason: 10 gives originalRetention, 0 and 11 give nothing.
    // The cast itself checks nothing, so the upper bound must grow with the enum.
    if (raw < 1 || raw > 10) return std::nullopt;
    return static_cast<Reason>(raw);
}

std::string OperationBlockage::diagnosticCode(Reason reason) {
    switch (reason) {
        case Reason::globalLockBusy: return textKey("OPERATION-GLOBAL-LOCK-BUSY");
        case Reason::signatureLockBusy: return textKey("OPERATION-SIGNATURE-LOCK-BUSY");
        case Reason::lockUnavailable: return textKey("OPERATION-LOCK-UNAVAILABLE");
        case Reason::writerAdmission: return textKey("OPERATION-WRITER-ADMISSION-FAILED");
        case Reason::signaturePreparation: return textKey("SIGNATURE-PREPARATION-PENDING");
        case Reason::backupRelocation: return textKey("SIGNATURE-BACKUP-RELOCATION-PENDING");
        case Reason::backupDependency: return textKey("SIGNATURE-BACKUP-IN-USE");
        case Reason::applicationTransfer: return textKey("SIGNATURE-APPLICATION-TRANSFER-PENDING");
        case Reason::signatureRecordUnreadable: return textKey("SIGNATURE-RECORD-UNREADABLE");
        case Reason::originalRetention: return textKey("SIGNATURE-ORIGINAL-RETENTION-PENDING");
    }
    return {};
}

std::string OperationBlockage::reasonName(Reason reason) {
    switch (reason) {
        case Reason::globalLockBusy: return textKey("globalLockBusy");
        case Reason::signatureLockBusy: return textKey("signatureLockBusy");
        case Reason::lockUnavailable: return textKey("lockUnavailable");
        case Reason::writerAdmission: return textKey("writerAdmission");
        case Reason::signaturePreparation: return textKey("signaturePreparation");
        case Reason::backupRelocation: return textKey("backupRelocation");
        case Reason::backupDependency: return textKey("backupDependency");
        case Reason::applicationTransfer: return textKey("applicationTransfer");
        case Reason::signatureRecordUnreadable: return textKey("signatureRecordUnreadable");
        case Reason::originalRetention: return textKey("originalRetention");
    }
    return {};
}

// The base class is built first, so it reads fields.reason before the argument is moved into
// fields_. Copies of the error keep the same failureID_.
OperationBlockage::OperationBlockage(Fields fields)
    : Error(domain, static_cast<int>(fields.reason), messageKey(fields.reason)),
      fields_(std::move(fields)),
      failureID_(uuid_text::random()) {
    // Inside the constructor this call reaches this class's own errorDescription, which needs
    // fields_ to be set. The stored text stays in the language of this moment, while later calls
    // translate anew.
    withUserInfo("NSLocalizedDescription", errorDescription());
    if (fields_.lockPath) withPath(*fields_.lockPath);
    for (const auto& [key, value] : diagnosticFields()) withDiagnosticField(key, value);
    // A full underlying error wins; a bare errno is wrapped as a POSIX error only when there is
    // none.
    if (fields_.underlyingError) withUnderlying(*fields_.underlyingError);
    else if (fields_.systemErrorCode) withUnderlying(Error(error_domain::posix, *fields_.systemErrorCode, ""));
}

OperationBlockage OperationBlockage::pendingSignature(const SignatureOperationSummary& record, Reason reason) {
    Fields f;
    f.reason = reason;
    f.applicationPath = record.applicationPath;
    f.blockingOperationID = record.id;
    f.blockingPhase = SignatureOperationSummary::phaseText(record.phase);
    return OperationBlockage(std::move(f));
}

// For /Applications/Sample.app and a busy global lock, the text is "Sample.app", a line break and
// the translated message. A blocking operation adds an empty line and its identifier.
std::string OperationBlockage::errorDescription() const {
    std::string text;
    if (fields_.applicationPath) text += path_components::lastComponent(*fields_.applicationPath) + "\n";
    if (fields_.reason == Reason::writerAdmission && fields_.admissionReason) {
        text += *fields_.admissionReason;  // already in the language it was captured in
    } else {
        text += localized(messageKey(fields_.reason));
        if (fields_.reason == Reason::signatureRecordUnreadable && fields_.recordPath) text += *fields_.recordPath;
    }
    if (fields_.blockingOperationID)
        text += "\n\n" + localizedFormat("相关记录：%@", {uuid_text::canonical(*fields_.blockingOperationID)});
    return text;
}

// Optional facts appear only when set; diagnostic_code and failure_id are there in every map. The
// constructor calls this, so it may rely only on fields_ and failureID_.
std::map<std::string, std::string> OperationBlockage::diagnosticFields() const {
    std::map<std::string, std::string> f{{"diagnostic_code", diagnosticCode()}, {"failure_id", failureID_}};
    if (fields_.applicationPath) f["application_path"] = *fields_.applicationPath;
    if (fields_.blockingOperationID) f["blocking_operation_id"] = uuid_text::canonical(*fields_.blockingOperationID);
    if (fields_.blockingPhase) f["blocking_phase"] = *fields_.blockingPhase;
    if (fields_.recordPath) f["related_record_path"] = *fields_.recordPath;
    if (fields_.lockPath) {
        f["lock_path"] = *fields_.lockPath;
        f["lock_owner"] = "unknown";  // the holder of a lock is never identified
    }
    return f;
}

}  // namespace moorwick
