// Which applications may live in the non-indexed library, and the library
// folder itself: named "Moorwick.noindex", a real folder reached without
// links and on the same volume as the folder that holds it.
#include "apps/relocation/AppMigrationService.hpp"
#include "apps/relocation/RelocationIntegration.hpp"
#include "apps/search/AppSearchExclusionService.hpp"

#include "platform/files/DurableFile.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/system/SystemFacts.hpp"

#include "core/fs/BundleInfo.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/AsciiCase.hpp"

#include <sys/stat.h>

namespace moorwick {
namespace {

// Decides whether an application may live in the non-indexed library, where its bundle goes on the
// external volume, and whether the library folder can be used. destination() builds on
// unsupportedReason() and library() and creates nothing; prepareLibrary() is the step that makes
// the folder. An unsuitable application is answered with a text, an unusable folder with a throw.
constexpr const char* kLibrarySuite = textKey("套件目录可能包含文档，暂不自动排除。");
constexpr const char* kAppStore = textKey("App Store 和 iOS 应用保留原安装路径，暂不自动排除。");
constexpr const char* kLibraryIdentity = textKey("无法确认真实应用身份，未更改存储位置。");
constexpr const char* kLibraryConflict = textKey("应用存储路径存在冲突或已改变，未执行操作。");

using ascii_case::lowercased;

}  // namespace

Error AppSearchExclusionService::failure(const std::string& text, std::vector<std::string> arguments) {
    return Error("Moorwick.SearchExclusion", 1, text, std::move(arguments));
}

std::string AppSearchExclusionService::library(const std::string& externalFolder) {
    return path_components::lastComponent(externalFolder) == libraryFolderName
               ? externalFolder
               : path_components::appending(externalFolder, libraryFolderName);
}

// The first test that matches gives the reason. The fields of the item are asked before the disk,
// and a bundle without a readable identifier is refused.
std::optional<std::string> AppSearchExclusionService::unsupportedReason(const AppItem& app) {
    if (app.isFolder || app.containerKind == AppContainerKind::singleAppContainer) return localized(kLibrarySuite);
    if (lowercased(path_components::pathExtension(app.path)) != "app") return localized(kLibrarySuite);
    if (app.isAppStoreApp || app.isMASExternal || app.isIOSApp) return localized(kAppStore);
    for (const char* marker : {"/Contents/_MASReceipt/receipt", "/Wrapper", "/WrappedBundle"})
        if (path_entry::exists(app.path + marker)) return localized(kAppStore);
    struct stat st {};
    // lstat does not follow a final link, so a link named Foo.app is refused even when it leads to
    // a real bundle.
    if (::lstat(app.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return localized(kLibraryIdentity);
    const auto identifier = bundle_info::identifier(app.path);
    if (!identifier || identifier->empty()) return localized(kLibraryIdentity);
    if (AppMigrationService::localPortalKind(app.path)) return localized(kLibraryIdentity);
    return std::nullopt;
}

std::string AppSearchExclusionService::destination(const AppItem& app, const std::string& storageFolder) {
    const auto version = system_facts::operatingSystemVersion();
    // True from 15.1 on: 15.0 has minor 0 and falls through, where unsupportedReason() refuses the
    // store application and the bundle goes straight into the storage folder.
    if (app.isAppStoreApp && (version.major > 15 || (version.major == 15 && version.minor > 0)))
        return path_components::appending(
            path_components::appending(AppMigrationService::volumeRoot(storageFolder), "Applications"), app.name);
    if (unsupportedReason(app)) return path_components::appending(storageFolder, app.name);
    return path_components::appending(library(storageFolder), app.name);
}

void AppSearchExclusionService::prepareLibrary(const std::string& library) {
    if (path_components::lastComponent(library) != libraryFolderName) throw failure(kLibraryConflict);
    const std::string parent = path_components::parent(library);
    // Resolving links changes the path if any folder above the library is a link, so a difference
    // between the two forms means the parent is not reached directly.
    if (volume_facts::standardizedPath(parent) !=
        volume_facts::standardizedPath(path_components::resolvingExistingSymlinks(parent)))
        throw failure(kLibraryConflict);
    struct stat st {};
    // A link in the library's place counts as existing here and then fails the directory test, so
    // nothing is created or written through it.
    if (::lstat(library.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw failure(kLibraryConflict);
    } else if (::mkdir(library.c_str(), 0755) != 0) {
        throw lastPosixError(library);
    } else {
        // The journals written inside are forced to disk; the folder's own
        // entry must be too, or a power cut takes them with it.
        DurableFile::syncDirectory(parent);
    }
    // A mount point passes the directory test, yet its device number differs from its parent's.
    // This runs for a new folder as well as an existing one.
    struct stat own {}, above {};
    if (::stat(library.c_str(), &own) != 0) throw lastPosixError(library);
    if (::stat(parent.c_str(), &above) != 0) throw lastPosixError(parent);
    if (own.st_dev != above.st_dev) throw failure(kLibraryConflict);
    if (auto readme = RelocationIntegration::current().ensureLibraryReadme) readme(library);
}

}  // namespace moorwick
