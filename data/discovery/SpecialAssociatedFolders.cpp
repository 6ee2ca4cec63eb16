// Data an application keeps neither in the Library nor in a tool folder of
// the home folder. The one kind known: an Anaconda or Miniconda distribution,
// whose installation root (interpreter, packages, environments, the
// Navigator's files) is the bulk of the application. Such roots are offered
// as extra folders of the application, typed like a custom folder so that
// they move like one.
#include "apps/model/AppItem.hpp"
#include "core/l10n/Localization.hpp"
#include "data/discovery/AppMatchProfile.hpp"
#include "data/discovery/DataDirScanner.hpp"
#include "platform/portable/PathComponents.hpp"
#include "records/DataPathTopology.hpp"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

std::vector<DataDirItem> DataDirScanner::scanSpecialAssociatedDirs(const AppItem& app,
                                                                   const std::optional<std::string>& bundleID,
                                                                   const std::string& appName,
                                                                   const std::optional<std::string>& externalRootPath) {
    if (!isCondaDistribution(bundleID, appName)) return {};
    std::vector<DataDirItem> items;
    for (const auto& root : condaInstallRootCandidates(app)) {
        // Followed through links: a dangling link leads to no installation.
        struct stat st {};
        if (::stat(root.c_str(), &st) != 0) continue;
        const Inspection inspection = inspectItem(root, DataDirType::custom);
        DataDirItem item;
        item.name = localizedFormat("Conda 安装目录：%@", {path_components::lastComponent(root)});
        item.path = root;
        item.type = DataDirType::custom;
        item.priority = DataDirPriority::critical;
        item.description = localized("Conda Python 发行版根目录（包含解释器、包、环境和 Navigator 相关文件）");
        item.associatedAppName = appName;
        item.isMigratable = true;
        item.managesExternalSlotDirectory = true;
        applyInspectionResult(item, inspection, externalRootPath);
        items.push_back(std::move(item));
    }
    return deduplicateItems(items);
}

std::vector<std::string> DataDirScanner::condaInstallRootCandidates(const AppItem& app) const {
    std::vector<std::string> candidates;
    // An application in the Applications folder that is a link into the
    // installation names the installation's root as the folder it lives in.
    if (auto real = resolveRealAppBundlePath(app.path)) {
        const std::string realParent = journal_path::parentOfStandardized(*real);
        if (realParent != journal_path::parentOfStandardized(app.path)) candidates.push_back(realParent);
    }
    for (const char* root : {"/opt/anaconda3", "/opt/miniconda3", "/usr/local/anaconda3", "/usr/local/miniconda3"})
        candidates.emplace_back(root);
    candidates.push_back(path_components::appending(homeDir_, "anaconda3"));
    candidates.push_back(path_components::appending(homeDir_, "miniconda3"));
    return deduplicatePaths(candidates);
}

std::optional<std::string> DataDirScanner::resolveRealAppBundlePath(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    std::string buffer(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<size_t>(length));
    const std::string target =
        buffer.front() == '/' ? buffer : path_components::appending(journal_path::parentOfStandardized(path), buffer);
    std::string standardized = journal_path::standardized(target);
    if (path_components::pathExtension(standardized) != "app") return std::nullopt;
    return standardized;
}

}  // namespace moorwick
