#pragma once
// The choices of the WeChat account migration sheet: the mode (split
// preselected), the sizes measured in the background or why they could not
// be, whether the chosen mode may start, and the lines of the size block
// that say what would move and what stays on the internal disk.
#include "data/wechat/WeChatAccountMigrationService.hpp"

#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct WeChatAccountMigrationModel {
    using Mode = WeChatAccountMigrationService::Mode;
    using Sizing = WeChatAccountMigrationService::Sizing;

    Mode mode = Mode::split;
    std::optional<Sizing> sizing;
    std::optional<std::string> errorMessage;

    bool canStartSelectedMode() const;

    struct Line {
        enum class Kind { error, measuring, size, explanation, warning };
        Kind kind;
        std::string title;  // translated
        std::string value;  // the size rows' value
        bool operator==(const Line&) const = default;
    };
    std::vector<Line> sizeBlock() const;

    // The three choices in their order, with their translated titles.
    static std::vector<std::pair<Mode, std::string>> modeTitles();
};

}  // namespace moorwick
