#include "apps/scanner/AppScanner.hpp"

#include "apps/model/AppStatus.hpp"
#include "apps/scanner/FolderListing.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/portable/Whitespace.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace moorwick {
namespace {

constexpr double publishInterval = 0.15;
constexpr int maximumInfoPlistDepth = 9;

std::string realPathOrResolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer)) return volume_facts::standardizedPath(buffer);
    return volume_facts::standardizedPath(path_components::resolvingExistingSymlinks(path));
}

using path_target::exists;

bool existsOrIsLink(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

InfoPlistFacts factsOf(const plist::Value& info) {
    InfoPlistFacts facts;
    facts.identifier = info.string("CFBundleIdentifier");
    facts.shortVersion = info.string("CFBundleShortVersionString");
    bool deviceFamily = false;
    if (const auto* family = info.find("UIDeviceFamily"); family && family->isArray()) {
        const auto& values = *family->arrayValue();
        deviceFamily = !values.empty() &&
                       std::all_of(values.begin(), values.end(), [](const plist::Value& v) { return v.isInteger(); });
    }
    auto compiler = info.string("DTCompiler");
    const bool iphoneos = compiler && compiler->find("com.apple.compilers") != std::string::npos &&
                          info.string("DTPlatformName") == "iphoneos";
    facts.iOSKeys = deviceFamily || iphoneos;
    facts.electronKeys = info.find("ElectronDefaultApp") || info.find("electron");
    for (const char* key : {"SUFeedURL", "SUPublicDSAKeyFile", "SUPublicEDKey", "SUScheduledCheckInterval",
                            "SUAllowsAutomaticUpdates"})
        if (info.find(key)) facts.sparkleKeys = true;
    facts.keystoneKey = info.find("KSProductID") != nullptr;
    return facts;
}

bool isPlainFolder(const std::optional<BundleFileStamp>& stamp) { return stamp && S_ISDIR(stamp->mode); }
bool isPlainFile(const std::optional<BundleFileStamp>& stamp) { return stamp && S_ISREG(stamp->mode); }

int statusRank(const std::string& status) {
    if (status == app_status::linked) return 3;
    if (status == app_status::partiallyLinked || status == app_status::pendingMoveOut) return 2;
    return 1;
}

}  // namespace

AppScanner::AppScanner(std::optional<std::string> backupDirectoryPath, std::optional<UpdateInspections> cachedUpdates,
                       AdHocProbe adHocProbe)
    : backupDirectoryPath_(backupDirectoryPath ? *backupDirectoryPath : defaultBackupDirectoryPath()),
      adHocProbe_(adHocProbe ? std::move(adHocProbe)
                             : AdHocProbe([](const std::string& bundle) { return probeAdHocSignature(bundle); })),
      cachedUpdates_(std::move(cachedUpdates)) {
    if (cachedUpdates_)
        for (const auto& [row, inspection] : *cachedUpdates_)
            if (inspection.infoPlist)
                knownInfoPlists_[inspection.infoPlist->bundlePath] = {*inspection.infoPlist, inspection.key};
}

std::string AppScanner::defaultBackupDirectoryPath() { return CodeSigningQueries::defaultBackupDirectoryPath(); }

std::optional<AppScanner::UpdateInspections> AppScanner::cachedUpdates() const {
    std::lock_guard lock(mutex_);
    return cachedUpdates_;
}

void AppScanner::clearInfoPlistCache() {
    std::lock_guard lock(mutex_);
    infoPlistCache_.clear();
    infoPlistEntries_.clear();
}

std::optional<InfoPlistFacts> AppScanner::infoPlistFacts(const std::string& bundle) {
    return infoPlistEntry(bundle).facts;
}

AppScanner::InfoPlistEntry AppScanner::infoPlistEntry(const std::string& bundle) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = infoPlistEntries_.find(bundle); it != infoPlistEntries_.end()) return it->second;
    }
    const std::string standard = volume_facts::standardizedPath(bundle);
    // Both stamps are taken before the file is read: a change while it is
    // read leaves the next scan a stamp that no longer matches.
    const auto folder = BundleFileStamp::read(bundle, false);
    const auto file = BundleFileStamp::read(bundle + "/Contents/Info.plist", true);
    const bool stampable = isPlainFolder(folder) && isPlainFile(file);
    std::optional<InfoPlistRecord> known;
    if (stampable) {
        std::lock_guard lock(mutex_);
        if (auto it = knownInfoPlists_.find(standard); it != knownInfoPlists_.end()) known = it->second.record;
    }
    InfoPlistEntry entry;
    if (known && known->bundle == *folder && known->infoPlist == *file) {
        entry = {known->facts, std::move(known), true};
    } else {
        if (auto info = readInfoPlist(bundle)) entry.facts = factsOf(*info);
        // A regular "Contents/Info.plist" is the one readInfoPlist reads.
        if (entry.facts && stampable) entry.record = InfoPlistRecord{standard, *folder, *file, *entry.facts};
    }
    std::lock_guard lock(mutex_);
    if (entry.record && !entry.reused) knownInfoPlists_[standard] = {*entry.record, std::nullopt};
    infoPlistEntries_[bundle] = entry;
    return entry;
}

std::optional<ResolvedAppIdentity> AppScanner::unchangedIdentity(const std::string& bundle) {
    const InfoPlistEntry entry = infoPlistEntry(bundle);
    if (!entry.reused) return std::nullopt;
    const std::string standard = volume_facts::standardizedPath(bundle);
    std::optional<AppUpdateInspection::Key> key;
    {
        std::lock_guard lock(mutex_);
        if (auto it = knownInfoPlists_.find(standard); it != knownInfoPlists_.end()) key = it->second.key;
    }
    if (!key || key->realPath != standard) return std::nullopt;
    // The checks of CodeSigningQueries::resolveAppURL that read no Info.plist: no
    // link on the way, no portal target file, launcher or linked contents.
    char buffer[PATH_MAX];
    if (!::realpath(bundle.c_str(), buffer) || volume_facts::standardizedPath(buffer) != standard) return std::nullopt;
    struct stat st{};
    if (::lstat((bundle + "/Contents").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (existsOrIsLink(bundle + "/Contents/Resources/real_app_path.txt") ||
        existsOrIsLink(bundle + "/Contents/MacOS/launcher"))
        return std::nullopt;
    return ResolvedAppIdentity{standard,     standard,   key->bundleIdentifier,
                               key->version, key->build, AppIdentitySource::macOSBundle};
}

std::optional<plist::Value> AppScanner::readInfoPlist(const std::string& bundle) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = infoPlistCache_.find(bundle); it != infoPlistCache_.end()) return it->second;
    }
    std::optional<plist::Value> info;
    if (auto url = infoPlistPath(bundle))
        if (auto bytes = small_file::read(*url)) {
            if (auto parsed = plist::Value::tryParse(*bytes); parsed && parsed->isDictionary()) info = std::move(parsed);
        }
    std::lock_guard lock(mutex_);
    // A file that parses to an empty dictionary is returned once and counts
    // as missing afterwards, as the cache keeps "nothing readable" that way.
    infoPlistCache_[bundle] = info && !info->dictionaryValue()->empty() ? info : std::nullopt;
    return info;
}

std::optional<std::string> AppScanner::infoPlistPath(const std::string& bundle) const {
    const std::string contentsPlist = bundle + "/Contents/Info.plist";
    if (exists(contentsPlist)) return contentsPlist;
    const std::string root = realPathOrResolved(bundle);
    std::set<std::string> visited;
    return findBundleInfoPlist(root, root, 0, visited);
}

std::optional<std::string> AppScanner::findBundleInfoPlist(const std::string& at, const std::string& root, int depth,
                                                           std::set<std::string>& visited) {
    const std::string current = realPathOrResolved(at);
    const std::string standardRoot = volume_facts::standardizedPath(root);
    if (!path_components::isInside(current, standardRoot)) return std::nullopt;
    if (!visited.insert(current).second || depth >= maximumInfoPlistDepth) return std::nullopt;
    for (const char* relative : {"/Contents/Info.plist", "/Info.plist"}) {
        const std::string candidate = current + relative;
        if (!exists(candidate)) continue;
        if (path_components::isInside(realPathOrResolved(candidate), standardRoot)) return candidate;
        return std::nullopt;
    }
    const std::string wrapped = current + "/WrappedBundle";
    if (existsOrIsLink(wrapped)) {
        char buffer[PATH_MAX];
        if (!::realpath(wrapped.c_str(), buffer)) return std::nullopt;
        const std::string target = volume_facts::standardizedPath(buffer);
        if (!path_components::isInside(target, standardRoot) || !isDirectory(target)) return std::nullopt;
        return findBundleInfoPlist(target, root, depth + 1, visited);
    }
    const std::string wrapper = current + "/Wrapper";
    if (!exists(wrapper)) return std::nullopt;
    if (!path_components::isInside(realPathOrResolved(wrapper), standardRoot)) return std::nullopt;
    auto listing = folder_listing::children(wrapper);
    if (!listing) return std::nullopt;
    std::vector<std::string> apps;
    for (const auto& entry : *listing)
        if (entry.flagsKnown && ascii_case::lowercased(path_components::pathExtension(entry.name)) == "app" &&
            (entry.isSymbolicLink || entry.isDirectory))
            apps.push_back(entry.path);
    if (apps.size() != 1) return std::nullopt;
    char buffer[PATH_MAX];
    if (!::realpath(apps.front().c_str(), buffer)) return std::nullopt;
    return findBundleInfoPlist(buffer, root, depth + 1, visited);
}

std::optional<std::string> AppScanner::readBundleIdentifier(const std::string& bundle) {
    auto facts = infoPlistFacts(bundle);
    return facts ? facts->identifier : std::nullopt;
}

std::optional<std::string> AppScanner::readBundleVersion(const std::string& bundle) {
    auto facts = infoPlistFacts(bundle);
    return facts ? facts->shortVersion : std::nullopt;
}

std::string AppScanner::normalizedName(const std::string& name) {
    // Every ".app", in any letter case, goes first.
    std::string withoutExtension;
    for (size_t i = 0; i < name.size();) {
        if (i + 4 <= name.size() && ascii_case::lowercased(name.substr(i, 4)) == ".app") {
            i += 4;
            continue;
        }
        withoutExtension.push_back(name[i++]);
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(withoutExtension);
    if (U_SUCCESS(status)) text = nfd->normalize(text, status);
    icu::UnicodeString folded;
    for (int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) folded.append(c);
        i += U16_LENGTH(c);
    }
    folded.foldCase();
    folded.toLower();
    std::string out;
    folded.toUTF8String(out);
    return out;
}

std::optional<std::vector<int64_t>> AppScanner::parseBundleVersion(const std::string& version) {
    const std::string trimmed = whitespace::trimmed(version);
    if (trimmed.empty()) return std::nullopt;
    std::vector<int64_t> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = trimmed.find('.', start);
        std::string piece = trimmed.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (piece.empty() || piece.size() > 18) return std::nullopt;
        for (char c : piece)
            if (c < '0' || c > '9') return std::nullopt;
        parts.push_back(std::stoll(piece));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

std::optional<int> AppScanner::compareBundleVersions(const std::string& a, const std::string& b) {
    auto left = parseBundleVersion(a);
    auto right = parseBundleVersion(b);
    if (!left || !right) return std::nullopt;
    for (size_t i = 0; i < std::max(left->size(), right->size()); ++i) {
        int64_t x = i < left->size() ? (*left)[i] : 0;
        int64_t y = i < right->size() ? (*right)[i] : 0;
        if (x < y) return -1;
        if (x > y) return 1;
    }
    return 0;
}

bool AppScanner::shouldReplace(const ScanCandidate& existing, const ScanCandidate& candidate) {
    int oldRank = statusRank(existing.app.status);
    int newRank = statusRank(candidate.app.status);
    if (newRank != oldRank) return newRank > oldRank;
    return existing.priority < candidate.priority;
}

std::string AppScanner::dedupeKey(const std::string& url, const std::string& fallbackName) {
    auto identifier = readBundleIdentifier(url);
    if (identifier && !identifier->empty()) return "bundle:" + ascii_case::lowercased(*identifier);
    return "name:" + normalizedName(fallbackName);
}

void AppScanner::ScanCandidates::append(ScanCandidate candidate) {
    const std::string key = keysByPath ? volume_facts::standardizedPath(candidate.app.path) : candidate.dedupeKey;
    if (auto it = candidates.find(key); it != candidates.end()) {
        if (!shouldReplace(it->second, candidate)) return;
    } else {
        order.push_back(key);
    }
    AppItem row = candidate.app;
    candidates[key] = std::move(candidate);
    if (!onProgress) return;
    pending[key] = std::move(row);
    const double now = systemUptime();
    if (now >= nextPublishUptime) {
        publish();
        nextPublishUptime = now + publishInterval;
    }
}

void AppScanner::ScanCandidates::publish() {
    if (!onProgress || pending.empty()) return;
    onProgress(pending);
    pending.clear();
}

std::vector<AppItem> AppScanner::ScanCandidates::rows() const {
    std::vector<AppItem> out;
    out.reserve(order.size());
    for (const auto& key : order) out.push_back(candidates.at(key).app);
    return out;
}

void AppScanner::readBundleFlags(AppItem& row, const std::string& bundle) {
    auto store = detectAppStoreAndIOSApp(bundle);
    row.isAppStoreApp = store.isAppStore;
    row.isIOSApp = store.isIOS;
    auto signing = checkSigningStatus(bundle);
    row.isResigned = signing.isResigned;
    row.signatureReplaced = signing.signatureReplaced;
    row.signatureCheckUnavailable = signing.signatureCheckUnavailable;
}

AppRunningState::Snapshot AppScanner::runningSnapshot(
    const std::vector<std::string>& runningAppPaths,
    const std::vector<AppRunningState::RunningApplication>& runningApplications) {
    std::vector<AppRunningState::RunningApplication> running;
    for (const auto& url : runningAppPaths) running.push_back({url, std::nullopt});
    running.insert(running.end(), runningApplications.begin(), runningApplications.end());
    return AppRunningState::Snapshot(running);
}

void AppScanner::sortInListOrder(std::vector<AppItem>& rows) {
    struct Keyed {
        bool linked;
        std::string name;
        AppItem row;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(rows.size());
    for (auto& row : rows) keyed.push_back({row.status == app_status::linked, row.displayName(), std::move(row)});
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.linked != b.linked) return a.linked;
        return a.name < b.name;
    });
    rows.clear();
    for (auto& k : keyed) rows.push_back(std::move(k.row));
}

}  // namespace moorwick
