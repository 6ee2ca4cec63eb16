/*
 * Answers "what is this key's text in that language" from .lproj folders on disk. A lookup either
 * names one folder exactly, or first lets preferredLocalizations match the wanted languages
 * against the folders present and then reads the chosen one. Two process-wide caches, one of
 * parsed tables and one of folder listings, sit behind a single mutex and are shared by every
 * bundle, keyed by path. An entry is used only after a fresh stat agrees with the one stored
 * beside it. What cannot be found ends as nullopt, an empty list or, in standardLookup, the key
 * itself.
 */
#include "core/l10n/LocalizationBundle.hpp"

#include "platform/portable/FolderNames.hpp"
#include "core/l10n/StringsTable.hpp"
#include "core/l10n/SystemLanguages.hpp"
#include "platform/metadata/Timestamps.hpp"
#include "platform/processes/ExecutablePath.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace moorwick {
namespace {

// Borrowed, not owned: the bundle set here must outlive every use of main(). Null brings the
// program's own bundle back.
std::atomic<const LocalizationBundle*> mainOverride{nullptr};

// Parsed tables, reused while the file is unchanged. Each lookup still stats
// the file, so a table replaced on disk is read again at once.
struct CachedTable {
    ino_t inode = 0;
    off_t size = -1;
    int64_t mtimeNs = -1;
    // Shared, so a thread still searching a table keeps it alive while another thread replaces the
    // cache entry.
    std::shared_ptr<const StringsTable::Entries> entries;
};
// Guards tableCache and languageFolderCache alike. It is held only around map access, not while a
// file is parsed or a folder listed, so slow disk work does not block other lookups.
std::mutex cacheMutex;
std::map<std::string, CachedTable> tableCache;

std::shared_ptr<const StringsTable::Entries> loadTable(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    int64_t mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    {
        std::lock_guard lock(cacheMutex);
        auto it = tableCache.find(path);
        if (it != tableCache.end() && it->second.inode == st.st_ino && it->second.size == st.st_size &&
            it->second.mtimeNs == mtimeNs)
            return it->second.entries;
    }
    // Two threads may parse the same file at once; the later store simply replaces the earlier.
    // The entry is stored with the status taken before reading, so a file replaced in between
    // fails the next comparison and is read again.
    auto parsed = StringsTable::readFile(path);
    // A failed read is not cached, so the next lookup tries the file again.
    if (!parsed) return nullptr;
    auto entries = std::make_shared<const StringsTable::Entries>(std::move(*parsed));
    std::lock_guard lock(cacheMutex);
    tableCache[path] = CachedTable{st.st_ino, st.st_size, mtimeNs, entries};
    return entries;
}

// The language folders of a resources folder, listed again only when the
// folder changed: a text looked up while a row is drawn costs a status call,
// not a listing (adding or removing a folder inside moves the folder's link
// count and its times).
struct CachedLanguageFolders {
    struct stat folder {};  // the folder's status when it was listed
    std::vector<std::string> codes;

    bool describes(const struct stat& st) const {
        return folder.st_dev == st.st_dev && folder.st_ino == st.st_ino && folder.st_nlink == st.st_nlink &&
               folder.st_size == st.st_size && timestamps::sameTime(folder.st_mtim, st.st_mtim) &&
               timestamps::sameTime(folder.st_ctim, st.st_ctim);
    }
};
std::map<std::string, CachedLanguageFolders> languageFolderCache;

std::string lowerDashed(std::string s) {
    for (char& c : s) {
        if (c == '_') c = '-';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// Region-to-script equivalents the platform applies for Chinese.
std::string canonicalChinese(const std::string& lower) {
    // Expects text already passed through lowerDashed. "zh-hans-cn" and "zh-sg" both give
    // "zh-hans"; other languages come back unchanged.
    if (lower == "zh-cn" || lower == "zh-sg" || lower == "zh" || lower.rfind("zh-hans", 0) == 0) return "zh-hans";
    if (lower == "zh-tw" || lower == "zh-hk" || lower == "zh-mo" || lower.rfind("zh-hant", 0) == 0) return "zh-hant";
    return lower;
}

// The chain of ever less specific forms of a tag: zh-Hans-CN, zh-Hans, zh.
std::vector<std::string> fallbackChain(const std::string& tag) {
    std::vector<std::string> out;
    std::string t = lowerDashed(tag);
    while (!t.empty()) {
        out.push_back(t);
        auto canon = canonicalChinese(t);
        // The script form goes in right after the tag it stands for: "zh_TW" gives zh-tw, zh-hant,
        // zh, zh-hans. A form may appear twice, which costs only a repeated comparison.
        if (canon != t) out.push_back(canon);
        auto dash = t.rfind('-');
        if (dash == std::string::npos) break;
        t.resize(dash);
    }
    return out;
}

}  // namespace

LocalizationBundle::LocalizationBundle(std::string resourcesPath, std::string developmentLocalization)
    : resourcesPath_(std::move(resourcesPath)), developmentLocalization_(std::move(developmentLocalization)) {}

const LocalizationBundle& LocalizationBundle::main() {
    // Read on each call, before the static below, so an override takes effect even after the
    // program's bundle has been made.
    if (auto* o = mainOverride.load()) return *o;
    // Never destroyed, like the log that looks texts up while the process exits.
    static const LocalizationBundle* bundle = [] {
        if (const char* dir = std::getenv("MOORWICK_RESOURCES_DIR"); dir && *dir) return new LocalizationBundle(dir);
        if (auto b = currentBundlePath()) return new LocalizationBundle(*b + "/Contents/Resources");
        // With an empty path no folder is ever found, so standardLookup returns the key.
        return new LocalizationBundle("");
    }();
    return *bundle;
}

void LocalizationBundle::setMainOverride(const LocalizationBundle* bundle) { mainOverride.store(bundle); }

std::string LocalizationBundle::localizationPath(const std::string& code) const {
    return resourcesPath_ + "/" + code + ".lproj";
}

std::vector<std::string> LocalizationBundle::localizations() const {
    std::vector<std::string> out;
    if (resourcesPath_.empty()) return out;
    struct stat before{};
    if (::stat(resourcesPath_.c_str(), &before) != 0 || !S_ISDIR(before.st_mode)) return out;
    {
        std::lock_guard lock(cacheMutex);
        auto it = languageFolderCache.find(resourcesPath_);
        if (it != languageFolderCache.end() && it->second.describes(before)) return it->second.codes;
    }
    auto names = folder_names::list(resourcesPath_);
    if (!names) return out;
    for (const auto& name : *names) {
        // More than six characters means at least one before the suffix: "de.lproj" gives "de",
        // while a bare ".lproj" is skipped.
        if (name.size() > 6 && name[0] != '.' && name.compare(name.size() - 6, 6, ".lproj") == 0)
            out.push_back(name.substr(0, name.size() - 6));
    }
    // A fixed order also settles which folder wins in preferredLocalizations when two match the
    // same form.
    std::sort(out.begin(), out.end());
    // Kept only when nothing changed while it was listed.
    struct stat after{};
    if (::stat(resourcesPath_.c_str(), &after) == 0) {
        CachedLanguageFolders entry{before, out};
        std::lock_guard lock(cacheMutex);
        // A list made while the folder was changing still goes to this caller, but the next call
        // lists again.
        if (entry.describes(after)) languageFolderCache[resourcesPath_] = std::move(entry);
        else languageFolderCache.erase(resourcesPath_);
    }
    return out;
}

bool LocalizationBundle::hasLocalization(const std::string& code) const {
    // An empty path would otherwise make the search start at the file system's root, as in
    // "/de.lproj".
    if (resourcesPath_.empty() || code.empty()) return false;
    struct stat st{};
    return ::stat(localizationPath(code).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> LocalizationBundle::lookup(const std::string& code, const std::string& key) const {
    // The code must name a folder exactly; no shorter form is tried here. "zh-Hans-CN" does not
    // find zh-Hans.lproj, which is why callers go through preferredLocalizations.
    if (!hasLocalization(code)) return std::nullopt;
    auto table = loadTable(localizationPath(code) + "/" + tableFileName);
    if (!table) return std::nullopt;
    auto it = table->find(key);
    if (it == table->end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> LocalizationBundle::preferredLocalizations(const std::vector<std::string>& preferences) const {
    auto available = localizations();
    if (available.empty()) return {};
    // Every form of the first language is tried before the second language: {"fr-CA", "en"} takes
    // an fr folder even when en is present too.
    for (const auto& pref : preferences) {
        for (const auto& candidate : fallbackChain(pref)) {
            for (const auto& loc : available) {
                auto l = lowerDashed(loc);
                // Comparing the folder's script form as well lets a zh-TW folder serve
                // "zh-Hant-HK" through zh-hant. The folder's own spelling is returned, since
                // localizationPath builds a path from it.
                if (l == candidate || canonicalChinese(l) == candidate) return {loc};
            }
        }
    }
    // Nothing matches: the platform falls back to the development localization.
    for (const auto& loc : available)
        if (loc == developmentLocalization_) return {loc};
    // Folders exist, but neither a match nor the development language is among them, so callers
    // must handle an empty list here too.
    return {};
}

std::vector<std::string> LocalizationBundle::preferredLocalizationsForSystem() const {
    return preferredLocalizations(SystemLanguages::preferredLanguages());
}

std::string LocalizationBundle::standardLookup(const std::string& key) const {
    auto chosen = preferredLocalizationsForSystem();
    // The list holds at most one code, so a key missing from that table is not looked for in the
    // user's next language.
    if (!chosen.empty())
        if (auto v = lookup(chosen.front(), key)) return *v;
    return key;
}

}  // namespace moorwick
