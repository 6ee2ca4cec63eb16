// The preflight checks the operations on recorded volumes make before they
// touch a path: the folder policy, the claims other journal entries hold on
// the path, and a managed link folder above it. Each refuses with the guards'
// failure and changes nothing.
#include "volumes/ContainerVolumeMigrator.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"
#include "data/policy/DataPathPolicy.hpp"
#include "data/records/DataPathTopology.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"

#include <sys/stat.h>

namespace moorwick {

void ContainerVolumeMigrator::requireRecordedFolderPolicy(const std::string& path) const {
    const DataPathPolicy policy(homeDirectory_, partialWeChatMigrationEnabled_, weChatContainerIdentifier_);
    const DataPathPolicy::Decision decision = policy.evaluate(path);
    // A folder that already has a migration may be one member of a split
    // WeChat account; any other protected place is refused.
    if (!decision.canMigrate && !decision.partialSubdirectory) throw DataOperationSafetyFailure::conflict(path);
}

void ContainerVolumeMigrator::requireNoOtherClaim(const std::string& path, const ContainerMountRecord& ownedMount,
                                                  const std::set<std::string>& ownedTransferIDs) const {
    const ContainerMountInspection journal = store_->recordsForInspection();
    if (journal.validationError) throw *journal.validationError;
    std::vector<DataPathTopology::Entry> entries;
    for (const auto& m : journal.mounts)
        if (!(m == ownedMount))
            entries.push_back({m.mountPointPath, DataPathTopology::Origin::mount, std::nullopt, m.volumeUUID});
    for (const auto& t : journal.transfers)
        if (!ownedTransferIDs.count(t.operationID))
            for (auto& e : t.topologyEntries()) entries.push_back(std::move(e));
    for (const auto& l : journal.managedLinks)
        for (auto& e : l.topologyEntries()) entries.push_back(std::move(e));
    if (!DataPathTopology(std::move(entries)).conflicts(path, {}).empty())
        throw DataOperationSafetyFailure::conflict(path);
}

void ContainerVolumeMigrator::requireNoManagedLinkAbove(const std::string& path) const {
    std::string folder = path_components::parent(path_components::withoutTrailingSlashes(path));
    for (;;) {
        struct stat st{};
        if (::lstat((folder + "/.moorwick-link-metadata.plist").c_str(), &st) == 0)
            throw DataOperationSafetyFailure::conflict(path);
        if (folder == "/" || folder.empty() || folder == ".") return;
        folder = path_components::parent(folder);
    }
}

}  // namespace moorwick
