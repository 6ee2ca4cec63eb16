#pragma once
// The refusal of every data operation: the guards of the data movers, the
// data-volume and account migrations and the launch protection raise it, each
// case carrying the path (or the sentence) that caused it. Every screen shows
// its description.
#include "core/l10n/Localization.hpp"
#include "core/locks/WriterProcess.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/TextKey.hpp"

#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class DataOperationSafetyFailure : public Error {
public:
    // Codes are stored in diagnostics: existing values never change.
    enum class Case {
        inspection = 1,
        inspectionTimedOut = 2,
        accessDenied = 3,
        occupied = 4,
        writers = 5,
        protectedPath = 6,
        toolDirectoryParent = 7,
        conflict = 8,
        volumeHolders = 9,
        driveNotConnected = 10,
    };
    static constexpr const char* domain = "Moorwick.DataOperationSafety.Failure";
    // The raw value of the path policy's reason that asks for the account
    // wording (the policy lives in the data layer, above this one).
    static constexpr const char* weChatCompatibilityReason = "weChatCompatibility";

    static DataOperationSafetyFailure inspection(std::string path) {
        return DataOperationSafetyFailure(Case::inspection, "无法完成数据安全检查，已停止操作并保留数据：%@", std::move(path));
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
    // Another operation or a running application is working on the path.
    static DataOperationSafetyFailure occupied(std::string path) {
        return DataOperationSafetyFailure(Case::occupied, "相关应用或进程仍在使用数据，请退出后重试：%@", std::move(path));
    }
    // The path policy protects the path. `reason` is the raw value of the
    // policy's reason (data/policy), absent when it gave none.
    static DataOperationSafetyFailure protectedPath(std::string path, std::optional<std::string> reason) {
        const bool account = reason && *reason == weChatCompatibilityReason;
        DataOperationSafetyFailure f(Case::protectedPath,
                                     account ? "为保证微信数据稳定，不支持直接迁移此目录：%@。请在“应用数据”页选择微信，对账号目录迁移或开启“微信账号拆分迁移”。"
                                             : "此目录受迁移策略保护，请选择允许的子目录：%@",
                                     std::move(path));
        f.reason_ = std::move(reason);
        return f;
    }
    // `message` is already a sentence in the interface language.
    static DataOperationSafetyFailure toolDirectoryParent(std::string message) {
        return DataOperationSafetyFailure(Case::toolDirectoryParent, "%@", std::move(message));
    }
    // The path of the journal entry (or the thing on disk) the operation collides with.
    static DataOperationSafetyFailure conflict(std::string path) {
        return DataOperationSafetyFailure(Case::conflict, "此目录与已有迁移或保留副本重叠，请先处理原迁移：%@", std::move(path));
    }
    // The operation collides with an unfinished one whose data lies on a
    // drive that is not connected: that drive is what the person is asked
    // for (the journal's record settles once it is back).
    static DataOperationSafetyFailure driveNotConnected(std::string path, std::string drive) {
        const std::string name = path.substr(path.find_last_of('/') + 1);
        return DataOperationSafetyFailure(Case::driveNotConnected,
                                          "「%@」在外部存储「%@」上，它现在没有连接。请连接后重试。",
                                          {name, std::move(drive)}, std::move(path));
    }
    // Processes still write into the path.
    static DataOperationSafetyFailure writers(std::string path, std::vector<WriterProcess> processes) {
        return holders(Case::writers, textKey("以下进程正在写入数据，请退出后继续：%@\n%@"), std::move(path), std::move(processes));
    }
    // Processes hold files open on the volume at the path.
    static DataOperationSafetyFailure volumeHolders(std::string path, std::vector<WriterProcess> processes) {
        return holders(Case::volumeHolders, textKey("以下进程正在使用该卷上的文件，请退出后继续：%@\n%@"), std::move(path),
                       std::move(processes));
    }
    // Processes known by name only ("name (pid)").
    static DataOperationSafetyFailure writers(std::string path, const std::vector<std::string>& processNames) {
        return DataOperationSafetyFailure(Case::writers, "以下进程正在写入数据，请退出后继续：%@\n%@",
                                          {joinedNames(processNames), path}, path);
    }

    Case failureCase() const { return case_; }
    std::string errorDescription() const override;
    // The path the case carries (the sentence, for toolDirectoryParent).
    const std::string& message() const { return message_; }
    const std::string& path() const { return message_; }
    // protectedPath: the raw value of the policy's reason.
    const std::optional<std::string>& protectedReason() const { return reason_; }
    // writers and volumeHolders: the processes, in listed order.
    const std::vector<WriterProcess>& processes() const { return processes_; }

private:
    static std::string joinedNames(const std::vector<std::string>& names) {
        std::string list;
        for (const auto& name : names) list += (list.empty() ? "" : localized("、")) + name;
        return list;
    }
    static DataOperationSafetyFailure holders(Case c, const char* text, std::string path,
                                              std::vector<WriterProcess> processes) {
        std::vector<std::string> names;
        for (const auto& p : processes) names.push_back(p.displayName());
        DataOperationSafetyFailure f(c, text, {joinedNames(names), path}, path);
        f.processes_ = std::move(processes);
        return f;
    }
    DataOperationSafetyFailure(Case c, const char* text, std::string message)
        : Error(domain, static_cast<int>(c), text, {message}), case_(c), message_(std::move(message)) {}
    DataOperationSafetyFailure(Case c, const char* text, std::vector<std::string> arguments, std::string path)
        : Error(domain, static_cast<int>(c), text, std::move(arguments)), case_(c), message_(std::move(path)) {}
    Case case_;
    std::string message_;
    std::optional<std::string> reason_;
    std::vector<WriterProcess> processes_;
};

inline std::string DataOperationSafetyFailure::errorDescription() const {
    if (case_ == Case::accessDenied) return localized(sourceText()) + message_;
    if (case_ == Case::toolDirectoryParent) return message_;
    return {};
}

}  // namespace moorwick
