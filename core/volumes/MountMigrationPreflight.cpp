/*
 * Judges a destination by a fixed series of checks, where the first one that fails names the
 * outcome. The facts about the disk come through the probe's functions, so the decision can run on
 * supplied answers as well as on the live system.
 */
#include "core/volumes/MountMigrationPreflight.hpp"

#include "core/jobs/Probe.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/portable/AsciiCase.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace moorwick {
namespace {

constexpr int64_t minimumHeadroom = 268435456;  // 256 MiB

}  // namespace

MountMigrationPreflight::Probe MountMigrationPreflight::Probe::live() {
    Probe probe;
    probe.pathExists = [](const std::string& path) {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0;
    };
    probe.volumeInfo = [](const std::string& path) -> std::optional<DiskUtility::VolumeInfo> {
        // The qualified name is needed because the local variable of the same name hides the
        // function.
        return moorwick::probe([&] {
            DiskUtility disk(std::make_shared<ProcessCommandRunner>(), 30);
            // The question goes to the mount point of the volume, or to the path itself when no
            // mount point is found.
            return disk.volumeInfo(DiskUtility::mountedVolumePath(path).value_or(path));
        });
    };
    probe.availableCapacity = [](const std::string& path) { return DiskUtility::availableCapacity(path); };
    return probe;
}

MountMigrationPreflight::Outcome MountMigrationPreflight::evaluate(const std::optional<std::string>& destination,
                                                                   int64_t dataSize) const {
    if (!destination) return Outcome::noDestination();
    if (!probe_.pathExists(*destination)) return Outcome::destinationUnavailable();
    auto info = probe_.volumeInfo(*destination);
    if (!info) return Outcome::destinationUnavailable();
    // An APFS type alone is not enough: without a container reference the volume is refused as
    // well, with its type passed on.
    if (!info->filesystemType || ascii_case::lowercased(*info->filesystemType) != "apfs" || !info->apfsContainerReference)
        return Outcome::notAPFS(info->filesystemType);
    auto available = probe_.availableCapacity(*destination);
    if (dataSize > 0 && available) {
        // The headroom is the larger of 256 MiB and a twentieth of the data: 10 GiB needs 512 MiB
        // more, and below 5 GiB the fixed amount applies. With an unknown size or capacity this
        // check is skipped.
        int64_t required = dataSize + std::max(minimumHeadroom, dataSize / 20);
        if (*available < required) return Outcome::insufficientSpace(required, *available);
    }
    // Space is judged first, so an encrypted volume that is too small is reported as short of
    // space.
    if (info->isEncrypted) return Outcome::encrypted();
    return Outcome::ready(available);
}

std::optional<std::string> filesystemDisplayName(const std::optional<std::string>& type) {
    if (!type) return std::nullopt;
    const char* blanks = " \t\n\r\v\f";
    auto start = type->find_first_not_of(blanks);
    if (start == std::string::npos) return std::nullopt;
    std::string trimmed = type->substr(start, type->find_last_not_of(blanks) - start + 1);
    std::string key = ascii_case::lowercased(trimmed);
    if (key == "apfs") return "APFS";
    if (key == "hfs") return "HFS+";
    if (key == "exfat") return "ExFAT";
    if (key == "msdos" || key == "fat") return "FAT32";
    if (key == "ntfs") return "NTFS";
    // A type not listed above is shown in capitals, such as "SMBFS" for "smbfs".
    std::transform(trimmed.begin(), trimmed.end(), trimmed.begin(), [](unsigned char c) { return std::toupper(c); });
    return trimmed;
}

}  // namespace moorwick
