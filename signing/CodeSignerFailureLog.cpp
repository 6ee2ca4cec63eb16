// The failure entry of a signing or restore step: one ERROR entry and one
// operation summary, with the record and application the step concerned.
#include "signing/CodeSigner.hpp"

#include "core/log/AppLogger.hpp"
#include "core/log/DiagnosticCode.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/IgnoreFailure.hpp"

namespace moorwick::signing {

namespace {

// The failure as the log describes it; anything that is no program error
// (which the steps never throw on purpose) is still described, never lost.
Error describedError(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error;
    } catch (const std::exception& other) {
        return Error(error_domain::cocoa, cocoa_code::fileWriteUnknown, other.what());
    } catch (...) {
    }
    return Error(error_domain::cocoa, cocoa_code::fileWriteUnknown, "unknown failure");
}

}  // namespace

void CodeSigner::logSignatureFailure(const std::exception_ptr& failure, const SignatureOperationRecord* record,
                                     const std::optional<std::string>& app, const std::string& stage,
                                     const std::string& result) {
    // The caller is already recovering from a failure; a log that cannot
    // take the entry must not replace that failure with its own.
    ignoreFailure<std::exception>([&] {
        const auto error = describedError(failure);
        const std::string operationID = record ? ascii_case::uppercased(record->id)
                                               : "signature-" + uuid_text::random().substr(0, 8);
        const LogDetails recordDetails{
            {"record_id", record ? std::optional<std::string>(ascii_case::uppercased(record->id)) : std::nullopt},
            {"record_phase", record ? std::optional<std::string>(SignatureOperationSummary::phaseText(record->phase))
                                    : std::nullopt},
            {"application_path", record ? std::optional<std::string>(record->applicationPath) : app},
        };
        const auto code = firstDiagnosticCode(error);
        const LogText message = result == "success_with_warning" ? LogText("操作收尾未完成") : LogText("操作执行失败");

        LogDetails entry{{"operation_id", operationID},
                         {"category", std::string("signature")},
                         {"diagnostic_code", code},
                         {"failure_stage", stage}};
        entry.insert(entry.end(), recordDetails.begin(), recordDetails.end());
        const auto errorDetails = AppLogger::errorDetails(error, "error");
        entry.insert(entry.end(), errorDetails.begin(), errorDetails.end());
        AppLogger::shared().logContext(message, entry, LogLevel::error);

        LogDetails summary = recordDetails;
        summary.emplace_back("failure_stage", stage);
        const auto causeDetails = AppLogger::errorDetails(error, "cause");
        summary.insert(summary.end(), causeDetails.begin(), causeDetails.end());
        AppLogger::shared().logOperationSummary("signature", operationID, result, std::nullopt, code, summary);
    });
}

}  // namespace moorwick::signing
