#include "apps/relocation/PortalPresentation.hpp"

#include "core/fs/SmallFileRead.hpp"
#include "core/fs/TreeRemoval.hpp"
#include "core/l10n/StringsTable.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/TextAffixes.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReservedTargetFile = "real_app_path.txt";
constexpr const char* kUpdaterKeys[] = {"SUFeedURL", "SUPublicDSAKeyFile", "SUPublicEDKey", "SUScheduledCheckInterval",
                                        "SUAllowsAutomaticUpdates", "ElectronDefaultApp", "electron"};
constexpr const char* kBehaviourKeys[] = {"NSPrincipalClass", "NSMainNibFile", "NSMainStoryboardFile", "NSServices",
                                          "NSAppleScriptEnabled", "OSAScriptingDefinition", "NSExtension",
                                          "NSExtensionSDK", "NSDocumentControllerClass", "NSRecentDocumentsLimit",
                                          "NSSupportsAutomaticTermination", "NSSupportsSuddenTermination"};
constexpr const char* kModernIconKeys[] = {"CFBundleIconName", "CFBundleIcons", "CFBundleIcons~ipad"};
constexpr const char* kLocalizedNameKeys[] = {"CFBundleName", "CFBundleDisplayName", "CFBundleSpokenName"};
constexpr const char* kLocalizedNameFiles[] = {"InfoPlist.strings", "InfoPlist.stringsdict"};

using volume_facts::standardized;

// The path with every link resolved, components that do not exist kept.
std::string presentedPath(const std::string& path) {
    return standardized(path_components::resolvingExistingSymlinks(path));
}

using path_target::exists;

bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

using text_affix::endsWith;

std::string withIcnsExtension(const std::string& name) {
    return path_components::pathExtension(name).empty() ? name + ".icns" : name;
}

// The names in a folder, hidden ones included; empty when it cannot be listed.
std::vector<std::string> listing(const std::string& folder) {
    std::vector<std::string> names = folder_names::list(folder).value_or(std::vector<std::string>{});
    std::sort(names.begin(), names.end());
    return names;
}

void removeItem(const std::string& path) {
    tree_removal::remove(path);
}

void makeFolders(const std::string& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) throw posixError(error.value(), path);
}

Error invalidFileName() { return Error(error_domain::cocoa, 514, "入口内容位置无效，未写入。"); }

std::optional<plist::Value> readDictionary(const std::string& path) {
    auto bytes = small_file::read(path);
    if (!bytes) return std::nullopt;
    if (auto value = plist::Value::tryParse(*bytes)) {
        if (value->isDictionary()) return value;
        return std::nullopt;
    }
    // A strings table in the platform's text form.
    if (auto entries = StringsTable::parse(*bytes)) {
        plist::Value table;
        for (const auto& [key, value] : *entries) table.set(key, value);
        return table;
    }
    return std::nullopt;
}

// One write of a stub's presentation: the property list being made from the
// real application's, the resources copied and the warnings met.
struct Writer {
    std::string realResources;
    std::string stubResources;
    std::set<std::string> copied;
    plist::Value info;
    std::vector<std::string> warnings;

    // Copies one resource of the real application into the stub; false when refused.
    bool copyResource(const std::string& name) {
        if (!PortalPresentation::safeRelativeName(name) || name == kReservedTargetFile) return false;
        const std::string source = realResources + "/" + name;
        if (!exists(source)) return false;
        const std::string real = presentedPath(source);
        if (!PortalPresentation::isContained(real, realResources)) return false;
        struct stat st {};
        if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        if (!PortalPresentation::treeIsSafe(source, realResources, {})) return false;
        const std::string destination = stubResources + "/" + name;
        if (!PortalPresentation::isContained(presentedPath(path_components::parent(destination)), presentedPath(stubResources)))
            return false;
        makeFolders(path_components::parent(destination));
        if (path_entry::exists(destination)) removeItem(destination);
        PortalPresentation::copyRealTree(source, destination);
        copied.insert(name);
        return true;
    }

    bool copyIconFolder(const std::string& folderName) {
        const std::string source = realResources + "/" + folderName;
        if (!exists(source)) return false;
        if (!PortalPresentation::isContained(presentedPath(source), realResources)) return false;
        if (!PortalPresentation::treeIsSafe(source, realResources, {})) return false;
        const std::string destination = stubResources + "/" + folderName;
        if (!PortalPresentation::isContained(presentedPath(path_components::parent(destination)), presentedPath(stubResources)))
            return false;
        makeFolders(path_components::parent(destination));
        if (path_entry::exists(destination)) removeItem(destination);
        PortalPresentation::copyRealTree(source, destination);
        copied.insert(folderName);
        return true;
    }

    // Removes what an earlier write put there: its listed resources and icon.
    void removePreviousResources(const plist::Value& previous) {
        std::set<std::string> candidates;
        if (const plist::Value* listed = previous.find("MoorwickPresentationResources")) {
            if (const plist::Array* names = listed->arrayValue()) {
                bool allText = std::all_of(names->begin(), names->end(), [](const plist::Value& v) { return v.isString(); });
                if (allText)
                    for (const auto& n : *names) candidates.insert(*n.stringValue());
            }
        }
        if (auto icon = previous.string("CFBundleIconFile")) candidates.insert(withIcnsExtension(*icon));
        const std::string stubReal = presentedPath(stubResources);
        for (const auto& name : candidates) {
            if (!PortalPresentation::safeRelativeName(name) || name == kReservedTargetFile) continue;
            const std::string target = stubResources + "/" + name;
            const std::string parent = path_components::resolvingSymlinks(path_components::parent(target));
            if (parent.empty() || !PortalPresentation::isContained(standardized(parent), stubReal)) continue;
            if (path_entry::exists(target)) removeItem(target);
        }
    }

    void removeLocalizedNames() {
        for (const auto& entry : listing(stubResources)) {
            if (path_components::pathExtension(entry) != "lproj") continue;
            const std::string folder = stubResources + "/" + entry;
            if (isLink(folder)) {
                removeItem(folder);
                continue;
            }
            for (const char* file : kLocalizedNameFiles)
                if (path_entry::exists(folder + "/" + file)) removeItem(folder + "/" + file);
        }
    }

    void copyLocalizedNames() {
        for (const auto& entry : listing(realResources)) {
            if (path_components::pathExtension(entry) != "lproj") continue;
            for (const char* file : kLocalizedNameFiles) {
                const std::string source = realResources + "/" + entry + "/" + file;
                const std::string real = path_components::resolvingSymlinks(source);
                if (real.empty() || !PortalPresentation::isContained(standardized(real), realResources)) continue;
                auto table = readDictionary(source);
                if (!table) continue;
                plist::Value kept;
                for (const char* key : kLocalizedNameKeys)
                    if (const plist::Value* v = table->find(key)) kept.set(key, *v);
                if (kept.dictionaryValue()->empty()) continue;
                const std::string folder = stubResources + "/" + entry;
                if (isLink(folder)) removeItem(folder);
                makeFolders(folder);
                const std::string destination = folder + "/" + file;
                if (path_entry::exists(destination)) removeItem(destination);
                DurableFile::write(kept.serialize(plist::Format::xml), destination, 0644);
            }
        }
    }

    void copyTraditionalIcon() {
        auto icon = info.string("CFBundleIconFile");
        if (!icon || copyResource(withIcnsExtension(*icon))) return;
        info.erase("CFBundleIconFile");
        warnings.push_back("Traditional icon resource is missing or unsafe: " + *icon);
    }

    // The asset catalogue or the `.icon` folder named by the icon name.
    void copyModernIcons() {
        if (std::none_of(std::begin(kModernIconKeys), std::end(kModernIconKeys),
                         [&](const char* key) { return info.find(key) != nullptr; }))
            return;
        const bool catalogue = copyResource("Assets.car");
        bool iconFolder = false;
        auto iconName = info.string("CFBundleIconName");
        if (iconName && PortalPresentation::safeRelativeName(*iconName)) {
            iconFolder = copyIconFolder(endsWith(*iconName, ".icon") ? *iconName : *iconName + ".icon");
            if (!info.find("CFBundleIconFile")) {
                const std::string fallback = endsWith(*iconName, ".icns") ? *iconName : *iconName + ".icns";
                if (copyResource(fallback)) info.set("CFBundleIconFile", fallback);
            }
        }
        if (!catalogue && !iconFolder) {
            for (const char* key : kModernIconKeys) info.erase(key);
            warnings.push_back("Modern icon resources unavailable; using the traditional icon when present");
        }
    }

    // Document types keep their icons, lose the classes that only the real application has.
    void copyDocumentTypeIcons() {
        const plist::Value* types = info.find("CFBundleDocumentTypes");
        if (!types || !types->isArray()) return;
        plist::Array entries = *types->arrayValue();
        if (!std::all_of(entries.begin(), entries.end(), [](const plist::Value& e) { return e.isDictionary(); })) return;
        for (auto& entry : entries) {
            entry.erase("NSDocumentClass");
            entry.erase("NSPersistentStoreTypeKey");
            if (auto icon = entry.string("CFBundleTypeIconFile"))
                if (!copyResource(withIcnsExtension(*icon))) entry.erase("CFBundleTypeIconFile");
        }
        info.set("CFBundleDocumentTypes", entries);
    }

    // The stub's own keys: its target, the volume read now, the launcher, and
    // the real application's updater and behaviour keys gone.
    void makeStubKeys(const std::string& realBundle, const plist::Value& previous,
                      const std::optional<PortalImageLaunchMetadata::Metadata>& launchPreparation,
                      bool tauriTemporaryDirectoryReady) {
        auto identifier = info.string("CFBundleIdentifier");
        if (identifier) info.set("MoorwickTargetBundleIdentifier", *identifier);
        else info.erase("MoorwickTargetBundleIdentifier");

        PortalImageLaunchMetadata::Metadata preparation =
            launchPreparation ? *launchPreparation
                              : PortalImageLaunchMetadata::metadata(realBundle, identifier.value_or(""), previous);
        preparation.apply(info);

        // Only a UUID read now may name the volume: a value carried over from the
        // real application's own property list would pin the stub to a volume
        // nobody checked.
        info.erase("MoorwickTargetVolumeUUID");
        if (auto volume = volume_facts::volumeUUID(realBundle); volume && !volume->empty())
            info.set("MoorwickTargetVolumeUUID", *volume);

        info.set("CFBundleExecutable", "launcher");
        info.set("LSUIElement", true);
        if (identifier) info.set("CFBundleIdentifier", *identifier + ".moorwick.stub");
        for (const char* key : kUpdaterKeys) info.erase(key);
        for (const char* key : kBehaviourKeys) info.erase(key);

        info.set("MoorwickPortalFormatVersion", PortalPresentation::formatVersion);
        if (tauriTemporaryDirectoryReady) info.set("MoorwickTauriLaunchSupport", true);
        else info.erase("MoorwickTauriLaunchSupport");
        plist::Array names;
        for (const auto& name : copied) names.emplace_back(name);
        info.set("MoorwickPresentationResources", names);
    }
};

}  // namespace

bool PortalPresentation::safeRelativeName(const std::string& text) {
    if (text.empty() || text[0] == '/') return false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        if (slash == std::string::npos) slash = text.size();
        const std::string part = text.substr(start, slash - start);
        if (part == "." || part == "..") return false;
        start = slash + 1;
    }
    return true;
}

bool PortalPresentation::isContained(const std::string& path, const std::string& folder) {
    const std::string p = standardized(path);
    const std::string f = standardized(folder);
    return p == f || p.rfind(f == "/" ? f : f + "/", 0) == 0;
}

bool PortalPresentation::treeIsSafe(const std::string& path, const std::string& root,
                                    const std::set<std::string>& ancestors) {
    const std::string real = path_components::resolvingSymlinks(path);
    if (real.empty()) return false;
    const std::string here = standardized(real);
    if (!isContained(here, root) || ancestors.count(here)) return false;
    struct stat st {};
    if (::stat(here.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    if (!S_ISDIR(st.st_mode)) return false;
    auto names = folder_names::list(here);
    if (!names) return false;
    std::set<std::string> below = ancestors;
    below.insert(here);
    for (const auto& name : *names)
        if (!treeIsSafe(here + "/" + name, root, below)) return false;
    return true;
}

void PortalPresentation::copyRealTree(const std::string& source, const std::string& destination) {
    const std::string real = path_components::resolvingSymlinks(source);
    if (real.empty()) throw lastPosixError(source);
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) throw lastPosixError(source);
    if (S_ISDIR(st.st_mode)) {
        makeFolders(destination);
        for (const auto& name : listing(real)) copyRealTree(real + "/" + name, destination + "/" + name);
        return;
    }
    auto bytes = small_file::read(real, SIZE_MAX);
    if (!bytes) throw Error(error_domain::cocoa, cocoa_code::fileReadUnknown, "无法读取此项目：%@", {source});
    DurableFile::write(*bytes, destination, 0644);
}

std::vector<std::string> PortalPresentation::write(
    const std::string& from, const std::string& to,
    const std::optional<PortalImageLaunchMetadata::Metadata>& launchPreparation, bool tauriTemporaryDirectoryReady) {
    Writer writer;
    writer.info = plist::Value::readFile(from + "/Info.plist");
    if (!writer.info.isDictionary()) throw Error(error_domain::cocoa, 3840, "属性列表格式无效：%@", {from + "/Info.plist"});
    writer.realResources = presentedPath(from + "/Resources");
    writer.stubResources = to + "/Resources";
    if (isLink(to) || isLink(writer.stubResources)) throw invalidFileName();
    makeFolders(writer.stubResources);

    plist::Value previous;
    if (auto old = small_file::read(to + "/Info.plist")) {
        if (auto parsed = plist::Value::tryParse(*old); parsed && parsed->isDictionary()) {
            previous = *parsed;
            writer.removePreviousResources(previous);
        }
    }
    writer.removeLocalizedNames();

    writer.copyTraditionalIcon();
    writer.copyModernIcons();
    writer.copyDocumentTypeIcons();
    writer.copyLocalizedNames();
    writer.makeStubKeys(path_components::parent(from), previous, launchPreparation, tauriTemporaryDirectoryReady);

    const std::string bytes = writer.info.serialize(plist::Format::xml);
    if (path_entry::exists(to + "/Info.plist")) removeItem(to + "/Info.plist");
    DurableFile::write(bytes, to + "/Info.plist", 0644);
    return writer.warnings;
}

bool PortalPresentation::needsRefresh(const plist::Value& local, const plist::Value& external) {
    const plist::Dictionary* dictionary = local.dictionaryValue();
    if (!dictionary || dictionary->empty()) return true;
    const plist::Value* version = local.find("MoorwickPortalFormatVersion");
    if (!version || !version->isInteger() || *version->integerValue() != formatVersion) return true;
    for (const char* key : {"CFBundleVersion", "CFBundleShortVersionString"})
        if (local.string(key) != external.string(key)) return true;
    return false;
}

}  // namespace moorwick
