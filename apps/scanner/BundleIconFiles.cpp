#include "apps/scanner/BundleIconFiles.hpp"

#include "core/fs/SmallFileRead.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/PathEntry.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::bundle_icon_files {
namespace {

using path_target::exists;

bool isFolder(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The icon file a bundle names in its Info.plist, or the usual name.
std::optional<std::string> bundleIconFile(const std::string& bundle) {
    std::string name = "AppIcon";
    if (auto info = small_file::read(bundle + "/Contents/Info.plist", 4u << 20)) {
        // A damaged Info.plist leaves the usual name.
        if (auto plist = plist::Value::tryParse(*info))
            if (auto named = plist->string("CFBundleIconFile"); named && !named->empty()) name = *named;
    }
    // The name is the bundle's text: it must stay a file inside Resources.
    if (name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
    if (path_components::pathExtension(name).empty()) name += ".icns";
    return readIconFile(bundle + "/Contents/Resources/" + name);
}

// The folder's visible names in name order; hidden entries are not looked at.
std::vector<std::string> visibleNames(const std::string& folder) {
    auto names = folder_names::list(folder).value_or(std::vector<std::string>{});
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n.empty() || n[0] == '.'; }),
                names.end());
    std::sort(names.begin(), names.end());
    return names;
}

// The largest "AppIcon…png" of the first application inside an iOS wrapper.
std::optional<std::string> wrappedAppIcon(const std::string& bundle) {
    std::string wrapper;
    if (isFolder(bundle + "/Wrapper")) wrapper = bundle + "/Wrapper";
    else if (isFolder(bundle + "/WrappedBundle")) wrapper = bundle + "/WrappedBundle";
    else return std::nullopt;
    std::string inner;
    for (const auto& name : visibleNames(wrapper)) {
        if (path_components::pathExtension(name) == "app") {
            inner = wrapper + "/" + name;
            break;
        }
    }
    if (inner.empty()) return std::nullopt;
    std::string pick;
    off_t pickSize = -1;
    for (const auto& name : visibleNames(inner)) {
        if (name.rfind("AppIcon", 0) != 0 || path_components::pathExtension(name) != "png") continue;
        struct stat st{};
        const off_t size = ::stat((inner + "/" + name).c_str(), &st) == 0 ? st.st_size : 0;
        if (size > pickSize) {
            pick = inner + "/" + name;
            pickSize = size;
        }
    }
    if (pick.empty()) return std::nullopt;
    return readIconFile(pick);
}

// Follows symbolic links by hand, so that a link whose volume is gone still
// names where it would lead.
std::string resolvedLinks(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 32; ++hops) {
        char buffer[4096];
        ssize_t n = ::readlink(current.c_str(), buffer, sizeof buffer - 1);
        if (n <= 0) break;
        std::string target(buffer, static_cast<size_t>(n));
        if (target.empty()) break;
        if (target[0] != '/') target = path_components::parent(current) + "/" + target;
        current = volume_facts::standardizedPath(target);
    }
    return current;
}

}  // namespace

Found read(const std::string& bundle) {
    Found found;
    if (exists(bundle)) {
        found.iconFile = bundleIconFile(bundle);
        found.wrappedAppIcon = wrappedAppIcon(bundle);
        return found;
    }
    const std::string resolved = resolvedLinks(bundle);
    if (resolved != bundle && exists(resolved)) {
        found.iconFile = bundleIconFile(resolved);
        return found;
    }
    found.missing = true;
    return found;
}

std::optional<std::string> readIconFile(const std::string& path) { return small_file::read(path, iconFileLimit); }

}  // namespace moorwick::bundle_icon_files
