#include "core/fs/SmallFileRead.hpp"
#include "core/jobs/Probe.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "core/signing/SignatureStores.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextAffixes.hpp"
#include "platform/portable/Whitespace.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <set>
#include <sys/stat.h>

namespace moorwick {
namespace {

using text_affix::endsWith;

// Whether the folder lists a name ending in ".plist"; nullopt when it cannot be listed.
std::optional<bool> holdsRecordFile(const std::string& folder) {
    auto names = folder_names::list(folder);
    if (!names) return std::nullopt;
    return std::any_of(names->begin(), names->end(), [](const std::string& name) { return endsWith(name, ".plist"); });
}

}  // namespace

std::string CodeSigningQueries::defaultBackupDirectoryPath() {
    return path_components::appending(user_paths::applicationSupport(), "signature-backups");
}

bool CodeSigningQueries::hasSignatureBackups(const std::optional<std::string>& backupDirectory) {
    return holdsRecordFile(backupDirectory ? *backupDirectory : defaultBackupDirectoryPath()).value_or(false);
}

bool CodeSigningQueries::hasSignatureRecords(const std::optional<std::string>& backupDirectory) {
    const std::string facts = SignatureFactStore(backupDirectory).directoryPath;
    struct stat st{};
    // A fact folder that exists but cannot be listed may hold records.
    if (::lstat(facts.c_str(), &st) == 0 && !holdsRecordFile(facts).has_value()) return true;
    if (hasSignatureBackups(backupDirectory)) return true;
    return holdsRecordFile(facts).value_or(false);
}

bool CodeSigningQueries::hasUnavailableSignatureRecord(const std::string& appPath, const std::string& bundleIdentifier,
                                               const std::optional<std::string>& backupDirectory) {
    std::set<std::string> places{volume_facts::standardizedPath(appPath),
                                 volume_facts::standardizedPath(path_components::resolvingExistingSymlinks(appPath))};
    if (auto text = small_file::read(appPath + "/Contents/Resources/real_app_path.txt")) {
        std::string target = whitespace::trimmed(*text);
        if (!target.empty() && target[0] == '/') places.insert(volume_facts::standardizedPath(target));
    }
    bool recorded = false;
    // Facts that cannot be listed leave the history record to answer.
    ignoreFailure([&] {
        auto inventory = SignatureFactStore(backupDirectory).inventory();
        for (const auto& fact : inventory.facts)
            if (fact.version.bundleIdentifier == bundleIdentifier && places.count(fact.applicationPath)) recorded = true;
        for (const auto& issue : inventory.unreadable)
            if (issue.applicationPath && places.count(*issue.applicationPath)) recorded = true;
    });
    if (recorded) return true;
    const std::string folder = backupDirectory ? *backupDirectory : defaultBackupDirectoryPath();
    return probeOr(
        [&] {
            auto record = SignatureHistoryStore(folder, folder).read(bundleIdentifier);
            return record && places.count(record->originalPath) > 0;
        },
        false, logsCause("无法读取签名历史", {{"bundle_identifier", bundleIdentifier}}));
}

}  // namespace moorwick
