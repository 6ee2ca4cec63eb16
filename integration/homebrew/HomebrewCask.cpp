#include "integration/homebrew/HomebrewCask.hpp"

#include "platform/portable/FolderNames.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/TextAffixes.hpp"
#include "platform/portable/JsonShape.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace moorwick::homebrew_cask {

namespace {

constexpr int fileReadInvalidFileName = 258;

using volume_facts::standardized;
std::string parentOf(const std::string& path) { return path_components::parent(standardized(path)); }

// Homebrew's records nest a few levels; a document nested far deeper is none
// of its own, and is refused before parsing: copying or writing a parsed
// value back out recurses once per level and would exhaust the stack.
constexpr int caskRecordNestingLimit = 100;

nlohmann::json parseJSON(const std::string& bytes, const std::string& path) {
    if (json_shape::nestsDeeperThan(bytes, caskRecordNestingLimit)) throw Error(error_domain::cocoa, 3840, "数据格式不正确：%@", {path}).withPath(path);
    try {
        return nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception&) {
        throw Error(error_domain::cocoa, 3840, "数据格式不正确：%@", {path}).withPath(path);
    }
}

std::string readLink(const std::string& path) {
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) throw lastPosixError(path);
    return std::string(buffer.data(), static_cast<size_t>(n));
}

// The visible entries of a folder; throws the listing error.
std::vector<std::string> visibleEntries(const std::string& folder) {
    auto listed = folder_names::list(folder);
    if (!listed) throw lastPosixError(folder);
    std::vector<std::string> names;
    for (auto& name : *listed)
        if (name[0] != '.') names.push_back(std::move(name));
    return names;
}

using text_affix::endsWith;

}  // namespace

Error invalidFileName(const std::string& path) {
    return Error(error_domain::cocoa, fileReadInvalidFileName, "文件名「%@」无效。", {path}).withPath(path);
}
Error corruptFile(const std::string& path) {
    return Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "文件「%@」的格式不正确，无法读取。", {path})
        .withPath(path);
}
Error fileExists(const std::string& path) {
    return Error(error_domain::cocoa, cocoa_code::fileWriteFileExists, "已存在同名项目或项目已改变：%@", {path}).withPath(path);
}

bool realDirectory(const std::string& path) {
    const std::string s = standardized(path);
    const std::string resolved = path_components::resolvingSymlinks(s);
    if (resolved.empty() || standardized(resolved) != s) return false;
    struct stat st {};
    return ::lstat(s.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool component(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::optional<std::pair<std::string, std::string>> singleApp(const nlohmann::json& artifacts) {
    if (!artifacts.is_array()) return std::nullopt;
    const nlohmann::json* app = nullptr;
    for (const auto& element : artifacts) {
        if (!element.is_object() || element.size() != 1) return std::nullopt;
        const std::string key = element.begin().key();
        if (key != "app" && key != "uninstall" && key != "zap") return std::nullopt;
        if (key == "app" && element.begin().value().is_array()) {
            if (app) return std::nullopt;
            app = &element.begin().value();
        }
    }
    if (!app || app->empty() || !(*app)[0].is_string()) return std::nullopt;
    const std::string source = (*app)[0].get<std::string>();
    if (!component(source) || !endsWith(source, ".app")) return std::nullopt;
    if (app->size() == 1) return std::make_pair(source, source);
    if (app->size() != 2 || !(*app)[1].is_object() || (*app)[1].size() != 1) return std::nullopt;
    auto target = (*app)[1].find("target");
    if (target == (*app)[1].end() || !target->is_string()) return std::nullopt;
    const std::string name = target->get<std::string>();
    if (!component(name) || !endsWith(name, ".app")) return std::nullopt;
    return std::make_pair(source, name);
}

bool exists(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    throw lastPosixError(path);
}

std::string readRegularFile(const std::string& path) {
    if (!realDirectory(parentOf(path))) throw invalidFileName(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw lastPosixError(path);
    if (!S_ISREG(st.st_mode)) throw invalidFileName(path);
    return small_file::readRequired(path);
}

std::optional<HomebrewCaskInstallation> load(const std::string& caskDirectory) {
    const std::string d = standardized(caskDirectory);
    const std::string m = d + "/.metadata";
    if (!realDirectory(m)) return std::nullopt;
    const std::string receiptPath = m + "/INSTALL_RECEIPT.json";
    if (!exists(receiptPath)) return std::nullopt;
    const std::string receiptData = readRegularFile(receiptPath);
    const nlohmann::json receipt = parseJSON(receiptData, receiptPath);
    if (!receipt.is_object()) return std::nullopt;
    auto source = receipt.find("source");
    if (source == receipt.end() || !source->is_object()) return std::nullopt;
    auto versionEntry = source->find("version");
    if (versionEntry == source->end() || !versionEntry->is_string()) return std::nullopt;
    const std::string version = versionEntry->get<std::string>();
    if (!component(version)) return std::nullopt;
    if (auto blocks = receipt.find("uninstall_flight_blocks"); blocks != receipt.end() && blocks->is_boolean() && *blocks)
        return std::nullopt;
    auto uninstall = receipt.find("uninstall_artifacts");
    if (uninstall == receipt.end()) return std::nullopt;
    auto names = singleApp(*uninstall);
    if (!names) return std::nullopt;
    if (!realDirectory(d + "/" + version) || !realDirectory(m + "/" + version)) return std::nullopt;
    const auto entries = visibleEntries(m + "/" + version);
    if (entries.size() != 1) return std::nullopt;
    const std::string definitionPath = m + "/" + version + "/" + entries.front() + "/Casks/" +
                                       path_components::lastComponent(d) + ".json";
    if (!exists(definitionPath)) return std::nullopt;
    const nlohmann::json definition = parseJSON(readRegularFile(definitionPath), definitionPath);
    if (!definition.is_object()) return std::nullopt;
    if (auto specs = definition.find("url_specs"); specs != definition.end() && specs->is_object() && specs->contains("only_path"))
        return std::nullopt;
    if (auto artifacts = definition.find("artifacts"); artifacts != definition.end() && singleApp(*artifacts) != names)
        return std::nullopt;
    const std::string configPath = m + "/config.json";
    const std::string configData = readRegularFile(configPath);
    nlohmann::json config = parseJSON(configData, configPath);
    if (!config.is_object()) return std::nullopt;
    auto explicitEntry = config.find("explicit");
    if (explicitEntry == config.end() || !explicitEntry->is_object()) return std::nullopt;
    if (auto appdir = explicitEntry->find("appdir"); appdir != explicitEntry->end() && !appdir->is_string())
        return std::nullopt;
    HomebrewCaskInstallation installation;
    installation.directory = d;
    installation.source = d + "/" + version + "/" + names->first;
    installation.targetName = names->second;
    installation.configPath = configPath;
    installation.config = std::move(config);
    installation.configData = configData;
    installation.receiptData = receiptData;
    return installation;
}

namespace {

void requireUnchanged(const HomebrewCaskInstallation& installation) {
    const std::string receipt = parentOf(installation.configPath) + "/INSTALL_RECEIPT.json";
    if (readRegularFile(receipt) != installation.receiptData) throw fileExists(receipt);
    if (readRegularFile(installation.configPath) != installation.configData) throw fileExists(installation.configPath);
}

void relink(const std::string& source, const std::string& destination, const std::string& expected) {
    const std::string temporary = parentOf(source) + "/.moorwick-link-" + uuid_text::random();
    if (::symlink(destination.c_str(), temporary.c_str()) != 0) throw lastPosixError(temporary);
    try {
        if (readLink(source) != expected) throw fileExists(source);
        // One rename replaces the link: Homebrew never sees the staged path missing.
        if (::rename(temporary.c_str(), source.c_str()) != 0) throw lastPosixError(source);
        DurableFile::syncDirectory(parentOf(source));
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

}  // namespace

void redirect(const HomebrewCaskInstallation& installation, const std::string& original, const std::string& routed,
              const std::optional<std::string>& originalExplicit, bool restoring,
              const std::optional<std::string>& previousRoute) {
    const std::string od = parentOf(original);
    const std::string rd = parentOf(routed);
    const std::string place = restoring ? standardized(original) : standardized(routed);
    const std::optional<std::string> wanted = restoring ? originalExplicit : std::optional<std::string>(rd);
    std::vector<std::string> knownRoutes{rd};
    std::vector<std::string> accepted{standardized(original), standardized(routed)};
    if (previousRoute) {
        knownRoutes.push_back(parentOf(*previousRoute));
        accepted.push_back(standardized(*previousRoute));
    }
    const std::optional<std::string> current = installation.explicitDirectory();
    auto contains = [](const std::vector<std::string>& list, const std::string& value) {
        return std::find(list.begin(), list.end(), value) != list.end();
    };
    const bool routedNow = current && contains(knownRoutes, *current);

    if (installation.targetName != path_components::lastComponent(original)) throw fileExists(installation.directory);
    if (installation.effectiveDirectory(originalExplicit) != od) throw fileExists(installation.configPath);
    if (!current && originalExplicit) throw fileExists(installation.configPath);
    if (current && current != originalExplicit && !routedNow) throw fileExists(installation.configPath);

    bool newLink = false;
    std::optional<std::string> oldDestination;
    if (exists(installation.source)) {
        oldDestination = readLink(installation.source);
        if (!contains(accepted, *oldDestination)) throw fileExists(installation.source);
        if (*oldDestination == place && current == wanted) return;  // already where it should be
    } else {
        if (!routedNow) throw fileExists(installation.source);
        newLink = true;
    }
    requireUnchanged(installation);
    if (newLink) {
        if (::symlink(place.c_str(), installation.source.c_str()) != 0) throw lastPosixError(installation.source);
        DurableFile::syncDirectory(parentOf(installation.source));
    } else if (*oldDestination != place) {
        relink(installation.source, place, *oldDestination);
    }

    if (current == wanted) return;
    nlohmann::json config = installation.config;
    nlohmann::json explicitSettings =
        config.contains("explicit") && config["explicit"].is_object() ? config["explicit"] : nlohmann::json::object();
    if (wanted) explicitSettings["appdir"] = *wanted;
    else explicitSettings.erase("appdir");
    config["explicit"] = explicitSettings;
    requireUnchanged(installation);
    if (readLink(installation.source) != place) throw fileExists(installation.source);
    struct stat st {};
    const unsigned mode = ::stat(installation.configPath.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    // nlohmann's objects keep their keys sorted, which is the order Homebrew's
    // own writer is given here too.
    DurableFile::write(config.dump(), installation.configPath, mode);
}

}  // namespace moorwick::homebrew_cask
