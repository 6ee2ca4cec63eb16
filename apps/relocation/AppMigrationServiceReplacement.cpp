// Whether an occupant at a move's destination may be replaced: the same
// application (or the same set of applications) with a version comparison
// the user confirms, or one of this program's portals, or an older copy of
// an application waiting for a renewed move-out. Only reads, except the
// adoption of an update lock found on an occupant about to be replaced.
#include "apps/relocation/AppMigrationService.hpp"
#include "apps/relocation/ApplicationListing.hpp"

#include "apps/identity/AppIdentityResolver.hpp"
#include "apps/model/AppStatus.hpp"
#include "apps/transfer/AppTransferError.hpp"
#include "apps/transfer/AppUpdateProtectionStore.hpp"
#include "core/jobs/Probe.hpp"
#include "platform/portable/NaturalOrder.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "platform/metadata/NodeStatus.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace moorwick {
namespace {

using Comparison = AppMigrationService::ReplacementChoice::VersionComparison;

// Indexed by the numeric value of VersionComparison, so the order must follow the enum.
// comparisonFromRawValue casts the index back and loops over exactly four entries, so a new value
// needs a change there too.
constexpr const char* kComparisonNames[] = {"newer", "same", "older", "unrecognized"};

// Links are resolved in the parent only. A last component that is itself a link keeps its own
// name, so replacementChoice examines the entry and not what it points to.
std::string replacementPath(const std::string& path) {
    const std::string standard = volume_facts::standardizedPath(path);
    const std::string parent = path_components::resolvingExistingSymlinks(path_components::parent(standard));
    return volume_facts::standardizedPath(path_components::appending(parent, path_components::lastComponent(standard)));
}

std::optional<plist::Value> dictionaryFile(const std::string& path) {
    auto bytes = small_file::read(path);
    if (!bytes) return std::nullopt;
    auto value = plist::Value::tryParse(*bytes);
    if (value && value->isDictionary()) return value;
    return std::nullopt;
}

bool isFolderOperation(const AppItem& app) {
    return app.isFolder || app.containerKind == AppContainerKind::singleAppContainer;
}

using application_listing::applicationNames;

// An empty identifier counts as a missing one, so two bundles without identifiers are not taken
// for the same application.
std::optional<std::string> nonEmptyIdentifier(const std::string& path) {
    auto identifier = AppMigrationService::bundleInformation(path).string("CFBundleIdentifier");
    if (!identifier || identifier->empty()) return std::nullopt;
    return identifier;
}

// Digits and dots only (the version forms these decisions can compare).
bool isNumericVersion(const std::string& text) {
    // all_of is true for empty text, which is why compareKey rejects empty versions before asking
    // here.
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The comparison of one version key, or nothing when either side cannot be compared.
std::optional<int> compareKey(const plist::Value& source, const plist::Value& destination, const char* key) {
    auto s = source.string(key);
    auto d = destination.string(key);
    if (!s || !d || s->empty() || d->empty() || !isNumericVersion(*s) || !isNumericVersion(*d)) return std::nullopt;
    // Callers read only the sign: above zero means the source is newer.
    return natural_order::compare(*s, *d);
}

// True for a value that is no dictionary as well as for one without entries, which is what
// bundleInformation returns when it finds nothing.
bool isEmpty(const plist::Value& v) { return !v.dictionaryValue() || v.dictionaryValue()->empty(); }

}  // namespace

const char* AppMigrationService::ReplacementChoice::rawValue(VersionComparison comparison) {
    return kComparisonNames[static_cast<int>(comparison)];
}

std::optional<AppMigrationService::ReplacementChoice::VersionComparison>
AppMigrationService::ReplacementChoice::comparisonFromRawValue(const std::string& raw) {
    for (int i = 0; i < 4; ++i)
        if (raw == kComparisonNames[i]) return static_cast<VersionComparison>(i);
    return std::nullopt;
}

// Looks for Contents/Info.plist first and then for Info.plist at the top of the resolved bundle.
// An unresolved identity or two unreadable files give an empty dictionary, so callers must test
// for that.
plist::Value AppMigrationService::bundleInformation(const std::string& path) {
    auto result = AppIdentityResolver::resolve(path);
    if (auto* identity = std::get_if<ResolvedAppIdentity>(&result)) {
        if (auto info = dictionaryFile(identity->identityBundlePath + "/Contents/Info.plist")) return *info;
        if (auto info = dictionaryFile(identity->identityBundlePath + "/Info.plist")) return *info;
    }
    return plist::Value(plist::Dictionary{});
}

// The build version is consulted only when the short versions tie: 2.1 against 2.0 is newer
// whatever the builds, and 2.1 (40) against 2.1 (42) is older. A key that is missing or not
// numeric on either side ends in unrecognized, even after a tie on the first key.
AppMigrationService::ReplacementChoice::VersionComparison AppMigrationService::compareVersions(
    const plist::Value& source, const plist::Value& destination) {
    if (isEmpty(source) || isEmpty(destination)) return Comparison::unrecognized;
    for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion"}) {
        auto c = compareKey(source, destination, key);
        if (!c) return Comparison::unrecognized;
        if (*c > 0) return Comparison::newer;
        if (*c < 0) return Comparison::older;
    }
    return Comparison::same;
}

// For a folder both sides must list the same application names, and each pair must share an
// identifier. One extra application on either side, an empty list or a failed listing gives false.
// Versions play no part in this answer.
bool AppMigrationService::sameApplicationContainer(const std::string& first, const std::string& second, bool folder) {
    if (!folder) {
        auto a = nonEmptyIdentifier(first);
        return a && a == nonEmptyIdentifier(second);
    }
    auto names = [](const std::string& container) {
        return probe([&] { return applicationNames(container); },
                     logsCause("sameApplicationContainer: 无法列出容器内的应用", {{"path", container}}));
    };
    auto firstNames = names(first);
    auto secondNames = firstNames ? names(second) : std::nullopt;
    if (!firstNames || !secondNames || firstNames->empty() || *firstNames != *secondNames) return false;
    for (const auto& name : *firstNames) {
        auto a = nonEmptyIdentifier(first + "/" + name);
        auto b = nonEmptyIdentifier(second + "/" + name);
        if (!a || !b || *a != *b) return false;
    }
    return true;
}

// Nullopt means that no replacement can be offered, not that the destination is free. A failed
// lstat or an object that changed during the check throws instead.
std::optional<AppMigrationService::ReplacementChoice> AppMigrationService::replacementChoice(
    const AppItem& app, const std::string& destinationPath) const {
    const std::string source = replacementPath(app.path);
    const std::string destination = replacementPath(destinationPath);
    // Both parents were resolved above, so a move onto itself through a linked folder is
    // recognised here.
    if (source == destination) return std::nullopt;
    if (!AppTransferStore::exists(destination)) return std::nullopt;
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) throw lastPosixError(source);
    // lstat does not follow links, so a symbolic link in this place is no directory and ends the
    // offer.
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    if (::lstat(destination.c_str(), &st) != 0) throw lastPosixError(destination);
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    if (localPortalKind(destination)) return std::nullopt;
    // Captured before any version is read and compared again after the loop, so that the versions
    // in the choice belong to the objects whose identities it carries.
    const DataPathIdentity sourceIdentity = DataPathIdentity::capture(source);
    const DataPathIdentity destinationIdentity = DataPathIdentity::capture(destination);
    const bool folder = isFolderOperation(app);
    if (!sameApplicationContainer(source, destination, folder)) return std::nullopt;

    // The empty name stands for the application itself, so a single application is filed under ""
    // in applicationIdentifiers.
    std::vector<std::string> names = folder ? applicationNames(source) : std::vector<std::string>{""};
    ReplacementChoice choice;
    std::set<Comparison> comparisons;
    for (const auto& name : names) {
        const plist::Value a = bundleInformation(name.empty() ? source : source + "/" + name);
        const plist::Value b = bundleInformation(name.empty() ? destination : destination + "/" + name);
        auto ia = a.string("CFBundleIdentifier");
        auto ib = b.string("CFBundleIdentifier");
        // The identifiers are compared again on the very dictionaries whose versions are compared
        // next, since the earlier match came from separate reads.
        if (isEmpty(a) || !ia || ia->empty() || isEmpty(b) || !ib || *ia != *ib) return std::nullopt;
        choice.applicationIdentifiers[name] = *ia;
        comparisons.insert(compareVersions(a, b));
    }
    if (!sourceIdentity.matchesFilesystemObject(DataPathIdentity::capture(source)) ||
        !destinationIdentity.matchesFilesystemObject(DataPathIdentity::capture(destination)))
        throw AppTransferError("检查替换选项时应用对象已改变，请重新检查。", destination);
    // Ties say nothing about a folder as a whole, so they are dropped: {same, newer} gives newer,
    // {newer, older} gives unrecognized, and a set that held only same becomes empty and gives
    // same.
    comparisons.erase(Comparison::same);
    choice.versionComparison = comparisons.empty()      ? Comparison::same
                               : comparisons.size() == 1 ? *comparisons.begin()
                                                         : Comparison::unrecognized;
    choice.id = uuid_text::random();
    choice.sourcePath = source;
    choice.destinationPath = destination;
    choice.sourceIdentity = sourceIdentity;
    choice.destinationIdentity = destinationIdentity;
    return choice;
}

// The status picks the rule. Outside pendingMoveOut the occupant must be a portal, and its kind
// becomes the reason. In pendingMoveOut the occupant must carry the same identifier and a lower
// version. Nullopt means neither reason applies.
std::optional<std::string> AppMigrationService::externalTargetReplacementReason(const AppItem& app,
                                                                                const std::string& destinationPath) const {
    if (app.status != app_status::pendingMoveOut) {
        auto kind = localPortalKind(destinationPath);
        if (!kind) return std::nullopt;
        switch (*kind) {
        case LocalPortalKind::wholeAppSymlink: return "moorwick_whole_app_symlink";
        case LocalPortalKind::deepContentsWrapper: return "moorwick_legacy_portal";
        case LocalPortalKind::stubPortal: return "moorwick_stub_portal";
        case LocalPortalKind::folderMirror: return "moorwick_folder_mirror";
        case LocalPortalKind::transparentHybrid: return "moorwick_transparent_hybrid";
        }
        return std::nullopt;
    }
    const plist::Value a = bundleInformation(app.path);
    const plist::Value b = bundleInformation(destinationPath);
    if (isEmpty(a) || isEmpty(b)) return std::nullopt;
    auto ia = a.string("CFBundleIdentifier");
    auto ib = b.string("CFBundleIdentifier");
    if (!ia || ia->empty() || !ib || *ia != *ib) return std::nullopt;
    for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion"}) {
        auto c = compareKey(a, b, key);
        // The first key that differs decides: 3.2 (100) over 3.2 (98) gives pending_move_out. An
        // older or incomparable source stops at once, and a tie on both keys falls through to
        // nullopt.
        if (!c || *c < 0) return std::nullopt;
        if (*c > 0) return std::string("pending_move_out");
    }
    return std::nullopt;
}

void AppMigrationService::adoptLegacyLockOnReplacement(const std::string& source, const std::string& destination) const {
    NodeStatus status;
    // A destination that cannot be looked up, or that has no immutable flag, is left alone without
    // an error.
    if (NodeStatus::ofChild(AT_FDCWD, destination, status) != 0) return;
    if (!file_flags::isImmutable(status.flags)) return;
    AppUpdateProtectionStore protection(*transferStore_);
    const DataPathIdentity before = DataPathIdentity::capture(destination);
    AppUpdateProtectionAdoption evidence;
    evidence.sameApplicationSource = source;
    {
        AppTransferStore::Section section(*transferStore_);
        protection.adoptLegacyLock(destination, evidence);
    }
    // The adoption goes by path, so the object found there afterwards must still be the one
    // captured before it.
    if (!before.matchesFilesystemObject(DataPathIdentity::capture(destination)))
        throw AppTransferError("路径对应的对象或磁盘已改变，已保留内容。", destination);
}

}  // namespace moorwick
