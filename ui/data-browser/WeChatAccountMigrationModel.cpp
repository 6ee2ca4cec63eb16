/*
 * Derives the migration choice's texts and its start condition from one set of directory sizes and
 * the selected mode. Until sizing exists, starting is refused and the size block holds a single
 * line, either the error or the measuring notice. After that, each mode looks only at the results
 * it depends on, and the same completeness test decides both whether it may start and whether the
 * block warns of an incomplete read.
 */
#include "ui/data-browser/WeChatAccountMigrationModel.hpp"

#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/l10n/Localization.hpp"

#include <algorithm>

namespace moorwick {

namespace {
bool complete(const DirectorySizeResult& result) { return result.readIssues.empty(); }
}  // namespace

bool WeChatAccountMigrationModel::canStartSelectedMode() const {
    if (!sizing) return false;
    switch (mode) {
        case Mode::whole:
            return complete(sizing->total);
        case Mode::split:
            // Both results must be complete, since the split shows the media size and the
            // remainder of the total.
            return complete(sizing->total) && complete(sizing->media);
        case Mode::filesAndVideos:
            break;
    }
    // A complete read that found nothing is still refused, as there would be nothing to move.
    return sizing->filesAndVideosCount > 0 && complete(sizing->filesAndVideos);
}

std::vector<WeChatAccountMigrationModel::Line> WeChatAccountMigrationModel::sizeBlock() const {
    using Kind = Line::Kind;
    if (!sizing) {
        // An error is shown only while there are no sizes; once sizing is set, errorMessage is not
        // consulted.
        if (errorMessage) return {{Kind::error, *errorMessage, {}}};
        return {{Kind::measuring, localized("正在计算目录大小…"), {}}};
    }
    const std::string incomplete = localized("目录大小未能完整读取，请检查访问权限后重试。");
    std::vector<Line> lines;
    switch (mode) {
        case Mode::whole:
            lines.push_back({Kind::size, localized("迁移整个账号目录"), sizing->total.formattedSize()});
            lines.push_back({Kind::explanation, localized("外置盘未连接时，微信可能无法启动。"), {}});
            if (!complete(sizing->total)) lines.push_back({Kind::warning, incomplete, {}});
            break;
        case Mode::split: {
            lines.push_back({Kind::size, localized("迁移 msg + business"), sizing->media.formattedSize()});
            // The two sizes are separate results, so the difference is held at zero: a total of 10
            // bytes with 12 of media gives 0, not -2.
            const int64_t kept = std::max<int64_t>(0, sizing->total.bytes - sizing->media.bytes);
            lines.push_back({Kind::size, localized("本地保留数据库等数据"),
                             LocalizedByteCountFormatter::string(kept, byte_units::all)});
            lines.push_back({Kind::explanation,
                             localized("仅迁移媒体文件，数据库和配置留在本地。外置盘未连接时的文字消息可用性取决于微信版本。"), {}});
            if (!complete(sizing->total) || !complete(sizing->media)) lines.push_back({Kind::warning, incomplete, {}});
            break;
        }
        case Mode::filesAndVideos:
            // Leaves before the size and explanation lines, so the warning stands alone instead of
            // beside an empty size.
            if (sizing->filesAndVideosCount == 0) {
                lines.push_back({Kind::warning, localized("未在账号下找到可迁移的 msg/file 或 msg/video 目录。"), {}});
                break;
            }
            lines.push_back({Kind::size, localized("迁移 msg/file + msg/video"), sizing->filesAndVideos.formattedSize()});
            lines.push_back({Kind::explanation,
                             localized("聊天附件和数据库留在本地。与聊天附件共享的文件会在外盘另存一份，仍占用原来的内盘空间。"), {}});
            if (!complete(sizing->filesAndVideos)) lines.push_back({Kind::warning, incomplete, {}});
            break;
    }
    return lines;
}

std::vector<std::pair<WeChatAccountMigrationModel::Mode, std::string>> WeChatAccountMigrationModel::modeTitles() {
    return {{Mode::whole, localized("全部迁移")},
            {Mode::split, localized("拆分迁移（msg + business）")},
            {Mode::filesAndVideos, localized("仅大文件与视频（msg/file + msg/video）")}};
}

}  // namespace moorwick
