#include "core/process/DiskUtilityFailure.hpp"

#include "platform/plist/PropertyList.hpp"
#include "platform/portable/Whitespace.hpp"

namespace moorwick {

DiskUtilityFailure::DiskUtilityFailure(Case c, std::string sourceText, std::vector<std::string> arguments,
                                       std::string command, std::string output)
    : Error(domain, static_cast<int>(c), std::move(sourceText), std::move(arguments)),
      case_(c),
      command_(std::move(command)),
      output_(std::move(output)) {}

DiskUtilityFailure DiskUtilityFailure::commandFailed(const std::string& command, const std::string& output) {
    return {Case::commandFailed, "磁盘命令执行失败（%@）：%@", {command, readableOutput(output)}, command, output};
}

DiskUtilityFailure DiskUtilityFailure::timedOut(const std::string& command) {
    return {Case::timedOut, "磁盘命令超时（%@）", {command}, command, {}};
}

DiskUtilityFailure DiskUtilityFailure::unexpectedOutput(const std::string& command, const std::string& output) {
    return {Case::unexpectedOutput, "无法解析磁盘命令输出（%@）：%@", {command, output}, command, output};
}

DiskUtilityFailure DiskUtilityFailure::administratorPromptCancelled(const std::string& command) {
    return {Case::administratorPromptCancelled, "用户取消了管理员授权，无法执行磁盘命令（%@）", {command}, command, {}};
}

DiskUtilityFailure DiskUtilityFailure::privilegeRequired(const std::string& command) {
    return {Case::privilegeRequired, "此系统版本要求管理员权限才能执行磁盘命令，当前环境无法弹出授权框（%@）",
            {command}, command, {}};
}

std::string DiskUtilityFailure::readableOutput(const std::string& output) {
    std::string text = whitespace::trimmed(output);
    if (text.find("<plist") == std::string::npos) return output;
    if (auto value = plist::Value::tryParse(text)) {
        if (auto message = value->string("ErrorMessage")) {
            std::string cleaned = whitespace::trimmed(*message);
            if (!cleaned.empty()) return cleaned;
        }
    }
    return output;
}

bool isDiskUtilityFailure(const Error& error, DiskUtilityFailure::Case c) {
    return error.domain() == DiskUtilityFailure::domain && error.code() == static_cast<int>(c);
}

}  // namespace moorwick
