// Which library image a stub's target lies in, with its data, and what the
// stub's Info.plist must say so that its launcher asks for the preparation.
#include "volumes/library-image/PortalImageLaunchPreparation.hpp"

#include "core/agents/LaunchAgentTools.hpp"
#include "core/shared/AppInstallationLocationFailure.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/system/UserPaths.hpp"
#include "volumes/library-image/AppLibraryImageRecovery.hpp"

namespace moorwick::library_image {

// Distinct image records are settled first, then each one gathers the mounts and links inside its
// library folder. An empty result tells prepare there is nothing to do and metadata that the stub
// needs no entries.
std::vector<PortalImageLaunchPreparation::Plan> PortalImageLaunchPreparation::plans(
    const Request& request, const std::optional<LibraryImageRecord>& current,
    const std::vector<ContainerMountRecord>& mounts, const std::vector<ManagedDataLinkRecord>& links) {
    std::vector<LibraryImageRecord> candidates;
    // Order decides duplicates: a request record for /a.dmg with folder /L and a configured one
    // for /b.dmg with folder /L share the folder, so only the request's is kept.
    for (const auto* candidate : {&request.image, &current}) {
        if (!*candidate) continue;
        bool known = false;
        for (const auto& kept : candidates)
            known = known || kept.imagePath == (*candidate)->imagePath ||
                    kept.libraryFolder() == (*candidate)->libraryFolder();
        if (!known) candidates.push_back(**candidate);
    }
    std::vector<Plan> out;
    for (const auto& image : candidates) {
        const std::string& folder = image.libraryFolder();
        Plan plan{image, {}, {}};
        for (const auto& mount : mounts)
            if (mount.bundleIdentifier == request.identifier && contains(mount.externalRootPath, folder))
                plan.mounts.push_back(mount);
        // A link counts by where its data lies; originalPath, where the link itself sits, may well
        // be outside the image.
        for (const auto& link : links)
            if (link.bundleIdentifier == request.identifier && contains(link.destinationPath, folder))
                plan.links.push_back(link);
        // Any one of the three is enough: a target outside the image still gets a plan when a
        // recorded volume or link of its own lies inside.
        if (contains(request.targetPath, folder) || !plan.mounts.empty() || !plan.links.empty())
            out.push_back(std::move(plan));
    }
    return out;
}

PortalImageLaunchPreparation::Metadata PortalImageLaunchPreparation::metadata(
    const std::string& targetPath, const std::string& identifier, const plist::Value& previous,
    const std::optional<LibraryImageRecord>& current, const std::vector<ContainerMountRecord>& mounts,
    const std::vector<ManagedDataLinkRecord>& links, const std::string& helper, const std::string& homeDirectory) {
    const std::optional<LibraryImageRecord> stored = storedRecord(previous);
    // The image that holds the bundle itself, the configured one first.
    std::optional<LibraryImageRecord> chosen;
    // The configured record is tried before the stored one, the reverse of the order in plans.
    // When only the target's data lies in an image, chosen stays none.
    for (const auto* candidate : {&current, &stored})
        if (!chosen && *candidate && contains(targetPath, (*candidate)->libraryFolder())) chosen = **candidate;
    // A stored record that does not hold the target has been dropped by now, so data volumes and
    // links are matched against the chosen and the configured record alone. Returning here also
    // spares a stub without plans the helper check below.
    if (plans({identifier, targetPath, chosen}, current, mounts, links).empty()) return {};
    // The launcher starts what the stub names: only a program in an
    // Applications folder is written there.
    if (helper.empty() || helper[0] != '/' ||
        !LaunchAgentTools::isInApplicationsFolder(path_components::resolvingExistingSymlinks(helper),
                                                              path_components::resolvingExistingSymlinks(homeDirectory)))
        throw AppInstallationLocationFailure();
    // The helper is written as it was given; its resolved form served only the folder check. The
    // image may be none while the helper is set, and the launcher's request then relies on the
    // configured record.
    return {helper, chosen};
}

PortalImageLaunchPreparation::Metadata PortalImageLaunchPreparation::metadata(const std::string& targetPath,
                                                                              const std::string& identifier,
                                                                              const plist::Value& previous,
                                                                              const std::optional<std::string>& helper) {
    const auto current = AppLibraryImageRecovery::loadRecord(UserDefaults::standard());
    auto& store = ContainerMountStore::shared();
    const auto mounts = store.recordsStrict();
    const auto links = store.managedLinks();
    return metadata(targetPath, identifier, previous, current, mounts, links, helper.value_or(currentExecutablePath()),
                    user_paths::home());
}

PortalImageLaunchPreparation::Computation PortalImageLaunchPreparation::computation(std::optional<std::string> helper) {
    // The returned function owns its copy of the helper and reads the records anew on each call,
    // so a stub written later reflects the records of that moment.
    return [helper = std::move(helper)](const std::string& targetPath, const std::string& identifier,
                                        const plist::Value& previous) {
        return metadata(targetPath, identifier, previous, helper);
    };
}

}  // namespace moorwick::library_image
