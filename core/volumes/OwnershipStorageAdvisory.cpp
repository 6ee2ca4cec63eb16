/*
 * Decides from a destination's file system whether file ownership will be lost there, and words
 * the warning. limitation asks the injected probe for the volume's state, normalises the type name
 * and maps it to a Limitation, which then builds its own message. The live probe climbs to an
 * existing folder first, so a destination that has not been created yet can still be judged. An
 * empty result means no warning, whether the volume keeps owners or its state could not be
 * learned.
 */
#include "core/volumes/OwnershipStorageAdvisory.hpp"

#include "core/l10n/Localization.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace moorwick {

// Climbs one component at a time until stat succeeds: /Volumes/X/a/b becomes /Volumes/X when a
// does not exist. stat follows links, so a dangling link counts as absent.
std::optional<std::string> OwnershipStorageAdvisory::Probe::existingAncestor(const std::string& path) {
    std::string current = volume_facts::standardizedPath(path);
    for (;;) {
        if (current == "/") return current;
        struct stat st{};
        if (::stat(current.c_str(), &st) == 0) return current;
        auto slash = current.find_last_of('/');
        std::string parent = slash == std::string::npos ? current : slash == 0 ? "/" : current.substr(0, slash);
        // Without a slash there is no parent to climb to; stopping here prevents an endless loop
        // on a relative name.
        if (parent == current) return std::nullopt;
        current = parent;
    }
}

OwnershipStorageAdvisory::Probe OwnershipStorageAdvisory::Probe::live() {
    return Probe{[](const std::string& path) -> std::optional<VolumeState> {
        auto ancestor = existingAncestor(path);
        if (!ancestor) return std::nullopt;
        auto mount = volume_facts::mountContaining(*ancestor);
        if (!mount) return std::nullopt;
        return VolumeState{mount->fileSystemType, (mount->flags & volume_facts::mount_flag::ignoreOwnership) != 0};
    }};
}

namespace {

// A file system's type as the mount table or the disk tool names it, without
// the blanks around it and in lower case.
std::string normalizedType(const std::string& filesystemType) {
    const char* blanks = " \t\n\r\v\f";
    auto start = filesystemType.find_first_not_of(blanks);
    if (start == std::string::npos) return {};
    // For " ExFAT\n" the first kept index is 1 and the last is 5, so 5 - 1 + 1 = 5 characters
    // remain and the result is "exfat".
    std::string type = filesystemType.substr(start, filesystemType.find_last_not_of(blanks) - start + 1);
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char can hold for non-ASCII bytes.
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    return type;
}

}  // namespace

// Keeps its own list, separate from the one in limitation, so a format added to one is not picked
// up by the other.
bool OwnershipStorageAdvisory::refusesLinkedDataFolders(const std::string& filesystemType) {
    const std::string type = normalizedType(filesystemType);
    return type == "exfat" || type == "msdos";
}

std::optional<OwnershipStorageAdvisory::Limitation> OwnershipStorageAdvisory::limitation(
    const std::string& destination) const {
    auto state = probe_.volumeState(destination);
    if (!state) return std::nullopt;
    const std::string type = normalizedType(state->filesystemType);
    if (type.empty()) return std::nullopt;
    if (type == "exfat" || type == "msdos" || type == "fat") return Limitation{Limitation::Kind::noFileOwners, type};
    // hfs can store owners, so it is reported only when the volume is mounted with ownership
    // ignored; the formats above are reported whatever that flag says.
    if (type == "hfs" && state->ignoresOwnership) return Limitation{Limitation::Kind::ignoredOwnership, type};
    return std::nullopt;
}

std::string OwnershipStorageAdvisory::Limitation::advisoryMessage(const std::string& driveName) const {
    if (kind == Kind::noFileOwners)
        return localizedFormat(
            "「%@」不保存文件所有者。迁移后数据仍可正常读写，但个别应用（例如带后台管理员服务的）可能拒绝工作，并给出修改权限也无法解决的错误。建议把数据留在本机，或改用 APFS 格式的磁盘。",
            {driveName});
    return localizedFormat(
        "「%@」当前忽略文件所有权，迁移后新文件在磁盘上会被记成「未知用户」。数据仍可正常读写，但个别应用（例如带后台管理员服务的）可能拒绝工作。可以在访达的「显示简介」里取消「忽略此宗卷上的所有权」后重新迁移，或把数据留在本机。",
        {driveName});
}

}  // namespace moorwick
