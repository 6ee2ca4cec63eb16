/*
 * Turns a caught exception into the text to show by its dynamic type: failureText words an Error,
 * while anything else is logged with its cause and answered with a fixed text.
 */
#include "core/log/ShownFailure.hpp"

#include "core/l10n/FailureText.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/portable/TextKey.hpp"

namespace moorwick::shown_failure {

std::string describe(const std::exception& error, const std::string& folder) {
    if (dynamic_cast<const Error*>(&error)) return failureText(error);
    AppLogger::shared().logContext("程序内部出错", {{"folder", folder}, {"cause", std::string(error.what())}}, LogLevel::error);
    // An empty name would leave empty quotation marks in the text below.
    if (folder.empty()) return localized("程序内部出错，此任务已停止，数据未受影响。请导出诊断信息并反馈。");
    return localizedFormat(textKey("处理「%@」时程序内部出错，操作已停止，数据未受影响。请重试；如仍失败，请导出诊断信息并反馈。"),
                           {folder});
}

std::string describe(const std::exception_ptr& error, const std::string& folder) {
    try {
        // Rethrowing recovers the exception's type, so the overload above can sort it.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describe(e, folder);
    } catch (...) {
        // Not a std::exception, so there is no what() to log.
        AppLogger::shared().logContext("程序内部出错", {{"folder", folder}, {"cause", std::string("unknown failure")}},
                                       LogLevel::error);
        return localized("程序内部出错，此任务已停止，数据未受影响。请导出诊断信息并反馈。");
    }
}

}  // namespace moorwick::shown_failure
