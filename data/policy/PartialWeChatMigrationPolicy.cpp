/*
 * Recognizes WeChat account folders and their split members by the shape of a path, and builds
 * member paths from an account. isAccount is the base test: memberMatch strips one or two
 * components from a path and asks it about what remains. members goes the other way, from account
 * to paths, and existingDirectoryMembers filters its result by what is on disk. The name lists are
 * shared by both directions, so a change to one affects recognition as well as construction.
 */
#include "data/policy/PartialWeChatMigrationPolicy.hpp"

#include "data/model/DataPathComponents.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextList.hpp"
#include "records/DataPathTopology.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace moorwick {

namespace {

using text_list::contains;

// A member folder the split may put on a volume: not there yet, or a real
// folder. A link (say to an old external copy) or a file is never one.
bool isMissingOrDirectory(const std::string& path) {
    struct stat st {};
    // lstat describes the entry itself, so a link to a folder fails the S_ISDIR test below, where
    // stat would follow it and accept it.
    if (::lstat(path.c_str(), &st) != 0) return true;
    return S_ISDIR(st.st_mode);
}

// Stricter than isMissingOrDirectory: a missing entry is refused here.
bool isDirectoryNoFollow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

const std::string& PartialWeChatMigrationPolicy::rawValue(SplitGroup group) {
    static const std::string media = "media", filesAndVideos = "filesAndVideos";
    return group == SplitGroup::media ? media : filesAndVideos;
}

// Searches allGroups, so a group added to the enum is found only if it is listed there and
// rawValue has a text of its own for it.
std::optional<PartialWeChatMigrationPolicy::SplitGroup> PartialWeChatMigrationPolicy::groupFromRawValue(
    const std::string& text) {
    for (SplitGroup group : allGroups)
        if (rawValue(group) == text) return group;
    return std::nullopt;
}

// The media members lie directly in the account, so their names serve as their relative paths.
const std::vector<std::string>& PartialWeChatMigrationPolicy::relativePaths(SplitGroup group) {
    return group == SplitGroup::media ? memberNames() : filesAndVideosRelativePaths();
}

const std::vector<std::string>& PartialWeChatMigrationPolicy::memberNames() {
    static const std::vector<std::string> names{"msg", "business"};
    return names;
}

const std::vector<std::string>& PartialWeChatMigrationPolicy::filesAndVideosSubnames() {
    static const std::vector<std::string> names{"file", "video"};
    return names;
}

// Must stay in step with filesAndVideosSubnames: memberMatch builds "msg/" + name from those
// names, while members reads the paths from this list.
const std::vector<std::string>& PartialWeChatMigrationPolicy::filesAndVideosRelativePaths() {
    static const std::vector<std::string> paths{"msg/file", "msg/video"};
    return paths;
}

const std::vector<std::string>& PartialWeChatMigrationPolicy::nonAccountNames() {
    static const std::vector<std::string> names{"all_users", "config", "resource"};
    return names;
}

// The identifier is stored unchecked; isAccount refuses an unusable one at each call.
PartialWeChatMigrationPolicy::PartialWeChatMigrationPolicy(std::string homeDirectory, std::string containerIdentifier)
    : homeDirectory_(std::move(homeDirectory)), containerIdentifier_(std::move(containerIdentifier)) {}

bool PartialWeChatMigrationPolicy::isAccount(const std::string& path) const {
    // The identifier becomes one component of the base path; anything that
    // could climb out of the container folder or name several folders makes
    // no account at all.
    const std::string& id = containerIdentifier_;
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos) return false;
    // The base is split but not standardized here, while the candidate is standardized;
    // classifyWeChat passes a home that already is.
    auto base = data_path_components::split(
        path_components::appending(homeDirectory_, "Library/Containers/" + id + "/Data/Documents/xwechat_files"));
    auto candidate = data_path_components::standardized(path);
    // Exactly one component more than the base: .../xwechat_files/abc passes, while xwechat_files
    // itself and .../abc/msg fail. The size test comes first, so back() is the name directly below
    // the base.
    return candidate.size() == base.size() + 1 && data_path_components::startsWith(candidate, base) &&
           !contains(nonAccountNames(), candidate.back());
}

std::optional<PartialWeChatMigrationPolicy::MemberMatch> PartialWeChatMigrationPolicy::memberMatch(
    const std::string& path) const {
    const std::string standardized = journal_path::standardized(path);
    const std::string name = path_components::lastComponent(standardized);
    const std::string parent = path_components::parent(standardized);
    // For .../xwechat_files/abc/msg the parent is the account, giving {abc's path, media, "msg"}.
    // The disk is not consulted for this group.
    if (contains(memberNames(), name) && isAccount(parent)) return MemberMatch{parent, SplitGroup::media, name};
    const std::string grandparent = path_components::parent(parent);
    // For .../abc/msg/video the account is two levels up, giving "msg/video" in filesAndVideos.
    // The disk test stands last, so lstat runs only for a path whose shape already fits.
    if (path_components::lastComponent(parent) == "msg" && contains(filesAndVideosSubnames(), name) &&
        isAccount(grandparent) && isMissingOrDirectory(standardized))
        return MemberMatch{grandparent, SplitGroup::filesAndVideos, "msg/" + name};
    return std::nullopt;
}

std::vector<std::string> PartialWeChatMigrationPolicy::members(const std::string& account, SplitGroup group) const {
    std::vector<std::string> result;
    // Keeps the order of relativePaths; the account is taken as given, without asking isAccount.
    for (const auto& relative : relativePaths(group))
        result.push_back(journal_path::standardized(path_components::appending(account, relative)));
    return result;
}

std::vector<std::string> PartialWeChatMigrationPolicy::existingDirectoryMembers(const std::string& account,
                                                                                SplitGroup group) const {
    std::vector<std::string> result;
    // The strings may be moved out because the vector from members is a temporary that lives only
    // for this loop.
    for (auto& member : members(account, group))
        if (isDirectoryNoFollow(member)) result.push_back(std::move(member));
    return result;
}

std::string PartialWeChatMigrationPolicy::displayMemberLabel(const std::string& path) {
    const std::string standardized = journal_path::standardized(path);
    const std::string name = path_components::lastComponent(standardized);
    // Works on the text alone, with no home or container: /x/xwechat_files/abc/msg/file gives
    // "msg/file", while /x/xwechat_files/abc/business gives "business".
    if (standardized.find("/xwechat_files/") != std::string::npos &&
        path_components::lastComponent(path_components::parent(standardized)) == "msg" &&
        contains(filesAndVideosSubnames(), name))
        return "msg/" + name;
    return name;
}

}  // namespace moorwick
