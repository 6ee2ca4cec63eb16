#pragma once
// WeChat keeps each logged-in account in one folder of its sandbox container
// (Data/Documents/xwechat_files/<account>). Moving the whole container breaks
// WeChat, so its data moves per account, or split into member folders that
// each go onto a volume of their own. This is the path knowledge behind that:
// which folder is an account, which folders are the members of a split
// group, and which path is a member of which account.
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class PartialWeChatMigrationPolicy {
public:
    static constexpr const char* defaultContainerIdentifier = "com.tencent.xinWeChat";

    enum class SplitGroup { media, filesAndVideos };
    static constexpr std::array<SplitGroup, 2> allGroups{SplitGroup::media, SplitGroup::filesAndVideos};
    // "media", "filesAndVideos".
    static const std::string& rawValue(SplitGroup group);
    static std::optional<SplitGroup> groupFromRawValue(const std::string& text);
    // The member folders of a group relative to the account folder, in order:
    // "msg", "business" / "msg/file", "msg/video".
    static const std::vector<std::string>& relativePaths(SplitGroup group);

    struct MemberMatch {
        std::string account;  // standardized path of the account folder
        SplitGroup group = SplitGroup::media;
        std::string relativePath;  // "msg", "business", "msg/file" or "msg/video"
        bool operator==(const MemberMatch&) const = default;
    };

    static const std::vector<std::string>& memberNames();                  // "msg", "business"
    static const std::vector<std::string>& filesAndVideosSubnames();       // "file", "video"
    static const std::vector<std::string>& filesAndVideosRelativePaths();  // "msg/file", "msg/video"
    // Folders of xwechat_files that are never accounts.
    static const std::vector<std::string>& nonAccountNames();  // "all_users", "config", "resource"

    PartialWeChatMigrationPolicy(std::string homeDirectory, std::string containerIdentifier = defaultContainerIdentifier);

    const std::string& homeDirectory() const { return homeDirectory_; }
    const std::string& containerIdentifier() const { return containerIdentifier_; }

    // A folder directly in the container's xwechat_files that is not one of
    // the shared folders. Whether it exists is not tested.
    bool isAccount(const std::string& path) const;
    // The account and split group the path is a member folder of. A
    // "msg/file" or "msg/video" member must be missing or a real folder.
    std::optional<MemberMatch> memberMatch(const std::string& path) const;
    // The member folders of the group below the account, standardized, in the
    // group's order; existence is not tested.
    std::vector<std::string> members(const std::string& account, SplitGroup group) const;
    // The same, only those that are real folders (no link, nothing missing).
    std::vector<std::string> existingDirectoryMembers(const std::string& account, SplitGroup group) const;
    // "msg/file" or "msg/video" for those members of an account; otherwise the
    // last path component.
    static std::string displayMemberLabel(const std::string& path);

private:
    std::string homeDirectory_;
    std::string containerIdentifier_;
};

}  // namespace moorwick
