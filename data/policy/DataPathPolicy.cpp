/*
 * Judges a path by where it lies below the home folder: in a group container, in a sandbox
 * container or elsewhere. evaluate runs classify twice, on the path as written and on the path
 * with its links resolved, and merges the two decisions. classify cuts the path into components
 * and works from the outer folders inward, handing paths inside a WeChat container to
 * classifyWeChat, which asks PartialWeChatMigrationPolicy about accounts and members. No method
 * changes the object's fields, but links and member folders are looked up on disk, so the same
 * path can get another answer later.
 */
#include "data/policy/DataPathPolicy.hpp"

#include "core/l10n/Localization.hpp"
#include "data/model/DataPathComponents.hpp"
#include "data/policy/PartialWeChatMigrationPolicy.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "records/DataPathTopology.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <vector>

namespace moorwick {

namespace {

using Role = DataPathPolicy::Role;
using Reason = DataPathPolicy::Reason;
using Decision = DataPathPolicy::Decision;

// Indexed by the enum's numeric value, so the order must match Role in the header; a role added
// there without a name here would make rawValue read past the end.
constexpr std::array<const char*, 7> kRoleNames{"ordinaryContainerRoot",        "containerDataRoot", "systemDirectory",
                                                "groupContainerRoot", "weChatCompatibilityDirectory", "businessData",
                                                "unrelated"};
// The same rule holds for Reason: readFailure has the value 3 and finds its name at index 3.
constexpr std::array<const char*, 5> kReasonNames{"systemManagedStructure", "weChatCompatibility", "runtimeConflict",
                                                  "readFailure", "retainedOriginal"};

// The folders macOS itself creates inside a container's Data folder.
const std::vector<std::string>& structuralFolders() {
    // Paths are relative to Data and compared whole: "Library/Caches" is protected, but
    // "Library/Caches/Foo" is not in the list and can be business data.
    static const std::vector<std::string> folders{
        "Documents",         "Library",      "Library/Application Scripts", "Library/Application Support",
        "Library/Caches",    "Library/Images", "Library/Logs",            "Library/Preferences",
        "Library/Saved Application State", "SystemData", "tmp"};
    return folders;
}

// The braces fill Decision by position (role, reason, canMigrate, mayDiscoverChildren,
// partialSubdirectory), so reordering its bool fields would swap meanings without a compile error.
Decision protectedStructure(Role role, bool mayDiscoverChildren) {
    return {role, Reason::systemManagedStructure, false, mayDiscoverChildren, false};
}

Decision movable(Role role) { return {role, std::nullopt, true, false, false}; }

Decision frozenForWeChat(bool mayDiscoverChildren) {
    return {Role::weChatCompatibilityDirectory, Reason::weChatCompatibility, false, mayDiscoverChildren, false};
}

// The separator goes in only once text is non-empty: {"Library", "Caches"} gives "Library/Caches",
// the form used in structuralFolders.
std::string joined(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end) {
    std::string text;
    for (auto it = begin; it != end; ++it) text += (text.empty() ? "" : "/") + *it;
    return text;
}

using path_entry::isSymbolicLink;

}  // namespace

const char* DataPathPolicy::rawValue(Role role) { return kRoleNames[static_cast<size_t>(role)]; }
const char* DataPathPolicy::rawValue(Reason reason) { return kReasonNames[static_cast<size_t>(reason)]; }

// The match is exact and case-sensitive; the index found is the enum value, the reverse of
// rawValue.
std::optional<Role> DataPathPolicy::roleFromRawValue(const std::string& text) {
    for (size_t i = 0; i < kRoleNames.size(); ++i)
        if (text == kRoleNames[i]) return static_cast<Role>(i);
    return std::nullopt;
}

std::optional<Reason> DataPathPolicy::reasonFromRawValue(const std::string& text) {
    for (size_t i = 0; i < kReasonNames.size(); ++i)
        if (text == kReasonNames[i]) return static_cast<Reason>(i);
    return std::nullopt;
}

std::string DataPathPolicy::localizedDescription(Reason reason) {
    switch (reason) {
    case Reason::systemManagedStructure:
        return localized("此目录由 macOS 管理，只能迁移其允许的子目录。");
    case Reason::weChatCompatibility:
        return localized("为保持微信兼容性，此目录不能新迁移；已有迁移仍可还原。");
    case Reason::runtimeConflict:
        return localized("此路径存在链接或挂载冲突，请先检查现有数据。");
    case Reason::readFailure:
        return localized("目录无法完整读取，请检查访问权限后重试。");
    case Reason::retainedOriginal:
        return localized("原件仍保留，清理后才会释放空间。");
    }
    // Reached only by a value outside the named cases, since each of them returns above.
    return {};
}

DataPathPolicy::DataPathPolicy(std::string homeDirectory, bool partialWeChatMigrationEnabled,
                               std::string weChatContainerIdentifier)
    : homeDirectory_(std::move(homeDirectory)),
      partialWeChatMigrationEnabled_(partialWeChatMigrationEnabled),
      weChatContainerIdentifier_(std::move(weChatContainerIdentifier)) {}

DataPathPolicy::Decision DataPathPolicy::evaluate(const std::string& path) const {
    // Path and home are treated alike in each call; resolving only one of them could break the
    // prefix comparison when the home folder itself is reached through a link.
    const Decision literal = classify(journal_path::standardized(path), homeDirectory_);
    const Decision resolved = classify(path_components::resolvingExistingSymlinks(path),
                                       path_components::resolvingExistingSymlinks(homeDirectory_));
    // The stricter answer wins: a path that merely links into a container is
    // judged by where it leads.
    Decision chosen = literal;
    // A protected literal answer stands whatever the link leads to. Example: a link in the home
    // folder to a container's Data is unrelated as written but containerDataRoot when resolved, so
    // the resolved refusal is taken. When both may move, the resolved answer replaces only an
    // unrelated one, which keeps the role of a path written inside a container.
    if (literal.canMigrate) {
        if (!resolved.canMigrate)
            chosen = resolved;
        else if (literal.role == Role::unrelated)
            chosen = resolved;
    }
    // Listing below a link would list another place's folders as this one's.
    // The link is the entry itself, however the path is spelled (a trailing
    // slash would otherwise make the look go through it).
    if (isSymbolicLink(path_components::withoutTrailingSlashes(path))) chosen.mayDiscoverChildren = false;
    return chosen;
}

DataPathPolicy::Decision DataPathPolicy::classify(const std::string& path, const std::string& home) const {
    const auto p = data_path_components::standardized(path);
    const auto groups = data_path_components::standardized(path_components::appending(home, "Library/Group Containers"));
    const auto containers = data_path_components::standardized(path_components::appending(home, "Library/Containers"));

    // The size test makes this strictly below Group Containers. One component further is the
    // group's own folder, which stays but may be listed; anything deeper is business data.
    if (p.size() > groups.size() && data_path_components::startsWith(p, groups)) {
        if (p.size() == groups.size() + 1) return protectedStructure(Role::groupContainerRoot, true);
        return movable(Role::businessData);
    }
    if (p.size() <= containers.size() || !data_path_components::startsWith(p, containers))
        return movable(Role::unrelated);

    // r is the part below Containers, with at least one component. For
    // ~/Library/Containers/a.b/Data/Library/Caches it is {"a.b", "Data", "Library", "Caches"}, and
    // d below becomes {"Library", "Caches"}. The size checks in between must come before r[1] and
    // d are used.
    const std::vector<std::string> r(p.begin() + static_cast<std::ptrdiff_t>(containers.size()), p.end());
    if (r.size() == 1) return protectedStructure(Role::ordinaryContainerRoot, true);
    if (r[1] != "Data") return protectedStructure(Role::systemDirectory, false);
    if (r.size() == 2) return protectedStructure(Role::containerDataRoot, true);

    const std::vector<std::string> d(r.begin() + 2, r.end());
    const auto& structural = structuralFolders();
    // Tested before WeChat, so Documents and Library in its container also count as system folders
    // whose children may be listed; otherwise the walk would not reach the accounts.
    if (std::find(structural.begin(), structural.end(), joined(d.begin(), d.end())) != structural.end())
        return protectedStructure(Role::systemDirectory, true);

    const std::string& identifier = r[0];
    // The default identifier is treated as WeChat even when the policy was built with another one;
    // classifyWeChat then allows no split for it.
    if (identifier == PartialWeChatMigrationPolicy::defaultContainerIdentifier ||
        identifier == weChatContainerIdentifier_) {
        // Tests the position only, Documents/xwechat_files/<name>; whether the name is that of an
        // account is left to isAccount.
        const bool account = d.size() == 3 && d[0] == "Documents" && d[1] == "xwechat_files";
        const bool support =
            d == std::vector<std::string>{"Library", "Application Support", "com.tencent.xinWeChat"};
        return classifyWeChat(path, home, identifier, d.size(), account || support);
    }
    return movable(Role::businessData);
}

DataPathPolicy::Decision DataPathPolicy::classifyWeChat(const std::string& path, const std::string& home,
                                                        const std::string& identifier, size_t componentsBelowData,
                                                        bool isAccountOrSupport) const {
    // Only the user's own WeChat, with split migration allowed, ever moves in
    // parts; another container that merely has WeChat's identifier never does.
    const bool splitAllowed = partialWeChatMigrationEnabled_ && identifier == weChatContainerIdentifier_;
    const PartialWeChatMigrationPolicy weChat(journal_path::standardized(home), identifier);
    // The whole folder may move whether or not splitting is allowed; splitting only decides
    // whether an account's children are listed too. The support folder fails isAccount and so
    // never has them listed.
    if (isAccountOrSupport) {
        Decision decision = movable(Role::businessData);
        if (splitAllowed) decision.mayDiscoverChildren = weChat.isAccount(path);
        return decision;
    }
    // The last field marks the row as a member of a split account; memberMatch has already
    // required an account above it.
    if (splitAllowed && weChat.memberMatch(path)) return {Role::businessData, std::nullopt, true, false, true};
    // Accounts and the support folder lie three components below Data, so only depths 1 and 2 are
    // listed on the way. Documents/xwechat_files has depth 2 and may be listed; a folder in an
    // account has depth 4 and may not.
    return frozenForWeChat(componentsBelowData < 3);
}

}  // namespace moorwick
