#pragma once
// The failure of the data-operation guards that carries a message for the
// user; its description is "无法完成数据安全检查，已停止操作并保留数据：" with
// that message. The guards of the data-folder engine raise it, and the launch
// protection raises it when an application's launch lock cannot be taken.
#include "platform/portable/Error.hpp"

#include <string>

namespace moorwick {

class DataOperationSafetyFailure : public Error {
public:
    enum class Case { inspection = 1 };
    static constexpr const char* domain = "Moorwick.DataOperationSafety.Failure";

    static DataOperationSafetyFailure inspection(std::string message) {
        return DataOperationSafetyFailure(Case::inspection, std::move(message));
    }
    Case failureCase() const { return case_; }
    const std::string& message() const { return message_; }

private:
    DataOperationSafetyFailure(Case c, std::string message)
        : Error(domain, static_cast<int>(c), "无法完成数据安全检查，已停止操作并保留数据：%@", {message}),
          case_(c),
          message_(std::move(message)) {}
    Case case_;
    std::string message_;
};

}  // namespace moorwick
