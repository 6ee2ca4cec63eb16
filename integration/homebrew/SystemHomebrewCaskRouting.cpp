#include "integration/homebrew/SystemHomebrewCaskRouting.hpp"

#include "platform/portable/FolderNames.hpp"
#include "apps/relocation/AppMigrationService.hpp"
#include "apps/relocation/AppPortalMaintenance.hpp"
#include "apps/transfer/AppTransferError.hpp"
#include "core/fs/BundleInfo.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "core/log/AppLogger.hpp"
#include "integration/homebrew/HomebrewCask.hpp"
#include "platform/codesigning/StaticCode.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/files/FileURLText.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/portable/Whitespace.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/workspace/FileTrash.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

namespace {

using namespace homebrew_cask;

constexpr const char* entryFolderName = ".moorwick-brew";
constexpr const char* stubSuffix = ".moorwick.stub";

using volume_facts::standardized;
std::string routingParent(const std::string& path) { return path_components::parent(standardized(path)); }
std::string lastOf(const std::string& path) { return path_components::lastComponent(standardized(path)); }
// The standardized folder of a place with its own name appended: the form
// records are keyed by.
std::string normalized(const std::string& path) { return path_components::appending(routingParent(path), lastOf(path)); }

std::vector<std::string> routingComponents(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::optional<std::string> bundleIdentifier(const std::string& bundle) {
    auto info = bundle_info::infoDictionary(bundle);
    return info ? info->string("CFBundleIdentifier") : std::nullopt;
}

std::optional<std::string> routingLinkTarget(const std::string& path) {
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    return std::string(buffer.data(), static_cast<size_t>(n));
}

// Creates a folder or link that may already be there; other failures throw.
void acceptingExisting(int result, const std::string& path) {
    if (result == 0 || errno == EEXIST) return;
    throw posixError(errno ? errno : EIO, path);
}

nlohmann::json encodeIdentity(const DataPathIdentity& identity) {
    nlohmann::json out = nlohmann::json::object();
    if (identity.device) out["device"] = *identity.device;
    if (identity.inode) out["inode"] = *identity.inode;
    if (identity.volumeUUID) out["volumeUUID"] = *identity.volumeUUID;
    return out;
}

DataPathIdentity decodeIdentity(const nlohmann::json& value, const std::string& file) {
    if (!value.is_object()) throw corruptFile(file);
    DataPathIdentity identity;
    auto number = [&](const char* key) -> std::optional<uint64_t> {
        auto found = value.find(key);
        if (found == value.end() || found->is_null()) return std::nullopt;
        if (!found->is_number_unsigned() && !(found->is_number_integer() && found->get<int64_t>() >= 0))
            throw corruptFile(file);
        return found->get<uint64_t>();
    };
    identity.device = number("device");
    identity.inode = number("inode");
    if (auto uuid = value.find("volumeUUID"); uuid != value.end() && !uuid->is_null()) {
        if (!uuid->is_string()) throw corruptFile(file);
        identity.volumeUUID = uuid->get<std::string>();
    }
    return identity;
}

std::string encode(const HomebrewCaskRouting::Registration& r) {
    nlohmann::json j{{"local", file_url_text::fromPath(r.local)},
                     {"external", file_url_text::fromPath(r.external)},
                     {"cask", file_url_text::fromPath(r.cask)},
                     {"caskroomIdentity", encodeIdentity(r.caskroomIdentity)},
                     {"originalTarget", file_url_text::fromPath(r.originalTarget)},
                     {"volume", file_url_text::fromPath(r.volume)},
                     {"volumeUUID", r.volumeUUID},
                     {"bundleID", r.bundleID}};
    if (r.originalExplicit) j["originalExplicit"] = *r.originalExplicit;
    return j.dump();
}

HomebrewCaskRouting::Registration decode(const std::string& bytes, const std::string& file) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception&) {
        throw corruptFile(file);
    }
    if (!j.is_object()) throw corruptFile(file);
    auto text = [&](const char* key) {
        auto found = j.find(key);
        if (found == j.end() || !found->is_string()) throw corruptFile(file);
        return found->get<std::string>();
    };
    auto place = [&](const char* key) {
        auto path = file_url_text::toPath(text(key));
        if (!path) throw corruptFile(file);
        return *path;
    };
    HomebrewCaskRouting::Registration r;
    r.local = place("local");
    r.external = place("external");
    r.cask = place("cask");
    auto identity = j.find("caskroomIdentity");
    if (identity == j.end()) throw corruptFile(file);
    r.caskroomIdentity = decodeIdentity(*identity, file);
    r.originalTarget = place("originalTarget");
    if (auto found = j.find("originalExplicit"); found != j.end() && !found->is_null()) r.originalExplicit = text("originalExplicit");
    r.volume = place("volume");
    r.volumeUUID = text("volumeUUID");
    r.bundleID = text("bundleID");
    return r;
}

struct VolumeOf {
    std::string mountPoint;
    std::optional<std::string> uuid;
};

VolumeOf volumeOf(const std::string& path) {
    auto mount = volume_facts::mountContaining(path);
    if (!mount) throw lastPosixError(path);
    return {mount->mountPoint, volume_facts::volumeUUID(path)};
}

}  // namespace

SystemHomebrewCaskRouting::SystemHomebrewCaskRouting(Options options)
    : caskrooms_(std::move(options.caskrooms)),
      recordsDirectory_(options.recordsDirectory.empty()
                            ? path_components::appending(user_paths::applicationSupport(), "homebrew-casks")
                            : std::move(options.recordsDirectory)),
      recycle_(options.recycle ? std::move(options.recycle)
                               : [](const std::string& path) { (void)moveItemToHomeTrash(path); }) {}

std::shared_ptr<SystemHomebrewCaskRouting> SystemHomebrewCaskRouting::system() {
    return std::make_shared<SystemHomebrewCaskRouting>(Options{});
}

std::string SystemHomebrewCaskRouting::key(const std::string& text) { return Sha256::hex(text); }

std::string SystemHomebrewCaskRouting::recordPath(const std::string& place) const {
    return path_components::appending(recordsDirectory_, key(normalized(place)) + ".json");
}

std::string SystemHomebrewCaskRouting::entry(const Registration& r) {
    const auto volume = routingComponents(standardized(r.volume));
    const auto folder = routingComponents(routingParent(r.external));
    std::string rel;
    for (size_t i = volume.size(); i < folder.size(); ++i) rel += (rel.empty() ? "" : "/") + folder[i];
    return standardized(r.volume) + "/" + entryFolderName + "/" + r.volumeUUID + "-" + key(rel);
}

std::string SystemHomebrewCaskRouting::routedPlace(const Registration& r) {
    return path_components::appending(entry(r), lastOf(r.local));
}

// --- Records -------------------------------------------------------------------

HomebrewCaskRouting::Registration SystemHomebrewCaskRouting::read(const std::string& file) const {
    const Registration r = decode(readRegularFile(file), file);
    bool inCaskroom = false;
    for (const auto& room : caskrooms_) inCaskroom = inCaskroom || routingParent(r.cask) == standardized(room);
    const bool valid = recordPath(r.local) == file && path_components::pathExtension(r.local) == "app" &&
                       lastOf(r.local) == lastOf(r.external) && inCaskroom &&
                       standardized(r.external).rfind(standardized(r.volume) + "/", 0) == 0 &&
                       routingParent(r.volume) == "/Volumes" && normalized(r.originalTarget) == normalized(r.local) &&
                       uuid_text::isValid(r.volumeUUID);
    if (!valid) throw corruptFile(file);
    return r;
}

std::optional<HomebrewCaskRouting::Registration> SystemHomebrewCaskRouting::savedRegistration(const std::string& local) {
    const std::string file = recordPath(local);
    if (!exists(file)) return std::nullopt;
    return read(file);
}

std::vector<std::string> SystemHomebrewCaskRouting::recordFiles() const {
    if (!exists(recordsDirectory_)) return {};
    if (!realDirectory(recordsDirectory_)) throw invalidFileName(recordsDirectory_);
    auto names = folder_names::list(recordsDirectory_);
    if (!names) throw lastPosixError(recordsDirectory_);
    std::vector<std::string> files;
    for (const auto& name : *names)
        if (path_components::pathExtension(name) == "json")
            files.push_back(path_components::appending(recordsDirectory_, name));
    return files;
}

std::vector<HomebrewCaskRouting::Registration> SystemHomebrewCaskRouting::registrations() {
    std::vector<Registration> out;
    for (const auto& file : recordFiles()) {
        try {
            out.push_back(read(file));
        } catch (const Error& e) {
            auto& log = AppLogger::shared();
            log.logContext("读取 Homebrew 应用位置记录失败", AppLogger::errorDetails(e, "error"), LogLevel::error);
            log.logContext("路径状态[record]", AppLogger::pathStateDetails(file), LogLevel::error);
        }
    }
    return out;
}

void SystemHomebrewCaskRouting::write(const Registration& r) const {
    user_paths::createDirectories(recordsDirectory_, 0700);
    DurableFile::write(encode(r), recordPath(r.local), 0600);
}

std::vector<HomebrewCaskInstallation> SystemHomebrewCaskRouting::inventory() {
    std::vector<HomebrewCaskInstallation> out;
    for (const auto& room : caskrooms_) {
        const std::string path = standardized(room);
        struct stat st {};
        if (path_components::resolvingSymlinks(path) != path || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        auto names = folder_names::list(path);
        if (!names) throw lastPosixError(path);
        for (const auto& name : *names) {
            if (name[0] == '.') continue;
            // A cask that cannot be read is no routable cask.
            ignoreFailure<std::exception>([&] {
                if (auto installation = load(path_components::appending(path, name))) out.push_back(std::move(*installation));
            });
        }
    }
    return out;
}

void SystemHomebrewCaskRouting::verifiedRoom(const Registration& r) const {
    const std::string room = routingParent(r.cask);
    if (!realDirectory(room) || !DataPathIdentity::capture(room).matchesFilesystemObject(r.caskroomIdentity))
        throw invalidFileName(room);
}

// --- Route entries ---------------------------------------------------------------

void SystemHomebrewCaskRouting::ensureEntry(const Registration& r) const {
    const std::string place = entry(r);
    const std::string folder = routingParent(place);
    const auto volume = routingComponents(standardized(r.volume));
    const auto external = routingComponents(routingParent(r.external));
    const std::string destination =
        external.size() > volume.size() ? ".." + routingParent(r.external).substr(standardized(r.volume).size()) : "..";
    acceptingExisting(::mkdir(folder.c_str(), 0700), folder);
    if (!realDirectory(folder)) throw fileExists(folder);
    acceptingExisting(::symlink(destination.c_str(), place.c_str()), place);
    auto link = routingLinkTarget(place);
    if (!link) throw lastPosixError(place);
    if (*link != destination || standardized(path_components::resolvingSymlinks(place)) != routingParent(r.external))
        throw fileExists(place);
}

void SystemHomebrewCaskRouting::removeUnusedEntry(const Registration& r) const {
    // An entry that cannot be proven unused stays.
    ignoreFailure<std::exception>([&] {
        const std::string place = entry(r);
        for (const auto& file : recordFiles())
            if (entry(read(file)) == place) return;
        if (volume_facts::volumeUUID(r.volume) != r.volumeUUID) return;
        if (!realDirectory(routingParent(place)) || !routingLinkTarget(place)) return;
        if (standardized(path_components::resolvingSymlinks(place)) != routingParent(r.external)) return;
        ::unlink(place.c_str());
        ::rmdir(routingParent(place).c_str());  // only when no other entry is left
    });
}

void SystemHomebrewCaskRouting::forget(const Registration& r) const {
    const std::string file = recordPath(r.local);
    if (::unlink(file.c_str()) != 0) throw lastPosixError(file);
    removeUnusedEntry(r);
}

// --- Registering and restoring -----------------------------------------------------

void SystemHomebrewCaskRouting::registerPair(const std::string& local, const std::string& external,
                                             const Installations& installations) {
    if (lastOf(local) != lastOf(external) || path_components::pathExtension(local) != "app" || !realDirectory(local) ||
        !realDirectory(external))
        return;
    uint32_t flags = 0;
    if (file_flags::getAt(standardized(external), flags) != 0) throw lastPosixError(external);
    if (file_flags::isImmutable(flags)) return;  // a copy locked against changes
    if (AppMigrationService::folderMirrorExternalPath(routingParent(local)) ||
        !AppPortalMaintenance::targetIdentityMatches(local, external))
        return;
    auto target = small_file::read(standardized(local) + "/Contents/Resources/real_app_path.txt");
    if (!target || whitespace::trimmed(*target) != standardized(external)) return;
    const VolumeOf volume = volumeOf(external);
    if (routingParent(volume.mountPoint) != "/Volumes" || !volume.uuid || !uuid_text::isValid(*volume.uuid)) return;

    std::optional<Registration> existing = savedRegistration(local);
    Registration record;
    std::optional<std::string> previousRoute;
    HomebrewCaskInstallation installation;
    if (!existing) {
        std::vector<HomebrewCaskInstallation> matches;
        for (auto& candidate : installations()) {
            auto installed = candidate.installedTarget();
            if (candidate.targetName != lastOf(local) || !installed || normalized(*installed) != normalized(local)) continue;
            auto staged = routingLinkTarget(candidate.source);
            if (staged && *staged == *installed) matches.push_back(std::move(candidate));
        }
        if (matches.size() != 1) return;
        installation = std::move(matches.front());
        auto directory = installation.effectiveDirectory(installation.explicitDirectory());
        if (!directory || directory->empty() || directory->front() != '/') return;
        auto identifier = bundleIdentifier(external);
        if (!identifier) return;
        record.local = normalized(local);
        record.external = standardized(external);
        record.cask = installation.directory;
        record.caskroomIdentity = DataPathIdentity::capture(routingParent(installation.directory));
        record.originalTarget = path_components::appending(*directory, installation.targetName);
        record.originalExplicit = installation.explicitDirectory();
        record.volume = volume.mountPoint;
        record.volumeUUID = *volume.uuid;
        record.bundleID = *identifier;
        write(record);
    } else {
        const Registration& e = *existing;
        if (e.volumeUUID != *volume.uuid || bundleIdentifier(external) != e.bundleID) throw fileExists(local);
        record = e;
        if (standardized(e.external) != standardized(external)) {
            // Only the move of the external copy into the non-indexed library is followed.
            const std::string p = routingParent(e.external);
            const std::string library = lastOf(p) == "Moorwick.noindex" ? p : p + "/Moorwick.noindex";
            if (routingParent(external) != library || exists(e.external)) throw fileExists(external);
            record.external = standardized(external);
            previousRoute = routedPlace(e);
        }
        verifiedRoom(e);
        auto loaded = load(e.cask);
        if (!loaded) throw corruptFile(e.cask);
        installation = std::move(*loaded);
    }
    ensureEntry(record);
    redirect(installation, record.originalTarget, routedPlace(record), record.originalExplicit, false, previousRoute);
    if (existing && previousRoute) {
        write(record);
        removeUnusedEntry(*existing);
    }
}

void SystemHomebrewCaskRouting::restore(const std::string& local, const std::string& external) {
    auto record = savedRegistration(local);
    if (!record) return;
    if (standardized(record->external) != standardized(external) || !realDirectory(local) ||
        bundleIdentifier(local) != record->bundleID)
        throw invalidFileName(local);
    verifiedRoom(*record);
    if (exists(record->cask)) {
        auto installation = load(record->cask);
        if (!installation) throw corruptFile(record->cask);
        redirect(*installation, record->originalTarget, routedPlace(*record), record->originalExplicit, true, std::nullopt);
    }
    forget(*record);
}

void SystemHomebrewCaskRouting::verifyRestoreSource(const std::string& local, const std::string& external) {
    auto record = savedRegistration(local);
    if (!record) return;
    if (standardized(record->external) != standardized(external)) {
        registerPair(local, external, [this] { return inventory(); });
        record = savedRegistration(local);
        if (!record || standardized(record->external) != standardized(external)) throw invalidFileName(external);
    }
    if (!realDirectory(external) || volume_facts::volumeUUID(external) != record->volumeUUID ||
        bundleIdentifier(external) != record->bundleID)
        throw invalidFileName(external);
}

bool SystemHomebrewCaskRouting::retireUninstalled(const Registration& r) {
    verifiedRoom(r);
    if (exists(r.cask)) return false;  // still installed
    if (!realDirectory(r.volume) || volume_facts::volumeUUID(r.volume) != r.volumeUUID) return false;
    if (exists(r.external)) return false;
    if (!exists(r.local)) {
        forget(r);
        return true;
    }
    // Only this program's own stub portal for the record is disposed of.
    auto info = realDirectory(r.local) ? bundle_info::infoDictionary(r.local) : std::nullopt;
    if (!info || info->string("CFBundleIdentifier") != r.bundleID + stubSuffix ||
        info->string("MoorwickTargetVolumeUUID") != r.volumeUUID ||
        !AppMigrationService::localPortalKind(r.local, r.external))
        return false;
    std::optional<codesigning::StaticCode> code;
    const auto status = codesigning::StaticCode::create(r.local, code);
    if (status == codesigning::status::unsignedCode || status == codesigning::status::badObjectFormat) return false;
    if (status != codesigning::status::ok || !code)
        throw AppTransferError("无法读取应用签名状态，未切换应用。", r.local);
    const auto validity = code->checkValidity(codesigning::StaticCode::checkAllArchitectures |
                                              codesigning::StaticCode::checkNestedCode |
                                              codesigning::StaticCode::strictValidate);
    if (validity.status != codesigning::status::ok) return false;
    recycle_(r.local);
    forget(r);
    return true;
}

}  // namespace moorwick
