/*
 * Answers what has to be known about one WeChat account folder before it is migrated: whether the
 * path is a valid account, how much of it the journal already manages, how large it and its member
 * groups are, and which folders a mode would move. The migration calls requireAccount, state and
 * plannedMembers in that order before it checks or moves a member. state works from the journal
 * alone, measure from the disk, and plannedMembers joins both for files and videos. Problems with
 * the account are thrown as Failure, whose case callers can test with matches.
 */
#include "data/wechat/WeChatAccountMigrationService.hpp"

#include "core/jobs/Probe.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/model/DataDirReadIssue.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "data/sizes/DirectorySizeTraversal.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextList.hpp"
#include "platform/files/FileSystem.hpp"
#include "records/DataPathTopology.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace moorwick {

namespace {

using SplitGroup = PartialWeChatMigrationPolicy::SplitGroup;

using text_list::contains;

// A failed look at a member becomes a read issue that carries the errno,
// never a failure of the whole measurement.
DataDirReadIssue memberReadIssue(const std::string& member, int error) {
    // An errno of zero or less names no cause, so EIO takes its place.
    return DataDirReadIssue(member, posixError(error > 0 ? error : EIO, member), {}, {});
}

void add(DirectorySizeResult& into, const DirectorySizeResult& part) {
    into.bytes += part.bytes;
    into.readIssues.insert(into.readIssues.end(), part.readIssues.begin(), part.readIssues.end());
}

// The members of one group sorted for the account's walk: those that are
// real folders on the account's volume are measured inside it, every other
// one (a link, a file, a member mounted from its own volume) on its own.
struct GroupSorting {
    // Stored standardized because groupSize uses these strings as keys into the walk's subtrees.
    std::vector<std::string> inWalk;
    std::vector<std::string> onTheirOwn;
    DirectorySizeResult issues;  // failed looks, for the media group only
};

// Uses lstat, so a link is judged as a link and not by its target. With issueOnFailure a member
// that cannot be looked at becomes an issue and is not measured; without it the member is still
// handed to a measurement of its own.
GroupSorting sortMembers(const std::vector<std::string>& members, dev_t accountDevice, bool issueOnFailure) {
    GroupSorting sorting;
    for (const auto& member : members) {
        struct stat st{};
        if (files::lstat(member.c_str(), &st) != 0) {
            if (issueOnFailure) sorting.issues.readIssues.push_back(memberReadIssue(member, errno));
            else sorting.onTheirOwn.push_back(member);
            continue;
        }
        // The device number tells a plain folder from a mounted one. If msg lies on the account's
        // device and business is mounted from another volume, msg is read out of the account's
        // walk and business is measured separately.
        if (S_ISDIR(st.st_mode) && st.st_dev == accountDevice) sorting.inWalk.push_back(journal_path::standardized(member));
        else sorting.onTheirOwn.push_back(member);
    }
    return sorting;
}

// Each member sits in at most one of the two lists, so its bytes are added once. A member for
// which the walk returned no subtree adds nothing.
DirectorySizeResult groupSize(const GroupSorting& sorting, const DirectorySizeTraversal::Result& walk) {
    DirectorySizeResult result = sorting.issues;
    for (const auto& member : sorting.inWalk) {
        const auto found = walk.subtrees.find(member);
        if (found != walk.subtrees.end()) add(result, found->second);
    }
    for (const auto& member : sorting.onTheirOwn)
        add(result, measureDirectorySize(member, false, {}, {}, false));
    return result;
}

// When the account folder is itself the root of a mounted volume (a whole
// account on its volume), the volume's own system entries are no data.
std::set<std::string> volumeEntriesToSkip(const std::string& account) {
    const auto mountPoint = DiskUtility::mountedVolumePath(account);
    // The mount point must be the account folder itself, under one of its equivalent paths. An
    // account that merely lies somewhere on a mounted volume skips nothing, so a folder of its own
    // with such a name is still counted.
    if (!mountPoint || !contains(DiskUtility::equivalentPaths(account), *mountPoint)) return {};
    std::set<std::string> skipped;
    for (const auto& name : DataOperationSafety::volumeSystemArtifacts())
        skipped.insert(journal_path::standardized(path_components::appending(account, name)));
    return skipped;
}

}  // namespace

// ---- model ---------------------------------------------------------------

const std::string& WeChatAccountMigrationService::rawValue(Mode mode) {
    // Static, so the returned reference stays valid after the call.
    static const std::string whole = "whole", split = "split", filesAndVideos = "filesAndVideos";
    switch (mode) {
        case Mode::whole: return whole;
        case Mode::split: return split;
        case Mode::filesAndVideos: break;
    }
    return filesAndVideos;
}

std::optional<WeChatAccountMigrationService::Mode> WeChatAccountMigrationService::modeFromRawValue(
    const std::string& text) {
    // Searches through rawValue, so the two directions cannot drift apart. The match is exact, and
    // unknown text gives nullopt.
    for (Mode mode : allModes)
        if (rawValue(mode) == text) return mode;
    return std::nullopt;
}

WeChatAccountMigrationService::Failure::Failure(Case c, const char* text)
    : Error(domain, static_cast<int>(c), text), case_(c) {}

WeChatAccountMigrationService::Failure WeChatAccountMigrationService::Failure::invalidAccount() {
    return Failure(Case::invalidAccount, "无法确认微信账号目录，未改动数据。");
}
WeChatAccountMigrationService::Failure WeChatAccountMigrationService::Failure::disabled() {
    return Failure(Case::disabled, "请先开启“微信账号拆分迁移”。");
}
WeChatAccountMigrationService::Failure WeChatAccountMigrationService::Failure::restoreFirst() {
    return Failure(Case::restoreFirst, "请先完整还原这个账号已迁移的数据，再切换迁移方式。");
}
WeChatAccountMigrationService::Failure WeChatAccountMigrationService::Failure::missingMembers() {
    return Failure(Case::missingMembers, "账号下的 msg 和 business 必须都是可读取的真实目录，才能拆分迁移。");
}
// Thrown both when the plan for this mode is empty and when a planned member turns out not to be a
// folder.
WeChatAccountMigrationService::Failure WeChatAccountMigrationService::Failure::missingFilesAndVideos() {
    return Failure(Case::missingFilesAndVideos, "未在账号下找到可迁移的 msg/file 或 msg/video 目录。");
}
WeChatAccountMigrationService::Failure WeChatAccountMigrationService::Failure::incompleteSize() {
    return Failure(Case::incompleteSize, "目录大小未能完整读取，请检查访问权限后重试。");
}

bool WeChatAccountMigrationService::Failure::matches(const Error& error, Case c) {
    // Matches by dynamic type, not by domain and code: a Failure copied into a plain Error no
    // longer matches.
    const auto* failure = dynamic_cast<const Failure*>(&error);
    return failure && failure->case_ == c;
}

// ---- queries ---------------------------------------------------------------

ContainerMountStore& WeChatAccountMigrationService::journal() const {
    // Without a store of its own the service works on the shared journal.
    return store ? *store : ContainerMountStore::shared();
}

void WeChatAccountMigrationService::requireAccount(const std::string& account) const {
    if (!policy.isAccount(account)) throw Failure::invalidAccount();
    // The same test with every link resolved: an account path that reaches
    // its folder through a link leading elsewhere is not this account.
    const PartialWeChatMigrationPolicy resolved(
        journal_path::standardized(path_components::resolvingExistingSymlinks(policy.homeDirectory())),
        policy.containerIdentifier());
    // The home directory is resolved as well, so a home reached through a link still matches: both
    // sides then start with the link's target.
    if (!resolved.isAccount(path_components::resolvingExistingSymlinks(journal_path::standardized(account))))
        throw Failure::invalidAccount();
    struct stat st{};
    // Looks at the path as given, not the resolved one, so an account folder that is itself a link
    // is refused even if its target would pass.
    if (files::lstat(account.c_str(), &st) != 0) throw posixError(errno, account);
    if (!S_ISDIR(st.st_mode)) throw Failure::invalidAccount();
}

// Throws when the journal cannot give a full answer instead of reporting local, since local is the
// one state that lets every mode start. The folder itself is not looked at, only its path.
WeChatAccountMigrationService::State WeChatAccountMigrationService::state(const std::string& account) const {
    if (!policy.isAccount(account)) throw Failure::invalidAccount();
    const ContainerMountStore::Inspection records = journal().recordsForInspection();
    if (records.validationError) throw *records.validationError;
    // What a record that cannot be read held of the account is unknown.
    journal().requireNotHeldByUnreadable(journal_path::standardized(account), DataTransferRecord::Mode::mount);

    // Collects each path the journal still holds, whether through a mount, a link, a transfer or a
    // cleanup.
    std::vector<std::string> managed;
    for (const auto& mount : records.mounts) managed.push_back(mount.mountPointPath);
    for (const auto& link : records.managedLinks) managed.push_back(link.originalPath);
    // A rolled-back transfer, or one whose retained copy is gone, no longer
    // holds anything of the account.
    for (const auto& transfer : records.transfers)
        if (!transfer.rollbackCompletedAt && !transfer.retainedCopyRemovedAt) managed.push_back(transfer.originalPath);
    for (const auto& cleanup : records.cleanups) managed.push_back(cleanup.localPath);

    const auto anyManaged = [&](const std::vector<std::string>& paths) {
        return std::any_of(paths.begin(), paths.end(), [&](const std::string& path) { return contains(managed, path); });
    };
    const bool wholeAccount = contains(managed, journal_path::standardized(account));
    // One managed member is enough for its group, so an account whose run stopped after the first
    // member already counts as split and can be continued in that mode.
    const bool media = anyManaged(policy.members(account, SplitGroup::media));
    const bool filesAndVideos = anyManaged(policy.members(account, SplitGroup::filesAndVideos));
    // Past this line at most one of the three is true, so the order of the tests below does not
    // matter. With msg and msg/file both managed the sum is 2 and the state is mixed, which no
    // migration mode accepts.
    if (int(wholeAccount) + int(media) + int(filesAndVideos) >= 2) return State::mixed;
    if (wholeAccount) return State::whole;
    if (media) return State::split;
    if (filesAndVideos) return State::filesAndVideos;
    return State::local;
}

WeChatAccountMigrationService::Sizing WeChatAccountMigrationService::measure(const std::string& account) const {
    requireAccount(account);
    struct stat st{};
    if (files::lstat(account.c_str(), &st) != 0) throw posixError(errno, account);

    // A media member that cannot be looked at is reported as an issue, so the size shows as
    // incomplete instead of merely smaller. The other group starts from the folders that exist.
    const GroupSorting media = sortMembers(policy.members(account, SplitGroup::media), st.st_dev, true);
    const std::vector<std::string> existing = policy.existingDirectoryMembers(account, SplitGroup::filesAndVideos);
    const GroupSorting filesAndVideos = sortMembers(existing, st.st_dev, false);

    // Both groups go into one request, so a single walk gives the total and every subtree. The
    // groups can nest, as msg/file lies in msg, so their sizes are not meant to be added together.
    std::set<std::string> subtrees(media.inWalk.begin(), media.inWalk.end());
    subtrees.insert(filesAndVideos.inWalk.begin(), filesAndVideos.inWalk.end());
    const DirectorySizeTraversal::Result walk =
        DirectorySizeTraversal::measure(account, volumeEntriesToSkip(account), subtrees);

    Sizing sizing;
    // Members measured on their own are not added to the total here.
    sizing.total = walk.root;
    sizing.media = groupSize(media, walk);
    sizing.filesAndVideos = groupSize(filesAndVideos, walk);
    sizing.filesAndVideosCount = static_cast<int>(existing.size());
    return sizing;
}

std::vector<std::string> WeChatAccountMigrationService::plannedMembers(const std::string& account, Mode mode) const {
    // Whole and split return their folders without a look at the disk or the journal; a missing
    // one comes to light only when the migration checks its members.
    switch (mode) {
        case Mode::whole: return {account};
        case Mode::split: return policy.members(account, SplitGroup::media);
        case Mode::filesAndVideos: break;
    }
    // A journal that cannot be read plans from the disk alone; the migration
    // reads it again strictly before it moves anything.
    const auto mounts = probeOr([&] { return journal().recordsStrict(); }, std::vector<ContainerMountRecord>{},
                                logsCause("微信账号规划：无法读取挂载记录"));
    const auto transfers = probeOr([&] { return journal().transfers(); }, std::vector<DataTransferRecord>{},
                                   logsCause("微信账号规划：无法读取迁移记录"));
    std::set<std::string> managed;
    for (const auto& mount : mounts) managed.insert(mount.mountPointPath);
    // Rolled-back transfers and those in the two phases named here do not make a member managed.
    // Such a member is planned only if a mount record names it or its folder is on disk.
    for (const auto& transfer : transfers)
        if (!transfer.rollbackCompletedAt && transfer.phase != DataTransferRecord::Phase::awaitingUserVerification &&
            transfer.phase != DataTransferRecord::Phase::cleanupRequested)
            managed.insert(transfer.originalPath);

    std::vector<std::string> planned;
    for (const auto& member : policy.members(account, SplitGroup::filesAndVideos)) {
        struct stat st{};
        // A managed member is planned even when its folder is not visible now, so a later run can
        // mount it again or finish it. With msg/file managed and msg/video neither managed nor on
        // disk, the plan is msg/file alone; with neither, it is empty and the migration refuses.
        if (managed.count(member) || (files::lstat(member.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
            planned.push_back(member);
    }
    return planned;
}

}  // namespace moorwick
