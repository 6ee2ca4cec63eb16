/*
 * Decides whether a local stub bundle and an application elsewhere belong together, from their
 * Info.plist dictionaries and the volume the application lies on. The first check compares
 * identifiers and, where the stub records one, the volume UUID. The second builds on it for Tauri
 * applications: dictionary lookups come first, then path resolution and updater queries, and the
 * target identifier is returned only when every condition holds.
 */
#include "apps/relocation/AppPortalMaintenance.hpp"

#include "core/fs/BundleInfo.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "core/jobs/Probe.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextAffixes.hpp"
#include "platform/volumes/VolumeFacts.hpp"

namespace moorwick {
namespace {

constexpr const char* stubSuffix = ".moorwick.stub";

using bundle_info::infoDictionary;

using text_affix::endsWith;

// Links are resolved before standardizing, so two spellings of one place compare equal as strings.
std::string resolvedPath(const std::string& path) {
    return volume_facts::standardizedPath(path_components::resolvingExistingSymlinks(path));
}

}  // namespace

bool AppPortalMaintenance::targetIdentityMatches(const std::string& localPath, const std::string& externalPath) {
    auto stub = infoDictionary(localPath);
    auto application = infoDictionary(externalPath);
    if (!stub || !application) return false;
    auto identifier = application->string("CFBundleIdentifier");
    if (!identifier || identifier->empty()) return false;
    std::string target;
    if (auto named = stub->string("MoorwickTargetBundleIdentifier")) {
        target = *named;
    } else {
        // Without a named target, the identifier is cut from the stub's own:
        // "com.example.app.moorwick.stub" gives "com.example.app". One that lacks the suffix
        // cannot name a target, so the match fails.
        auto own = stub->string("CFBundleIdentifier");
        if (!own || !endsWith(*own, stubSuffix)) return false;
        target = own->substr(0, own->size() - std::string(stubSuffix).size());
    }
    if (target != *identifier) return false;
    auto recordedVolume = stub->string("MoorwickTargetVolumeUUID");
    // A stub that records no volume is matched by identifier alone; once one is recorded, a volume
    // whose UUID cannot be read counts as a mismatch.
    if (!recordedVolume) return true;
    auto volume = volume_facts::volumeUUID(externalPath);
    return volume && *volume == *recordedVolume;
}

std::optional<std::string> AppPortalMaintenance::preparedTauriIdentifier(
    const std::string& localPath, const std::string& externalPath,
    std::optional<TauriUpdateSupport::Mode> knownUpdaterMode) {
    auto stub = infoDictionary(localPath);
    if (!stub) return std::nullopt;
    const plist::Value* support = stub->find(TauriUpdateSupport::portalKey);
    if (!support || !support->isBool() || !*support->boolValue()) return std::nullopt;
    auto target = stub->string("MoorwickTargetBundleIdentifier");
    if (!target) return std::nullopt;
    auto own = stub->string("CFBundleIdentifier");
    // Stricter than targetIdentityMatches: the named target and the stub's own suffixed identifier
    // must both be present and agree.
    if (!own || *own != *target + stubSuffix) return std::nullopt;
    const std::string external = resolvedPath(externalPath);
    if (resolvedPath(localPath) == external) return std::nullopt;
    auto resolvedTarget = probe([&] { return resolvedPath(CodeSigningQueries::resolveAppPath(localPath)); },
                                logsCause("无法解析应用入口的目标", {{"path", localPath}}));
    // The local entry must lead to this very copy; a probe without a result also ends here.
    if (!resolvedTarget || *resolvedTarget != external) return std::nullopt;
    if (!targetIdentityMatches(localPath, externalPath)) return std::nullopt;
    if (TauriUpdateSupport::sharesSystemTemporaryVolume(externalPath) != false) return std::nullopt;
    // A mode the caller already knows spares the query.
    auto mode = knownUpdaterMode ? knownUpdaterMode : TauriUpdateSupport::mode(external);
    if (mode != TauriUpdateSupport::Mode::sameVolumeTemporaryDirectory) return std::nullopt;
    if (!TauriUpdateSupport::temporaryDirectory(externalPath, *target, false)) return std::nullopt;
    return *target;
}

}  // namespace moorwick
