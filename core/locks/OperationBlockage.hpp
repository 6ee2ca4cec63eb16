#pragma once
// The error of an operation that may not start at all: a busy or unusable
// lock, an unverified instance of the program, or unfinished signature work on
// the same application. It carries why, what blocks, which lock and which
// system error, and presents that as a translated message, a stable
// diagnostic code and a flat map of log fields.
#include "core/locks/SignatureOperationSummary.hpp"
#include "platform/portable/Error.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace moorwick {

class OperationBlockage : public Error {
public:
    enum class Reason {
        globalLockBusy = 1,
        signatureLockBusy = 2,
        lockUnavailable = 3,
        writerAdmission = 4,
        signaturePreparation = 5,
        backupRelocation = 6,
        backupDependency = 7,
        applicationTransfer = 8,
        signatureRecordUnreadable = 9,
        originalRetention = 10,
    };
    static constexpr const char* domain = "Moorwick.OperationBlockage";
    static std::optional<Reason> reasonFromRawValue(int raw);
    static std::string diagnosticCode(Reason reason);
    // The case's own name ("globalLockBusy"), as the log gives it.
    static std::string reasonName(Reason reason);

    struct Fields {
        Reason reason = Reason::lockUnavailable;
        std::optional<std::string> applicationPath;
        std::optional<std::string> blockingOperationID;
        std::optional<std::string> blockingPhase;
        std::optional<std::string> recordPath;
        std::optional<std::string> lockPath;
        std::optional<int> systemErrorCode;
        std::optional<std::string> admissionReason;
        std::shared_ptr<const Error> underlyingError;
    };

    // A new refusal with a new failure identifier.
    explicit OperationBlockage(Fields fields);
    static OperationBlockage pendingSignature(const SignatureOperationSummary& record, Reason reason);

    Reason reason() const { return fields_.reason; }
    const std::string& failureID() const { return failureID_; }
    const Fields& fields() const { return fields_; }

    // The user message in the current interface language (built on each read).
    std::string errorDescription() const override;
    std::string diagnosticCode() const { return diagnosticCode(fields_.reason); }
    std::map<std::string, std::string> diagnosticFields() const;

private:
    Fields fields_;
    std::string failureID_;
};

}  // namespace moorwick
