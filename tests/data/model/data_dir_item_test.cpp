/*
 * Pins the rules by which a DataDirItem row is classified, measured, shown, restored and compared,
 * along with the stored strings behind its type, priority and status. Most tests start from a row
 * made by row(), vary a field or two of a copy through with(), and run a table of cases whose
 * label is streamed into the failure message. Statuses are plain strings, so many cases spell the
 * stored Chinese form directly instead of naming a DataDirStatus constant. One test creates real
 * folders and links in a TempDir, because it depends on paths being resolved on disk; the other
 * paths are samples that need not exist.
 */
#include "core/l10n/Localization.hpp"
#include "data/model/DataDirItem.hpp"
#include "data/model/DataDirStatus.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace moorwick;

namespace {

// The home folder that belongs to this container is the part before /Library/Containers, here
// /Users/u. The expected link targets below depend on that, so changing the prefix means changing
// them too.
const std::string kContainer = "/Users/u/Library/Containers/com.example.app/Data";

// The name is the same for all rows, so cases are told apart by path, status and whatever with()
// changes.
DataDirItem row(const std::string& path, const std::string& status = DataDirStatus::local) {
    DataDirItem item;
    item.name = "x";
    item.path = path;
    item.status = status;
    // Derived once from the status passed in: row("/a") is migratable, row("/a", "已链接") is not.
    // Changing the status later through with() leaves this flag as it was, so cases that need
    // another value set it themselves.
    item.isMigratable = status == DataDirStatus::local;
    return item;
}

// The Downloads shortcut macOS puts into a container.
DataDirItem downloadsShortcut() {
    // The container type, this status and the destination are each required for the row to count
    // as a user directory link. The cases derived from this row take them away one at a time.
    DataDirItem item = row(kContainer + "/Downloads", DataDirStatus::existingSymlink);
    item.type = DataDirType::containers;
    item.isMigratable = false;
    item.linkedDestination = "/Users/u/Downloads";
    return item;
}

// Works on its own copy, so a const base row can be shared by many cases and the changed copy can
// be written inline in a case table.
DataDirItem with(DataDirItem item, const std::function<void(DataDirItem&)>& change) {
    change(item);
    return item;
}

// The final false means that this is not an expected mount pause, so a size that carries the issue
// must be reported as incomplete.
DataDirReadIssue anIssue() { return DataDirReadIssue("/x", true, "denied", false); }

}  // namespace

// The twelve raw strings stand in the order of allCases. Renaming, adding or reordering a type
// therefore fails here, and each string must convert to its type and back unchanged.
TEST(DataDirModel, StoredFormsTitlesAndOrder) {
    const std::vector<std::string> raw{"Application Support", "Preferences", "Containers", "Group Containers",
                                       "Caches",              "WebKit",      "HTTPStorages", "Application Scripts",
                                       "Logs",                "Saved State", "工具目录",  "自定义"};
    // Has to stop the test on a mismatch, because the loop runs to raw.size() and would index past
    // the end of a shorter allCases.
    ASSERT_EQ(data_dir_type::allCases.size(), raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        const DataDirType type = data_dir_type::allCases[i];
        EXPECT_EQ(data_dir_type::rawValue(type), raw[i]);
        EXPECT_EQ(data_dir_type::fromRawValue(raw[i]), type);
        EXPECT_EQ(data_dir_type::localizedTitle(type), localized(raw[i]));
        EXPECT_FALSE(data_dir_type::icon(type).empty());
    }
    EXPECT_FALSE(data_dir_type::fromRawValue("application support")) << "the stored form is case-sensitive";
    EXPECT_EQ(data_dir_type::defaultExternalDirectoryName(DataDirType::dotFolder), "Moorwick_Tools");
    EXPECT_EQ(data_dir_type::icon(DataDirType::savedState), "clock.arrow.circlepath");

    // The stored form of a priority is the Chinese word. An English title such as "Recommended" is
    // not accepted and gives an empty result.
    EXPECT_EQ(data_dir_priority::fromRawValue("重要"), DataDirPriority::critical);
    EXPECT_EQ(data_dir_priority::rawValue(DataDirPriority::optional), "可选");
    EXPECT_FALSE(data_dir_priority::fromRawValue("Recommended"));
    std::vector<DataDirPriority> sorted{DataDirPriority::optional, DataDirPriority::critical,
                                        DataDirPriority::recommended};
    // Sorting with < must give the sequence of allCases, so the ordering of the priorities and
    // that list have to change together.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<DataDirPriority>(data_dir_priority::allCases.begin(),
                                                    data_dir_priority::allCases.end())));

    // The stored status and the shown text can differ: "卷丢失" is displayed with the wording of
    // another key, "已链接" is translated from its own text, and an unrecognised status comes back
    // unchanged.
    EXPECT_EQ(DataDirStatus::localized("卷丢失"), localized("外置盘未连接"));
    EXPECT_EQ(DataDirStatus::localized("已链接"), localized("已链接"));
    EXPECT_EQ(DataDirStatus::localized("something else"), "something else");
    // The linked status and "自动挂载已暂停" are not in this set, although a paused row also concerns
    // mounting.
    EXPECT_EQ(DataDirStatus::mountStatuses(), (std::set<std::string>{"已挂载", "待挂载", "等待解锁", "卷丢失"}));
}

TEST(DataDirItem, SandboxLinksBackIntoTheHomeFolder) {
    // A link passes when its target is the same entry in the home that owns the container. For
    // kContainer + "/Pictures/" the home is /Users/u and the entry is Pictures, so
    // "/Users/u/./Pictures" matches once the slash and the dot are normalised. Mirroring the path
    // is not enough: Documents and Library/Caches are refused although their targets correspond.
    // In these rows personal is never true without homeEntry, and Library/Fonts is the entry that
    // has only the latter.
    struct Case {
        std::string source, target;
        bool homeEntry, personal;
    } cases[] = {
        {kContainer + "/Downloads", "/Users/u/Downloads", true, true},
        {kContainer + "/Pictures/", "/Users/u/./Pictures", true, true},
        {kContainer + "/Library/Fonts", "/Users/u/Library/Fonts", true, false},
        {kContainer + "/Library/Caches", "/Users/u/Library/Caches", false, false},  // a real container folder
        {kContainer + "/Documents", "/Users/u/Documents", false, false},
        {kContainer + "/Documents/x", "/Users/u/Documents/x", false, false},
        {kContainer + "/Library", "/Users/u/Library", false, false},
        {kContainer + "/Notes", "/Users/u/Notes", false, false},  // not a personal folder
        {kContainer + "/Downloads", "/Users/v/Downloads", false, false},
        {kContainer + "/Downloads", "/Users/u/Desktop", false, false},
        {kContainer, "/Users/u", false, false},
        {"/Users/u/Library/Containers/com.example.app/Other/Downloads", "/Users/u/Downloads", false, false},
        {"/Library/Containers/com.example.app/Data/Downloads", "/Downloads", false, false},  // too short
        // The last "Containers" decides.
        {"/Users/u/Library/Containers/a/Data/Library/Containers/b/Data/Downloads",
         "/Users/u/Library/Containers/a/Data/Downloads", true, true},
    };
    // In the nested case the home is /Users/u/Library/Containers/a/Data, the part before the
    // second /Library/Containers. Cutting at the first one would give /Users/u and reject the
    // target.
    for (const auto& c : cases) {
        EXPECT_EQ(DataDirItem::isSandboxHomeEntryLink(c.source, c.target), c.homeEntry) << c.source << " -> " << c.target;
        EXPECT_EQ(DataDirItem::isSandboxPersonalFolderLink(c.source, c.target), c.personal)
            << c.source << " -> " << c.target;
    }
}

// A home can be reached under two names, so the written and the resolved forms of home and target
// both have to be tried. Each positive check below succeeds through a different combination.
TEST(DataDirItem, SandboxLinkTargetsAreComparedAsWrittenAndResolved) {
    test::TempDir root;
    // real/u is the home; home is a link to real, as when a home folder is
    // reached through a link; fonts is a link to the home's Library/Fonts.
    ASSERT_EQ(test::shell("cd '" + root.path() + "' && mkdir -p real/u/Library/Fonts && ln -s real home &&"
                                                 " ln -s real/u/Library/Fonts fonts"),
              0);
    // root/home/u and root/real/u are the same folder under different names.
    // Library/Containers/c/Data is never created below either, so the check must not depend on the
    // source path existing.
    const std::string viaLink = root.path() + "/home/u/Library/Containers/c/Data";
    const std::string real = root.path() + "/real/u";
    EXPECT_TRUE(DataDirItem::isSandboxHomeEntryLink(viaLink + "/Library/Fonts", real + "/Library/Fonts"))
        << "home resolved, target as written";
    EXPECT_TRUE(DataDirItem::isSandboxHomeEntryLink(real + "/Library/Containers/c/Data/Library/Fonts",
                                                    root.path() + "/home/u/Library/Fonts"))
        << "home as written, target resolved";
    // As written, root/fonts has nothing in common with the entry Library/Fonts. Resolving it
    // gives root/real/u/Library/Fonts, which matches only when the home is resolved from
    // root/home/u to root/real/u as well.
    EXPECT_TRUE(DataDirItem::isSandboxHomeEntryLink(viaLink + "/Library/Fonts", root.path() + "/fonts"))
        << "home and target both resolved";
    // The right home is not sufficient: the target is the parent of Library/Fonts, and the whole
    // entry has to match.
    EXPECT_FALSE(DataDirItem::isSandboxHomeEntryLink(viaLink + "/Library/Fonts", root.path() + "/real/u/Library"));
}

TEST(DataDirItem, AUserDirectoryLinkIsNeverCountedOrListed) {
    const DataDirItem shortcut = downloadsShortcut();
    EXPECT_TRUE(shortcut.isUserDirectoryLink());
    EXPECT_TRUE(shortcut.isPersonalFolderShortcut());
    // Measuring such a row must leave no trace. Although 123456 bytes and a read issue are passed
    // in, the size stays a dash, the byte count stays 0 and the row is not marked incomplete;
    // otherwise the user's own Downloads would be added to the application's total.
    DataDirItem measured = shortcut;
    measured.applySize({123456, {anIssue()}});
    EXPECT_EQ(measured.size, "—");
    EXPECT_EQ(measured.sizeBytes, 0);
    EXPECT_FALSE(measured.sizeIsIncomplete);
    // Both switches are on here, so no setting brings the row into the list.
    EXPECT_FALSE(measured.matchesVisibility(true, true));
    EXPECT_FALSE(measured.needsRecoveryOrAttention());
    EXPECT_EQ(measured.sizeScopeLabel(), localized("不计入应用数据"));

    // Any sign that the program made or touched the link makes it an ordinary row.
    const std::vector<std::pair<const char*, DataDirItem>> notUserLinks = {
        {"managed record", with(shortcut, [](DataDirItem& i) { i.hasManagedLinkRecord = true; })},
        {"recovery pending", with(shortcut, [](DataDirItem& i) { i.recoveryOperationID = "OP"; })},
        {"not a container row", with(shortcut, [](DataDirItem& i) { i.type = DataDirType::applicationSupport; })},
        {"linked status", with(shortcut, [](DataDirItem& i) { i.status = DataDirStatus::linked; })},
        {"no destination", with(shortcut, [](DataDirItem& i) { i.linkedDestination.reset(); })},
    };
    // Each variant differs from the shortcut in one field, which is enough to turn both predicates
    // off. applySize() then has to record the bytes and the issue as it does for an ordinary row.
    for (const auto& [what, item] : notUserLinks) {
        EXPECT_FALSE(item.isUserDirectoryLink()) << what;
        EXPECT_FALSE(item.isPersonalFolderShortcut()) << what;
        DataDirItem counted = item;
        counted.applySize({1000, {anIssue()}});
        EXPECT_EQ(counted.sizeBytes, 1000) << what;
        EXPECT_TRUE(counted.sizeIsIncomplete) << what;
        // The row takes its text from DirectorySizeResult::formattedSize(). With 1000 bytes and a
        // real issue that is the "至少 %@" lower bound, not a plain size.
        EXPECT_EQ(counted.size, DirectorySizeResult({1000, {anIssue()}}).formattedSize()) << what;
    }
    // Path and destination change together because they have to name the same home entry. Fonts is
    // still a link back into the home, hence not counted, but it is not one of the personal
    // folders.
    DataDirItem fonts = with(shortcut, [](DataDirItem& i) {
        i.path = kContainer + "/Library/Fonts";
        i.linkedDestination = "/Users/u/Library/Fonts";
    });
    EXPECT_TRUE(fonts.isUserDirectoryLink());
    EXPECT_FALSE(fonts.isPersonalFolderShortcut());
}

// A row can be restored because of its own status or link record, or because of its split members.
// The members are asked recursively, so one restorable member at any depth shown here is enough.
TEST(DataDirItem, RestoreAvailability) {
    const std::string account = "/c/Data/Documents/xwechat_files/wxid_a";
    const DataDirItem local = row("/a");
    // The account row is plain local and cannot be restored by itself, so in these cases the
    // answer comes from the members alone.
    auto withMembers = [&](std::vector<DataDirItem> members) {
        return with(row(account), [&](DataDirItem& i) { i.weChatSplitMembers = std::move(members); });
    };
    // A recovery operation on a member makes its account restorable, until hasCompletedRestore is
    // set on that member.
    const DataDirItem pendingMember = with(row(account + "/msg"), [](DataDirItem& i) { i.recoveryOperationID = "OP"; });
    struct Case {
        const char* what;
        DataDirItem item;
        bool canRestore;
    } cases[] = {
        {"plain local", local, false},
        {"managed link record", with(local, [](DataDirItem& i) { i.hasManagedLinkRecord = true; }), true},
        {"linked", row("/a", "已链接"), true},
        {"needs normalizing", row("/a", "待规范"), true},
        {"mounted", row("/a", "已挂载"), true},
        {"waiting to mount", row("/a", "待挂载"), true},
        {"waiting for unlock", row("/a", "等待解锁"), true},
        {"volume missing", row("/a", "卷丢失"), true},
        {"automatic mount paused", row("/a", "自动挂载已暂停"), false},
        {"foreign link", row("/a", "现有软链"), false},
        {"restored to local", row("/a", "已还原到本地"), false},
        {"no members", withMembers({}), false},
        {"local members", withMembers({row(account + "/msg"), row(account + "/business")}), false},
        {"a mounted member", withMembers({row(account + "/msg"), row(account + "/business", "已挂载")}), true},
        {"a member waiting for recovery", withMembers({row(account + "/msg/file"), pendingMember}), true},
        {"a member whose restore completed",
         withMembers({with(pendingMember, [](DataDirItem& i) { i.hasCompletedRestore = true; })}), false},
        {"a restorable member of a member", withMembers({withMembers({row(account + "/msg", "已链接")})}), true},
    };
    // Among the mount states a paused automatic mount does not offer a restore by status alone.
    // Neither does a foreign link, which carries no managed link record.
    for (const auto& c : cases) EXPECT_EQ(c.item.canRestore(), c.canRestore) << c.what;

    // Migration counts as unsupported only while a non-migratable row is otherwise untouched. A
    // transfer record, a pending recovery or a linked status each shows that the row has been or
    // is being moved, and the answer becomes false although isMigratable stays false.
    const DataDirItem frozen = with(local, [](DataDirItem& i) { i.isMigratable = false; });
    EXPECT_TRUE(frozen.isMigrationUnsupported());
    EXPECT_FALSE(with(frozen, [](DataDirItem& i) { i.hasMountTransferRecord = true; }).isMigrationUnsupported());
    EXPECT_FALSE(with(frozen, [](DataDirItem& i) { i.recoveryOperationID = "OP"; }).isMigrationUnsupported());
    EXPECT_FALSE(with(frozen, [](DataDirItem& i) { i.status = "已链接"; }).isMigrationUnsupported());
    EXPECT_FALSE(local.isMigrationUnsupported());
}

TEST(DataDirItem, SizeScopeTexts) {
    const std::string account = "/c/xwechat_files/wxid_a";
    // The members are named relative to the account folder and joined with " + ". The trailing
    // slash of msg/video/ must not reach the label.
    const DataDirItem filesAndVideos = with(row(account), [&](DataDirItem& i) {
        i.weChatSplitMembers = {row(account + "/msg/file"), row(account + "/msg/video/")};
    });
    const DataDirItem media = with(row(account), [&](DataDirItem& i) {
        i.weChatSplitMembers = {row(account + "/msg"), row(account + "/business")};
    });
    const std::string general = localized(
        "各行独立统计目录中的文件大小，不包含子目录挂载卷和软链目标。父目录不等于所有子行相加；文件大小也不等于实际磁盘占用。");
    // Used once the split account has been moved: setting its status to "已挂载" changes the
    // explanation, while the label still lists the members.
    const std::string migrated = localized("仅统计已迁移的媒体目录，不包含本地数据库和配置。");
    struct Case {
        const char* what;
        DataDirItem item;
        std::string label, explanation;
    } cases[] = {
        {"files and videos, local", filesAndVideos, "msg/file + msg/video", "msg/file + msg/video"},
        {"media, local", media, "msg + business", "msg + business"},
        {"media, migrated", with(media, [](DataDirItem& i) { i.status = "已挂载"; }), "msg + business", migrated},
        {"user directory link", downloadsShortcut(), localized("不计入应用数据"),
         localized("此链接指向用户个人目录，不是此应用独占的数据；不统计其目标大小，也不提供迁移或还原。")},
        {"plain folder", row("/a"), localized("本卷大小"), general},
        {"managed link", with(row("/a", "已链接"), [](DataDirItem& i) { i.linkedDestination = "/Volumes/E/a"; }),
         localized("目标大小"), general},
    };
    // Outside the split accounts, a linked row with a destination is labelled as the target's size
    // and a plain folder as this volume's size, but they share the general explanation. The user
    // directory link has texts of its own because its size is not counted at all.
    for (const auto& c : cases) {
        EXPECT_EQ(c.item.sizeScopeLabel(), c.label) << c.what;
        EXPECT_EQ(c.item.sizeScopeExplanation(), c.explanation) << c.what;
    }
    // The pair msg/file and msg/video makes this split. The pair msg and business does not, nor
    // does an account without members.
    EXPECT_TRUE(filesAndVideos.isWeChatFilesAndVideosSplit());
    EXPECT_FALSE(media.isWeChatFilesAndVideosSplit());
    EXPECT_FALSE(row(account).isWeChatFilesAndVideosSplit());
}

TEST(DataDirItem, AttentionAndVisibilityUnderBothSwitches) {
    // Never passed through applySize(), so its size is unknown rather than zero. The zero-byte
    // switch must not hide it, whereas emptyLocal, measured at 0 bytes, is hidden until that
    // switch is on.
    const DataDirItem unmeasured = row("/a");
    DataDirItem emptyLocal = row("/a");
    emptyLocal.applySize({0, {}});
    DataDirItem filledLocal = row("/a");
    filledLocal.applySize({10, {}});
    // Zero bytes with a read issue does not prove the folder empty, so this row stays visible
    // under every switch setting and asks for attention.
    DataDirItem partlyRead = row("/a");
    partlyRead.applySize({0, {anIssue()}});
    // Built on the measured empty row, so it has both zero bytes and no migration. Its expected
    // values follow the non-migratable switch alone: with only that switch on it is shown, despite
    // being empty.
    const DataDirItem frozen = with(emptyLocal, [](DataDirItem& i) { i.isMigratable = false; });
    // Otherwise the same as frozen, but its policy records a runtime conflict. That asks for
    // attention and overrides both switches, while the system-managed structure below stays an
    // ordinary non-migratable row.
    const DataDirItem conflict = with(frozen, [](DataDirItem& i) {
        i.pathPolicy = DataPathPolicy::Decision{DataPathPolicy::Role::businessData,
                                                DataPathPolicy::Reason::runtimeConflict, false, false, false};
    });
    const DataDirItem systemFrozen = with(frozen, [](DataDirItem& i) {
        i.pathPolicy = DataPathPolicy::Decision{DataPathPolicy::Role::systemDirectory,
                                                DataPathPolicy::Reason::systemManagedStructure, false, true, false};
    });
    const DataDirItem foreignLink = with(frozen, [](DataDirItem& i) {
        i.status = "现有软链";
        i.linkedDestination = "/elsewhere";
    });
    // A transfer record keeps the row visible under every setting but does not by itself ask for
    // attention.
    const DataDirItem recordedVolume = with(frozen, [](DataDirItem& i) { i.hasMountTransferRecord = true; });
    // This row has the linked status without a managed link record, and the last case of the table
    // has the record with a local status. Both ask for attention and are always shown.
    const DataDirItem linked = with(frozen, [](DataDirItem& i) { i.status = "已链接"; });
    // Asking for attention does not guarantee visibility: this row needs it, yet still depends on
    // the non-migratable switch.
    const DataDirItem notFoundFrozen = with(frozen, [](DataDirItem& i) { i.status = "未找到"; });

    struct Case {
        const char* what;
        DataDirItem item;
        bool attention;
        // Shown with the switches (zero bytes, non-migratable): off/off, on/off, off/on, on/on.
        std::array<bool, 4> shown;
    } cases[] = {
        {"measured empty local folder", emptyLocal, false, {false, true, false, true}},
        {"local folder not measured yet", unmeasured, false, {true, true, true, true}},
        {"measured local folder with bytes", filledLocal, false, {true, true, true, true}},
        {"incompletely read local folder", partlyRead, true, {true, true, true, true}},
        {"non-migratable local folder", frozen, false, {false, false, true, true}},
        {"non-migratable structure", systemFrozen, false, {false, false, true, true}},
        {"a recorded conflict", conflict, true, {true, true, true, true}},
        {"a foreign link", foreignLink, true, {true, true, true, true}},
        {"a user directory link", downloadsShortcut(), false, {false, false, false, false}},
        {"a recorded volume transfer", recordedVolume, false, {true, true, true, true}},
        {"a linked folder", linked, true, {true, true, true, true}},
        {"missing and not migratable", notFoundFrozen, true, {false, false, true, true}},
        {"a managed link record", with(emptyLocal, [](DataDirItem& i) { i.hasManagedLinkRecord = true; }), true,
         {true, true, true, true}},
    };
    // Index s ties this list to Case::shown, so the two must keep the same order. For frozen, s =
    // 2 is the pair (false, true) and expects the row to be shown.
    const std::pair<bool, bool> switches[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.item.needsRecoveryOrAttention(), c.attention) << c.what;
        for (size_t s = 0; s < 4; ++s)
            EXPECT_EQ(c.item.matchesVisibility(switches[s].first, switches[s].second), c.shown[s])
                << c.what << " with zero-byte " << switches[s].first << ", non-migratable " << switches[s].second;
    }
}

// Equality tells whether a rescan found a real change. A new field of DataDirItem belongs in one
// of the two tables below, depending on whether a difference in it should count.
TEST(DataDirItem, EqualityIgnoresWhatARescanMayRewordAndSeesEverythingElse) {
    const DataDirItem base = row("/u/Library/A");
    EXPECT_EQ(base.id(), "/u/Library/A");
    // The id is the normalised path, so different spellings of one folder keep the same identity.
    EXPECT_EQ(with(base, [](DataDirItem& i) { i.path = "/u/Library/./A/"; }).id(), base.id());
    const std::vector<std::pair<const char*, DataDirItem>> equal = {
        {"trailing slash", with(base, [](DataDirItem& i) { i.path = "/u/Library/A/"; })},
        {"renamed", with(base, [](DataDirItem& i) { i.name = "B"; })},
        {"re-described", with(base, [](DataDirItem& i) { i.description = "other"; })},
        {"other type", with(base, [](DataDirItem& i) { i.type = DataDirType::caches; })},
        {"other priority", with(base, [](DataDirItem& i) { i.priority = DataDirPriority::critical; })},
        {"other application", with(base, [](DataDirItem& i) {
             i.associatedAppName = "X";
             i.associatedBundleIdentifier = "com.x";
         })},
    };
    for (const auto& [what, item] : equal) EXPECT_EQ(item, base) << what;
    const DataDirItem member = row("/u/Library/A/msg");
    // Each entry makes one change that must be noticed. An absent policy differs from a default
    // Decision, and the slot case sets false because managesExternalSlotDirectory is true by
    // default.
    const std::vector<std::pair<const char*, DataDirItem>> different = {
        {"path", with(base, [](DataDirItem& i) { i.path = "/u/Library/B"; })},
        {"status", with(base, [](DataDirItem& i) { i.status = "已链接"; })},
        {"pause", with(base, [](DataDirItem& i) { i.autoMountPaused = true; })},
        {"size", with(base, [](DataDirItem& i) { i.size = "1 KB"; })},
        {"bytes", with(base, [](DataDirItem& i) { i.sizeBytes = 1; })},
        {"incomplete", with(base, [](DataDirItem& i) { i.sizeIsIncomplete = true; })},
        {"destination", with(base, [](DataDirItem& i) { i.linkedDestination = "/e"; })},
        {"migratable", with(base, [](DataDirItem& i) { i.isMigratable = false; })},
        {"reason", with(base, [](DataDirItem& i) { i.nonMigratableReason = "r"; })},
        {"policy", with(base, [](DataDirItem& i) { i.pathPolicy = DataPathPolicy::Decision{}; })},
        {"policy field", with(base, [](DataDirItem& i) {
             i.pathPolicy = DataPathPolicy::Decision{};
             i.pathPolicy->partialSubdirectory = true;
         })},
        {"link record", with(base, [](DataDirItem& i) { i.hasManagedLinkRecord = true; })},
        {"recovery", with(base, [](DataDirItem& i) { i.recoveryOperationID = "OP"; })},
        {"transfer record", with(base, [](DataDirItem& i) { i.hasMountTransferRecord = true; })},
        {"restore done", with(base, [](DataDirItem& i) { i.hasCompletedRestore = true; })},
        {"members", with(base, [&](DataDirItem& i) { i.weChatSplitMembers = {member}; })},
        {"expected members", with(base, [](DataDirItem& i) { i.weChatExpectedMemberCount = 3; })},
        {"children", with(base, [&](DataDirItem& i) { i.children = {member}; })},
        {"slot", with(base, [](DataDirItem& i) { i.managesExternalSlotDirectory = false; })},
        {"warning", with(base, [](DataDirItem& i) { i.migrationWarning = "w"; })},
        {"volume only", with(base, [](DataDirItem& i) { i.requiresMountMigration = true; })},
        {"link blocked", with(base, [](DataDirItem& i) { i.symlinkMigrationBlockedReason = "b"; })},
    };
    for (const auto& [what, item] : different) EXPECT_NE(item, base) << what;
    // Members and children compare with the same rule, so a renamed member is no change.
    const DataDirItem withMember = with(base, [&](DataDirItem& i) { i.children = {member}; });
    // The child's name is ignored just as it is at the top level, while its status, checked next,
    // makes the parents differ.
    EXPECT_EQ(with(withMember, [](DataDirItem& i) { i.children[0].name = "renamed"; }), withMember);
    EXPECT_NE(with(withMember, [](DataDirItem& i) { i.children[0].status = "已挂载"; }), withMember);
}
