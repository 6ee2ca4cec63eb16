/*
 * Gives each copy failure a numeric code, a text with one %@ for the path and, in two cases,
 * details. The text follows from the case unless the constructor is handed another. withdrawn and
 * addingCopyContext leave the error as it is and return a new one with the same case and path.
 */
#include "core/fs/TreeCopyError.hpp"

#include "core/l10n/Localization.hpp"
#include "platform/portable/TextKey.hpp"

namespace moorwick {
namespace {
// Decides in one place whether details are exported, shown and extended; for other cases they are
// ignored.
bool carriesDetails(TreeCopyError::Case c) {
    return c == TreeCopyError::Case::unsupportedNode || c == TreeCopyError::Case::unsupportedMetadata;
}
}  // namespace

const char* TreeCopyError::text(Case c) {
    switch (c) {
        case Case::unsafeLayout:
        case Case::mountBoundary:
        case Case::hardlinkOutsideSelection: return textKey("数据目录包含不支持的路径关系，已停止操作并保留原件：%@");
        case Case::destinationExists: return textKey("目标位置已存在数据，已停止操作并保留两端：%@");
        case Case::unsupportedNode:
        case Case::unsupportedMetadata: return textKey("无法完整保留此项目的内容或权限，已停止操作并保留原件：%@");
        case Case::ownershipDisabled: return textKey("此卷仍在忽略文件所有权，无法验证权限；已停止操作并保留原件：%@");
        case Case::relativeLinkChangesTarget:
            return textKey("目录内包含指向外部的相对链接，符号链接迁移会导致其失效，已停止并保留原件（请改用挂载迁移）：%@");
        case Case::sourceChanged:
        case Case::verificationFailed: return textKey("数据在操作期间发生变化或校验不一致，已保留副本，请检查后重试：%@");
        case Case::heldForWriting: return textKey("仍有进程可以写入此文件，已停止删除并保留它：%@");
        case Case::writersUnknown: return textKey("无法确认已没有进程写入此文件，已停止删除并保留它：%@");
    }
    // Reached only by a value outside the enum; the message is then the bare path.
    return "%@";
}

// The base class is initialised first and gets a copy of the path, so moving it into path_
// afterwards is harmless.
TreeCopyError::TreeCopyError(Case c, std::string path, std::string details, const char* text)
    : Error(domain, static_cast<int>(c), text ? text : TreeCopyError::text(c), {path}),
      case_(c),
      path_(std::move(path)),
      details_(std::move(details)) {
    if (carriesDetails(case_) && !details_.empty()) withUserInfo("details", details_);
}

TreeCopyError TreeCopyError::withdrawn() const {
    // The case is kept, so code that tests errorCase() still sees a changed or unverified source;
    // only the wording differs.
    if (case_ != Case::sourceChanged && case_ != Case::verificationFailed) return *this;
    return TreeCopyError(case_, path_, details_,
                         textKey("数据在操作期间发生变化或校验不一致，本次操作已撤回，原数据保持不变，可以直接重试：%@"));
}

std::string TreeCopyError::errorDescription() const {
    // Formats the text stored in the error and not text(case_), so the wording set by withdrawn is
    // the one shown.
    std::string out = localizedFormat(sourceText(), {path_});
    if (carriesDetails(case_) && !details_.empty()) out += "\n\n" + details_;
    return out;
}

TreeCopyError TreeCopyError::addingCopyContext(const std::string& context) const {
    if (!carriesDetails(case_)) return *this;
    std::string joined;
    for (const std::string* part : {&context, &details_}) {
        // Skipping empty parts avoids stray line breaks: "a" and "b" give two lines, "a" with no
        // details gives just "a".
        if (part->empty()) continue;
        if (!joined.empty()) joined += "\n";
        joined += *part;
    }
    return TreeCopyError(case_, path_, joined, sourceText().c_str());
}

}  // namespace moorwick
