#pragma once
// The failure of the data-operation guards that carries a message for the
// user; its description is "无法完成数据安全检查，已停止操作并保留数据：" with
// that message. The guards of the data-folder engine raise it, and the launch
// protection raises it when an application's launch lock cannot be taken.
#include "core/l10n/Localization.hpp"
#include "platform/portable/Error.hpp"

#include <string>
#include <vector>

namespace moorwick {

class DataOperationSafetyFailure : public Error {
public:
    enum class Case { inspection = 1, inspectionTimedOut = 2, accessDenied = 3, occupied = 4, writers = 5, conflict = 6 };
    static constexpr const char* domain = "Moorwick.DataOperationSafety.Failure";

    static DataOperationSafetyFailure inspection(std::string message) {
        return DataOperationSafetyFailure(Case::inspection, std::move(message));
    }
    static DataOperationSafetyFailure inspectionTimedOut(std::string path) {
        return DataOperationSafetyFailure(Case::inspectionTimedOut, "数据安全检查超时，已停止操作并保留数据：%@", std::move(path));
    }
    // The path follows the text directly.
    static DataOperationSafetyFailure accessDenied(std::string path) {
        return DataOperationSafetyFailure(Case::accessDenied,
                                          "Moorwick 暂时无法访问这个位置，请在系统设置中检查访问权限，然后继续：",
                                          std::move(path));
    }
    // The path overlaps a recorded migration, link or retained copy, or what
    // is on disk is not what was proven a moment ago: nothing is changed.
    static DataOperationSafetyFailure conflict(std::string path) {
        return DataOperationSafetyFailure(Case::conflict, "此目录与已有迁移或保留副本重叠，请先处理原迁移：%@", std::move(path));
    }
    // Another operation is already working on the path.
    static DataOperationSafetyFailure occupied(std::string path) {
        return DataOperationSafetyFailure(Case::occupied, "相关应用或进程仍在使用数据，请退出后重试：%@", std::move(path));
    }
    // Processes still write into the path; each named as "name (pid)".
    static DataOperationSafetyFailure writers(std::string path, const std::vector<std::string>& processNames) {
        std::string list;
        for (const auto& name : processNames) list += (list.empty() ? "" : localized("、")) + name;
        return DataOperationSafetyFailure(Case::writers, "以下进程正在写入数据，请退出后继续：%@\n%@", {list, path}, path);
    }
    Case failureCase() const { return case_; }
    std::string errorDescription() const override;
    const std::string& message() const { return message_; }

private:
    DataOperationSafetyFailure(Case c, std::string message)
        : DataOperationSafetyFailure(c, "无法完成数据安全检查，已停止操作并保留数据：%@", std::move(message)) {}
    DataOperationSafetyFailure(Case c, const char* text, std::string message)
        : Error(domain, static_cast<int>(c), text, {message}), case_(c), message_(std::move(message)) {}
    DataOperationSafetyFailure(Case c, const char* text, std::vector<std::string> arguments, std::string path)
        : Error(domain, static_cast<int>(c), text, std::move(arguments)), case_(c), message_(std::move(path)) {}
    Case case_;
    std::string message_;
};

inline std::string DataOperationSafetyFailure::errorDescription() const {
    if (case_ == Case::accessDenied) return localized(sourceText()) + message_;
    return {};
}

}  // namespace moorwick
