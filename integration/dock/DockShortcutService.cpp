/*
 * Points Dock tiles at an application's new place after it has moved. Paths and file URLs are
 * first split into components; tiles below the source or destination are then matched, their
 * bundle identifiers checked, and URL, identifier and bookmark rewritten together. `readSnapshot`
 * validates the list, and the later steps rely on that when they dereference tile entries without
 * a test. A write happens only if a second read equals the first, and it is read back afterwards.
 * One lock serializes checks and redirects within a service object.
 */
#include "integration/dock/DockShortcutService.hpp"

#include "core/jobs/Probe.hpp"
#include "platform/portable/FolderNames.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/files/FileURLText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/portable/UnicodeText.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "platform/portable/TextAffixes.hpp"

#include <string_view>
#include <sys/stat.h>

namespace moorwick {

namespace {

// Cached dates that belong to the file a tile pointed at before. A redirect erases them and does
// not carry them over to the new target.
constexpr const char* dateCacheKeys[] = {"file-mod-date", "parent-mod-date", "file-mod-date-hi", "parent-mod-date-hi"};

// The switch has no default label, so a compiler can warn when a new error case lacks its message.
// The return after it serves only values outside the enumeration.
const char* messageFor(DockShortcutService::ShortcutError which) {
    using E = DockShortcutService::ShortcutError;
    switch (which) {
    case E::invalidLocalURL:
        return textKey("Dock 快捷方式需要使用本地绝对文件 URL。");
    case E::malformedPreferences:
        return textKey("Dock 应用列表格式不受支持或已损坏。");
    case E::managedPreferences:
        return textKey("Dock 应用列表受系统管理或已锁定。");
    case E::destinationUnavailable:
        return textKey("目标应用当前不可用。");
    case E::invalidBundleIdentifier:
        return textKey("目标应用缺少有效的原始包标识符。");
    case E::bookmarkMismatch:
        return textKey("新的 Dock 书签未能解析到目标应用。");
    case E::preferencesReadFailed:
        return textKey("无法读取 Dock 应用列表。");
    case E::preferencesWriteFailed:
        return textKey("无法保存 Dock 应用列表。");
    case E::concurrentModification:
        return textKey("Dock 应用列表持续变化，请稍后重试。");
    case E::verificationFailed:
        return textKey("无法校验已保存的 Dock 应用列表。");
    }
    return "";
}

[[noreturn]] void fail(DockShortcutService::ShortcutError which) { throw DockShortcutService::error(which); }

// Returns -1 for anything that is no hexadecimal digit, which the URL decoder uses as its test for
// a broken escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool endsWithApp(const std::string& name) {
    return name.size() >= 4 && ascii_case::lowercased(name.substr(name.size() - 4)) == ".app";
}

using text_affix::endsWith;

// Names compare as a file system that normalizes them would: canonically
// equivalent spellings are one name, letter case is not.
bool sameComponents(const std::vector<std::string>& a, const std::vector<std::string>& b, size_t count) {
    // Both lists must hold at least `count` components; callers compare sizes first. Byte equality
    // is tried first, so normalization runs only for names that differ.
    for (size_t i = 0; i < count; ++i)
        if (a[i] != b[i] && utf8_text::composed(a[i]) != utf8_text::composed(b[i])) return false;
    return true;
}

// The path of an absolute path text split into components; throws when
// a ".." or nothing at all is left.
DockShortcutService::LocalPath componentsOf(const std::string& path) {
    // An embedded zero byte is refused because the C calls that later receive the path would stop
    // reading there.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        fail(DockShortcutService::ShortcutError::invalidLocalURL);
    DockShortcutService::LocalPath local;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string piece = path.substr(start, end - start);
        start = end + 1;
        // Empty and "." pieces are dropped, so "/A//./B/" and "/A/B" give the same two components.
        // A ".." is refused and not resolved, since its meaning depends on symbolic links.
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") fail(DockShortcutService::ShortcutError::invalidLocalURL);
        local.components.push_back(std::move(piece));
    }
    if (local.components.empty()) fail(DockShortcutService::ShortcutError::invalidLocalURL);
    return local;
}

// The decoded path of a "file:" URL text, or nothing when the text is no
// local absolute file URL.
std::optional<std::string> pathOfFileURL(const std::string& url) {
    if (url.size() < 5 || ascii_case::lowercased(url.substr(0, 5)) != "file:") return std::nullopt;
    std::string rest = url.substr(5);
    if (rest.rfind("//", 0) == 0) {
        const size_t slash = rest.find('/', 2);
        const std::string authority = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        if (!authority.empty() && authority != "localhost") return std::nullopt;
        rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
    // Tested before decoding, so a literal "?" or "#" is refused as query or fragment, while "%3F"
    // and "%23" still reach the path as characters of a name.
    if (rest.find_first_of("?#") != std::string::npos) return std::nullopt;
    std::string decoded;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            decoded.push_back(rest[i]);
            continue;
        }
        // Both digits must be present: "%20" decodes to 2 * 16 + 0 = 32, a space, whereas a text
        // ending in "%2" is refused.
        if (i + 2 >= rest.size() || hexValue(rest[i + 1]) < 0 || hexValue(rest[i + 2]) < 0) return std::nullopt;
        decoded.push_back(static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2])));
        i += 2;
    }
    // Checked after decoding, because "%00" turns into a zero byte only there.
    if (decoded.empty() || decoded.front() != '/' || decoded.find('\0') != std::string::npos) return std::nullopt;
    return decoded;
}

// Null stands for a missing key as well as for a value of another type. The pointer leads into
// `d`, so it is valid only as long as `d` is alive and unchanged.
const plist::Dictionary* dictionaryAt(const plist::Dictionary& d, const char* key) {
    auto found = d.find(key);
    return found == d.end() ? nullptr : found->second.dictionaryValue();
}

const std::string* stringAt(const plist::Dictionary& d, const char* key) {
    auto found = d.find(key);
    return found == d.end() ? nullptr : found->second.stringValue();
}

// An unreadable file, a property list that does not parse and a missing key all give nothing,
// which lets the caller go on to its next candidate.
std::optional<std::string> bundleIdentifierIn(const std::string& plistPath) {
    auto bytes = small_file::read(plistPath);
    if (!bytes) return std::nullopt;
    return probeOr([&] { return plist::Value::parse(*bytes).string("CFBundleIdentifier"); }, std::optional<std::string>());
}

// Uses `stat`, so a symbolic link to a directory counts as one.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Error DockShortcutService::error(ShortcutError which) {
    return Error(errorDomain, static_cast<int>(which), messageFor(which));
}

// --- Local paths ---------------------------------------------------------------

DockShortcutService::LocalPath DockShortcutService::LocalPath::from(const std::string& urlOrPath) {
    // A leading slash marks a plain path, in which percent signs stay as they are. Only a "file:"
    // text is decoded.
    if (!urlOrPath.empty() && urlOrPath.front() == '/') return componentsOf(urlOrPath);
    auto path = pathOfFileURL(urlOrPath);
    if (!path) fail(ShortcutError::invalidLocalURL);
    return componentsOf(*path);
}

std::string DockShortcutService::LocalPath::path() const {
    std::string out;
    for (const auto& c : components) out += "/" + c;
    return out;
}

std::string DockShortcutService::LocalPath::fileURL() const {
    std::string url = file_url_text::fromPath(path());
    // A directory's URL ends in a slash, and that depends on what is on disk at the time of the
    // call. `isCurrent` compares the URL as text, so the same path gives different texts before
    // and after the application appears there.
    if (isDirectory(path()) && url.back() != '/') url.push_back('/');
    return url;
}

DockShortcutService::LocalPath DockShortcutService::LocalPath::appending(const std::vector<std::string>& more) const {
    LocalPath out = *this;
    out.components.insert(out.components.end(), more.begin(), more.end());
    return out;
}

// Gives what follows this path in the tile's path, or nothing if the tile does not lie below it.
// For the base /Volumes/SSD/Apps, the tile /Volumes/SSD/Apps/Foo.app yields {"Foo.app"}. An equal
// path yields an empty list, which is a match and must not be confused with no match.
std::optional<std::vector<std::string>> DockShortcutService::LocalPath::applicationSuffix(const LocalPath& tile) const {
    const auto& p = tile.components;
    const auto& b = components;
    if (p.empty() || !endsWithApp(p.back()) || p.size() < b.size() || !sameComponents(p, b, b.size()))
        return std::nullopt;
    if (p.size() == b.size()) return std::vector<std::string>{};
    // Applications nested inside an application are not followed: a tile for /A/Foo.app/Helper.app
    // does not match the base /A/Foo.app.
    if (endsWithApp(b.back())) return std::nullopt;
    return std::vector<std::string>(p.begin() + static_cast<ptrdiff_t>(b.size()), p.end());
}

// --- Service -------------------------------------------------------------------

DockShortcutService::DockShortcutService(Store store, Bookmarks bookmarks, IdentifierReader applicationIdentifier,
                                         std::function<void()> reload, TauriPortalIdentifier tauriIdentifier)
    : store_(std::move(store)),
      bookmarks_(std::move(bookmarks)),
      applicationIdentifier_(applicationIdentifier ? std::move(applicationIdentifier)
                                                   : IdentifierReader(&DockShortcutService::readApplicationIdentifier)),
      reload_(std::move(reload)),
      tauriIdentifier_(std::move(tauriIdentifier)) {}

// Two stored forms are understood: type 15 holds a percent-encoded file URL and type 0 a plain
// absolute path. Any other type is malformed.
DockShortcutService::LocalPath DockShortcutService::path(const plist::Dictionary& fileData) {
    const std::string* location = stringAt(fileData, "_CFURLString");
    auto typeEntry = fileData.find("_CFURLStringType");
    if (!location || typeEntry == fileData.end() || !typeEntry->second.isInteger()) fail(ShortcutError::malformedPreferences);
    const int64_t type = *typeEntry->second.integerValue();
    if (type == 15) {
        // A text that is no URL at all is malformed; a URL that is not a
        // local absolute file URL keeps the invalid-URL case.
        for (unsigned char c : *location)
            if (c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos)
                fail(ShortcutError::malformedPreferences);
        auto decoded = pathOfFileURL(*location);
        if (!decoded) fail(ShortcutError::invalidLocalURL);
        return componentsOf(*decoded);
    }
    if (type == 0) {
        if (location->empty() || location->front() != '/' || location->find('\0') != std::string::npos)
            fail(ShortcutError::malformedPreferences);
        // A ".." in the stored path is reported here as malformed preferences; left to
        // `componentsOf`, it would come out as an invalid URL.
        for (size_t start = 0; start <= location->size();) {
            size_t end = location->find('/', start);
            if (end == std::string::npos) end = location->size();
            if (location->compare(start, end - start, "..") == 0 && end - start == 2) fail(ShortcutError::malformedPreferences);
            start = end + 1;
        }
        return componentsOf(*location);
    }
    fail(ShortcutError::malformedPreferences);
}

// Chooses the tiles to work on and, for each, where it has to point. Works only on a list accepted
// by `readSnapshot`, which guarantees "tile-data" and "file-data" for a "file-tile". The stored
// index refers to that same list.
std::vector<DockShortcutService::Candidate> DockShortcutService::matchingTiles(const plist::Array& tiles,
                                                                               const LocalPath& source,
                                                                               const LocalPath& destination) const {
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < tiles.size(); ++i) {
        const plist::Dictionary* tile = tiles[i].dictionaryValue();
        if (!tile || tile->empty()) continue;
        const std::string* type = stringAt(*tile, "tile-type");
        if (!type || *type != "file-tile") continue;
        const plist::Dictionary& tileData = *dictionaryAt(*tile, "tile-data");
        const LocalPath p = path(*dictionaryAt(tileData, "file-data"));
        const auto s = source.applicationSuffix(p);
        const auto d = destination.applicationSuffix(p);
        // With equal paths there is nowhere to move to. Each matching tile still becomes a
        // candidate, so that an outdated URL, identifier or bookmark is renewed in place.
        if (source == destination) {
            if (s) {
                candidates.push_back({i, destination.appending(*s), std::nullopt});
                continue;
            }
        } else if (const auto& suffix = s ? s : d) {
            // A Tauri application keeps its tile on the local path, whichever side the tile is on
            // now. With source /Applications and destination /Volumes/SSD/Apps, a tile for
            // /Volumes/SSD/Apps/Foo.app is led back to /Applications/Foo.app. This has to come
            // before the ordinary case, which would send the tile to the destination.
            if (tauriIdentifier_) {
                const LocalPath local = source.appending(*suffix);
                if (auto tauri = tauriIdentifier_(local.path(), destination.appending(*suffix).path())) {
                    candidates.push_back({i, local, *tauri});
                    continue;
                }
            }
            if (s) {
                candidates.push_back({i, destination.appending(*s), std::nullopt});
                continue;
            }
        }
        // A tile already at the destination that still names a stub is repaired.
        const std::string* identifier = stringAt(tileData, "bundle-identifier");
        if (identifier && endsWith(*identifier, stubSuffix) && d) candidates.push_back({i, p, std::nullopt});
    }
    return candidates;
}

bool DockShortcutService::isOriginalIdentifier(const std::string& identifier) {
    return !identifier.empty() && unicode_text::trimmedWhitespace(identifier) == identifier &&
           !endsWith(identifier, stubSuffix);
}

// Searches from the ordinary bundle layout to the wrapped ones and ends with the store metadata.
// It throws if the path is no existing ".app" directory or no usable identifier turns up.
std::string DockShortcutService::readApplicationIdentifier(const std::string& application) {
    if (ascii_case::lowercased(path_components::pathExtension(application)) != "app" || !isDirectory(application))
        fail(ShortcutError::destinationUnavailable);
    for (const char* relative :
         {"Contents/Info.plist", "Info.plist", "WrappedBundle/Info.plist", "WrappedBundle/Contents/Info.plist"}) {
        // The first property list that holds an identifier decides. If that one is not original,
        // the search stops with an error instead of taking another from a deeper layout.
        if (auto identifier = bundleIdentifierIn(application + "/" + relative)) {
            if (isOriginalIdentifier(*identifier)) return *identifier;
            fail(ShortcutError::invalidBundleIdentifier);
        }
    }
    if (auto names = folder_names::list(application + "/Wrapper")) {
        std::vector<std::string> identifiers;
        for (const auto& name : *names) {
            if (ascii_case::lowercased(path_components::pathExtension(name)) != "app") continue;
            const std::string inner = application + "/Wrapper/" + name;
            auto identifier = bundleIdentifierIn(inner + "/Info.plist");
            if (!identifier) identifier = bundleIdentifierIn(inner + "/Contents/Info.plist");
            if (identifier) identifiers.push_back(*identifier);
        }
        // The identifier counts only if exactly one wrapped application supplies one. With two,
        // the choice would depend on the order of the folder, so the metadata files are asked
        // instead.
        if (identifiers.size() == 1 && isOriginalIdentifier(identifiers.front())) return identifiers.front();
    }
    for (const char* relative :
         {"iTunesMetadata.plist", "Wrapper/iTunesMetadata.plist", "WrappedBundle/iTunesMetadata.plist"}) {
        auto bytes = small_file::read(application + "/" + relative);
        if (!bytes) continue;
        auto metadata = plist::Value::tryParse(*bytes);
        auto identifier = metadata ? metadata->string("softwareVersionBundleId") : std::nullopt;
        // Unlike the property lists above, metadata with an unusable identifier is passed over and
        // the next file is tried.
        if (identifier && isOriginalIdentifier(*identifier)) return *identifier;
    }
    fail(ShortcutError::invalidBundleIdentifier);
}

// Returns the identifier the tile should carry. When identity is required, the tile must already
// name this application, with or without the stub suffix, so a tile for another program at the
// same path is not taken over.
std::string DockShortcutService::validatedIdentifier(const plist::Dictionary& tileData, const Candidate& candidate,
                                                     bool requiringBundleIdentity) const {
    const std::string* existing = stringAt(tileData, "bundle-identifier");
    if (candidate.tauriOriginalIdentifier) {
        const std::string& t = *candidate.tauriOriginalIdentifier;
        if (!isOriginalIdentifier(t)) fail(ShortcutError::invalidBundleIdentifier);
        // A tile that names some other application is refused here even if identity is not
        // required; only a missing identifier depends on that flag.
        if (existing && *existing != t && *existing != t + stubSuffix) fail(ShortcutError::invalidBundleIdentifier);
        if (!existing && requiringBundleIdentity) fail(ShortcutError::invalidBundleIdentifier);
        return t + stubSuffix;
    }
    // Read from the application at its new place, so the destination has to be reachable at this
    // point.
    const std::string identifier = applicationIdentifier_(candidate.destination.path());
    if (!isOriginalIdentifier(identifier)) fail(ShortcutError::invalidBundleIdentifier);
    if (requiringBundleIdentity && (!existing || (*existing != identifier && *existing != identifier + stubSuffix)))
        fail(ShortcutError::invalidBundleIdentifier);
    return identifier;
}

// Existing symbolic links are resolved on both sides, so a link and its target count as the same
// place. Accepts paths and file URLs alike; a text that cannot be parsed gives false and does not
// throw.
bool DockShortcutService::sameDestination(const std::string& a, const std::string& b) {
    return probeOr(
        [&] {
            const std::string first = LocalPath::from(a).path();
            const std::string second = LocalPath::from(b).path();
            return LocalPath::from(path_components::resolvingExistingSymlinks(first)) ==
                   LocalPath::from(path_components::resolvingExistingSymlinks(second));
        },
        false);
}

// True only if URL text, URL type, identifier and bookmark all agree with the target. A missing
// bookmark, or one that cannot be resolved, makes the tile outdated, so it is rewritten and not
// reported as an error.
bool DockShortcutService::isCurrent(const plist::Dictionary& tileData, const std::string& destinationURL,
                                    const std::string& identifier) const {
    const plist::Dictionary* fileData = dictionaryAt(tileData, "file-data");
    if (!fileData) return false;
    const std::string* location = stringAt(*fileData, "_CFURLString");
    auto type = fileData->find("_CFURLStringType");
    const std::string* existing = stringAt(tileData, "bundle-identifier");
    auto book = tileData.find("book");
    if (!location || *location != destinationURL || type == fileData->end() || !type->second.isInteger() ||
        type->second.integerValue() != 15 || !existing || *existing != identifier || book == tileData.end() ||
        !book->second.isData())
        return false;
    return probeOr([&] { return sameDestination(bookmarks_.resolve(*book->second.dataValue()), destinationURL); }, false);
}

// Reads the list and checks its shape before anything works on it. No stored value is an empty
// list, while one malformed tile fails the whole read, so a list that is only partly understood is
// not written back.
plist::Array DockShortcutService::readSnapshot() const {
    std::optional<plist::Value> value = store_.read();
    if (!value) return {};
    const plist::Array* tiles = value->arrayValue();
    if (!tiles) fail(ShortcutError::malformedPreferences);
    for (const auto& entry : *tiles) {
        const plist::Dictionary* tile = entry.dictionaryValue();
        if (!tile) fail(ShortcutError::malformedPreferences);
        const std::string* type = stringAt(*tile, "tile-type");
        if (!type) fail(ShortcutError::malformedPreferences);
        // Tiles of other types need only their "tile-type"; the rest of their content is carried
        // along unread.
        if (*type != "file-tile") continue;
        const plist::Dictionary* tileData = dictionaryAt(*tile, "tile-data");
        const plist::Dictionary* fileData = tileData ? dictionaryAt(*tileData, "file-data") : nullptr;
        if (!fileData) fail(ShortcutError::malformedPreferences);
        // Parsed only to find out whether it can be. Any failure, also that of a URL which is not
        // local, becomes the malformed case, so `matchingTiles` can parse the location again
        // without expecting an error.
        try {
            (void)path(*fileData);
        } catch (const std::exception&) {
            fail(ShortcutError::malformedPreferences);
        }
        auto book = tileData->find("book");
        if (book != tileData->end() && !book->second.isData()) fail(ShortcutError::malformedPreferences);
        auto identifier = tileData->find("bundle-identifier");
        if (identifier != tileData->end() && !identifier->second.isString()) fail(ShortcutError::malformedPreferences);
    }
    return *tiles;
}

// Runs the same matching and validation as a redirect but writes nothing. It throws where a tile's
// identity cannot be confirmed.
bool DockShortcutService::needsRedirect(const std::string& from, const std::string& to, bool requiringBundleIdentity) {
    std::lock_guard guard(lock_);
    const LocalPath source = LocalPath::from(from);
    const LocalPath destination = LocalPath::from(to);
    const plist::Array snapshot = readSnapshot();
    bool needed = false;
    // Goes on after the first outdated tile, so that each candidate is still validated and an
    // error in a later one is not hidden behind an early true.
    for (const auto& candidate : matchingTiles(snapshot, source, destination)) {
        const plist::Dictionary& tileData = *dictionaryAt(*snapshot[candidate.index].dictionaryValue(), "tile-data");
        const std::string identifier = validatedIdentifier(tileData, candidate, requiringBundleIdentity);
        if (!isCurrent(tileData, candidate.destination.fileURL(), identifier)) needed = true;
    }
    return needed;
}

// Builds the changed list beside the snapshot and writes it in one piece. An exception from any
// candidate leaves before the write, so tiles are not saved half done. Returns the number of tiles
// changed, and 0 if nothing matches or all matches are current.
int64_t DockShortcutService::redirectWhileLocked(const std::string& from, const std::string& to,
                                                 bool requiringBundleIdentity) {
    std::lock_guard guard(lock_);
    const LocalPath source = LocalPath::from(from);
    const LocalPath destination = LocalPath::from(to);
    plist::Array snapshot = readSnapshot();
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        const auto candidates = matchingTiles(snapshot, source, destination);
        if (candidates.empty()) return 0;
        // Asked only once there are candidates, so a managed list without a matching tile gives 0
        // and no error.
        if (store_.isManaged()) fail(ShortcutError::managedPreferences);
        plist::Array working = snapshot;
        int64_t count = 0;
        for (const auto& candidate : candidates) {
            plist::Dictionary tileData = *dictionaryAt(*snapshot[candidate.index].dictionaryValue(), "tile-data");
            const std::string url = candidate.destination.fileURL();
            const std::string identifier = validatedIdentifier(tileData, candidate, requiringBundleIdentity);
            if (isCurrent(tileData, url, identifier)) continue;
            plist::Data book = bookmarks_.create(candidate.destination.path());
            // The new bookmark is resolved again before it is stored, to make sure that it leads
            // to the same place as the URL written beside it.
            if (!sameDestination(bookmarks_.resolve(book), url)) fail(ShortcutError::bookmarkMismatch);
            // Starts from a copy of the old entry, so keys not replaced here stay in the tile. The
            // same holds for `tileData`.
            plist::Dictionary fileData = *dictionaryAt(tileData, "file-data");
            fileData["_CFURLString"] = url;
            fileData["_CFURLStringType"] = plist::Value(int64_t{15});
            tileData["file-data"] = plist::Value(std::move(fileData));
            tileData["bundle-identifier"] = identifier;
            tileData["book"] = plist::Value(std::move(book));
            for (const char* key : dateCacheKeys) tileData.erase(key);
            working[candidate.index].mutableDictionary()->operator[]("tile-data") = plist::Value(std::move(tileData));
            ++count;
        }
        if (count == 0) return 0;
        // Reads again just before writing, because bookmarks and identifiers take time in which
        // the list may change. Writing over a changed list would undo what the other process did.
        plist::Array current = readSnapshot();
        if (current == snapshot) {
            if (store_.isManaged()) fail(ShortcutError::managedPreferences);
            store_.write(working);
            // The entire list has to come back equal, not just the tiles changed here.
            if (readSnapshot() != working) fail(ShortcutError::verificationFailed);
            return count;
        }
        // Someone else (the Dock itself) changed the list: start over from theirs.
        if (attempt == attempts) fail(ShortcutError::concurrentModification);
        // The newer list replaces the snapshot, and matching starts again, since indices into the
        // old list may no longer fit. Changes found in attempts 1 and 2 lead to another round; one
        // found in attempt 3 throws.
        snapshot = std::move(current);
    }
}

int64_t DockShortcutService::redirectShortcuts(const std::string& from, const std::string& to,
                                               bool requiringBundleIdentity) {
    // Normalized for the log only. A text that cannot be parsed is logged as given, and the
    // redirect below then reports the actual error.
    const std::string sourcePath = probeOr([&] { return LocalPath::from(from).path(); }, from);
    const std::string destinationPath = probeOr([&] { return LocalPath::from(to).path(); }, to);
    int64_t count = 0;
    try {
        count = redirectWhileLocked(from, to, requiringBundleIdentity);
    } catch (const Error& e) {
        LogDetails details{{"source", sourcePath}, {"destination", destinationPath}};
        for (auto& detail : AppLogger::errorDetails(e, "error")) details.push_back(detail);
        AppLogger::shared().logContext("更新 Dock 固定项失败", details, LogLevel::error);
        throw;
    }
    if (count > 0) {
        AppLogger::shared().logContext(
            "已更新 Dock 固定项",
            {{"source", sourcePath}, {"destination", destinationPath}, {"updated_count", std::to_string(count)}}, LogLevel::info);
        // Asked for only after tiles were saved, since a restart for an unchanged list would gain
        // nothing. `redirectWhileLocked` has released the lock by then, so the callback may use
        // this service again.
        if (reload_) reload_();
    }
    return count;
}

}  // namespace moorwick
