// The exclusion journal: its JSON form, the trust test that keeps a journal
// from steering the program towards paths outside its own library and
// portal folders, and the search for a journal that blocks a new run.
#include "apps/search/AppSearchExclusionService.hpp"

#include "apps/model/JSONCoding.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "platform/files/FileURLText.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/JsonShape.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/AsciiCase.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace moorwick {
namespace {

using Journal = AppSearchExclusionService::Journal;
using FileIdentity = AppSearchExclusionService::FileIdentity;
using ordered = nlohmann::ordered_json;
using nlohmann::json;

constexpr const char* kUnidentified = textKey("无法确认真实应用身份，未更改存储位置。");
// Bounds the recursion of fromJSON. decode measures the whole journal text against it, so the
// levels around an embedded record count too.
constexpr int embeddedRecordNestingLimit = 64;

using volume_facts::standardized;

// The search may match at position 0 only, so the rest of the text is not scanned. An empty prefix
// matches every text.
bool hasPrefix(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// --- Embedded records: property-list values as JSON --------------------------

ordered toJSON(const plist::Value& value) {
    // b tests that a value is present, not that it is true, so a false boolean is written as false
    // too.
    if (auto b = value.boolValue(); b && value.isBool()) return *b;
    if (value.isInteger()) return *value.integerValue();
    if (value.isReal()) return *value.realValue();
    if (const auto* s = value.stringValue()) return *s;
    // JSON has no byte type, so data becomes an object with a single "$data" key holding lowercase
    // hex: the bytes 4F 0A give "4f0a". Dates are wrapped likewise under "$date", as seconds since
    // 1970. fromJSON recognizes both wrappers.
    if (const auto* d = value.dataValue()) {
        static const char* digits = "0123456789abcdef";
        std::string hex;
        for (uint8_t byte : *d) {
            hex.push_back(digits[byte >> 4]);
            hex.push_back(digits[byte & 0xF]);
        }
        return ordered{{"$data", hex}};
    }
    if (auto date = value.dateValue(); date && value.isDate()) return ordered{{"$date", plist::secondsSince1970(*date)}};
    if (const auto* array = value.arrayValue()) {
        ordered out = ordered::array();
        for (const auto& element : *array) out.push_back(toJSON(element));
        return out;
    }
    // Dictionaries are converted level by level; a value of none of the kinds tested here ends up
    // as an empty object.
    ordered out = ordered::object();
    if (const auto* dictionary = value.dictionaryValue())
        for (const auto& [key, element] : *dictionary) out[key] = toJSON(element);
    return out;
}

plist::Value fromJSON(const json& value) {
    if (value.is_boolean()) return plist::Value(value.get<bool>());
    // Must come before the is_number test, which integers pass as well; otherwise they would come
    // back as reals. A real such as 2.0 is written with its decimal point and so stays a real.
    if (value.is_number_integer()) return plist::Value(value.get<int64_t>());
    if (value.is_number()) return plist::Value(value.get<double>());
    if (value.is_string()) return plist::Value(value.get<std::string>());
    if (value.is_array()) {
        plist::Array out;
        for (const auto& element : value) out.push_back(fromJSON(element));
        return plist::Value(std::move(out));
    }
    // Null reaches this point and is refused, as it has no property-list counterpart here.
    if (!value.is_object()) throw JSONDecodingError("embedded record");
    // The wrapper must be the object's only key and of the right type. An object with "$data" and
    // a second key is read as an ordinary dictionary.
    if (value.size() == 1 && value.contains("$data") && value["$data"].is_string()) {
        const std::string bytes = json_coding::fromHex(value["$data"].get<std::string>());
        return plist::Value(plist::Data(bytes.begin(), bytes.end()));
    }
    if (value.size() == 1 && value.contains("$date") && value["$date"].is_number())
        return plist::Value(plist::dateFromSeconds(value["$date"].get<double>()));
    plist::Dictionary out;
    for (const auto& [key, element] : value.items()) out.emplace(key, fromJSON(element));
    return plist::Value(std::move(out));
}

// --- URLs ----------------------------------------------------------------------

std::string url(const json& object, const char* key, bool& wellFormed) {
    const std::string text = json_coding::string(object, key);
    // As written: a path that standardizing would change is not trusted.
    auto path = file_url_text::writtenPath(text);
    if (!path) throw JSONDecodingError(key);
    // The flag is only ever lowered, so one flag can gather the result of all URLs in a journal.
    // The path is still returned and decoding goes on; hasValidScope refuses the journal later.
    if (*path != standardized(*path)) wellFormed = false;
    return *path;
}

FileIdentity identity(const json& object, const char* key) {
    const json& value = json_coding::requireObject(json_coding::require(object, key), key);
    return {json_coding::unsignedInteger(value, "device"), json_coding::unsignedInteger(value, "inode")};
}

ordered encodedIdentity(const FileIdentity& id) { return ordered{{"device", id.device}, {"inode", id.inode}}; }

bool isPhase(const std::string& phase) {
    return phase == Journal::prepared || phase == Journal::externalMoved || phase == Journal::portalsInstalled ||
           phase == Journal::committed;
}

using ascii_case::lowercased;

// Accepts a portal only in the layout of one staging folder beside it. For "/Applications/A.app"
// the stage must be "/Applications/<exclusionPrefix><UUID>/A.app" and the backup
// "/Applications/<exclusionPrefix><UUID>/original". Any other place for either path makes the
// whole journal invalid.
bool portalHasValidScope(const Journal::Portal& portal) {
    if (lowercased(path_components::pathExtension(portal.local)) != "app") return false;
    if (portal.identity.inode == 0) return false;
    const std::string localFolder = standardized(path_components::parent(portal.local));
    // The folder must be free of links at the time of the test, or the recorded paths would lead
    // somewhere other than they read.
    if (path_components::resolvingExistingSymlinks(localFolder) != localFolder) return false;
    const std::string stageFolder = portal.stageFolder();
    if (standardized(path_components::parent(stageFolder)) != localFolder) return false;
    const std::string name = path_components::lastComponent(stageFolder);
    const std::string prefix = AppSearchExclusionService::exclusionPrefix;
    // The prefix test must come first: it guarantees that the name is long enough for substr,
    // which throws when its start lies past the end.
    if (!hasPrefix(name, prefix) || !uuid_text::isValid(name.substr(prefix.size()))) return false;
    if (path_components::lastComponent(portal.stage) != path_components::lastComponent(portal.local)) return false;
    return standardized(portal.backup) == path_components::appending(stageFolder, "original");
}

// A path in its two forms: as named, and with its links resolved.
void addForms(std::vector<std::string>& out, const std::string& path) {
    // Both forms are added even when they are equal; a duplicate only repeats a comparison.
    out.push_back(standardized(path));
    out.push_back(standardized(path_components::resolvingExistingSymlinks(path)));
}

// True when one path is the other or lies inside it, in either direction. The added slash keeps
// siblings apart: "/X/A.app" overlaps "/X/A.app/Contents" but not "/X/A.app2". The root is tested
// separately, because adding a slash to it gives "//", which begins no standardized path.
bool overlaps(const std::string& recorded, const std::string& affected) {
    return recorded == affected || hasPrefix(recorded, affected + "/") || hasPrefix(affected, recorded + "/") ||
           (affected == "/" || recorded == "/");
}

}  // namespace

// Identifies the entry itself: for a link, the link and not what it leads to. An inode of 0 is
// refused, in line with hasValidScope, which rejects a journal holding one.
FileIdentity FileIdentity::read(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw lastPosixError(path);
    if (st.st_ino == 0) throw AppSearchExclusionService::failure(kUnidentified);
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// For paths that may well be absent. An inode of 0 is let through, but it cannot match in
// blockingJournal, since a journal that passed hasValidScope holds no such identity.
std::optional<FileIdentity> FileIdentity::tryRead(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Derived from stage and not stored in the journal, so the two cannot disagree.
std::string Journal::Portal::stageFolder() const { return standardized(path_components::parent(stage)); }

// Writes the keys that decode reads, in a fixed order thanks to ordered_json. The two relocation
// records are left out when absent, and decode treats them as optional.
std::string Journal::encoded() const {
    ordered out = ordered::object();
    out["source"] = file_url_text::fromPath(source);
    out["destination"] = file_url_text::fromPath(destination);
    out["sourceIdentity"] = encodedIdentity(sourceIdentity);
    out["volumeUUID"] = volumeUUID;
    ordered list = ordered::array();
    for (const auto& p : portals)
        list.push_back(ordered{{"local", file_url_text::fromPath(p.local)},
                               {"backup", file_url_text::fromPath(p.backup)},
                               {"stage", file_url_text::fromPath(p.stage)},
                               {"identity", encodedIdentity(p.identity)}});
    out["portals"] = std::move(list);
    out["phase"] = phase;
    if (updateProtectionRelocation) out["updateProtectionRelocation"] = toJSON(updateProtectionRelocation->encoded());
    if (signatureFactRelocation) out["signatureFactRelocation"] = toJSON(signatureFactRelocation->stored);
    return out.dump();
}

// Checks form only: keys, types and nesting. A journal that decodes may still name any path, phase
// or volume, so hasValidScope must accept it before its paths are relied on.
Journal Journal::decode(const std::string& bytes) {
    // The embedded records are read back recursively, one call per level:
    // a journal nested deeper than any written one is refused before that.
    if (json_shape::nestsDeeperThan(bytes, embeddedRecordNestingLimit))
        throw JSONDecodingError("The journal is nested too deeply.");
    json object;
    try {
        object = json::parse(bytes);
    } catch (const json::exception& e) {
        throw JSONDecodingError(e.what());
    }
    json_coding::requireObject(object, "journal");
    Journal j;
    j.source = url(object, "source", j.wellFormedURLs);
    j.destination = url(object, "destination", j.wellFormedURLs);
    j.sourceIdentity = identity(object, "sourceIdentity");
    j.volumeUUID = json_coding::string(object, "volumeUUID");
    const json& list = json_coding::require(object, "portals");
    if (!list.is_array()) throw JSONDecodingError("portals");
    for (const auto& element : list) {
        json_coding::requireObject(element, "portals");
        Portal p;
        p.local = url(element, "local", j.wellFormedURLs);
        p.backup = url(element, "backup", j.wellFormedURLs);
        p.stage = url(element, "stage", j.wellFormedURLs);
        p.identity = identity(element, "identity");
        j.portals.push_back(std::move(p));
    }
    j.phase = json_coding::string(object, "phase");
    // Errors from the embedded records are turned into JSONDecodingError, so callers see one kind
    // of failure wherever in the journal the damage lies.
    try {
        if (const json* v = json_coding::optional(object, "updateProtectionRelocation"))
            j.updateProtectionRelocation = AppUpdateProtectionRelocation::decode(fromJSON(*v));
        if (const json* v = json_coding::optional(object, "signatureFactRelocation"))
            j.signatureFactRelocation = SignatureFactRelocation{fromJSON(*v)};
    } catch (const Error& e) {
        throw JSONDecodingError(e.description());
    }
    return j;
}

// Ties the journal to one library on one volume. For library "/Volumes/X/Lib", a source
// "/Volumes/X/A.app" requires the destination "/Volumes/X/Lib/A.app". An unknown or empty volume
// UUID fails, since then nothing shows that the journal belongs to this volume.
bool Journal::hasValidScope(const std::string& library, const std::optional<std::string>& expectedVolumeUUID) const {
    const std::string root = standardized(library);
    if (!wellFormedURLs) return false;
    if (!expectedVolumeUUID || volumeUUID.empty() || *expectedVolumeUUID != volumeUUID) return false;
    if (!isPhase(phase)) return false;
    if (sourceIdentity.inode == 0) return false;
    if (standardized(path_components::parent(source)) != standardized(path_components::parent(root))) return false;
    if (standardized(path_components::parent(destination)) != root) return false;
    if (lowercased(path_components::pathExtension(source)) != "app") return false;
    if (path_components::lastComponent(source) != path_components::lastComponent(destination)) return false;
    // An empty portal list passes, so an application without portals can have a valid journal.
    return std::all_of(portals.begin(), portals.end(), portalHasValidScope);
}

// Throws when the library cannot be listed, so that an unreadable folder is not mistaken for one
// without journals. Sorting makes the blocking journal that is reported the same from run to run.
std::vector<std::string> AppSearchExclusionService::journalFiles(const std::string& library) {
    auto names = folder_names::list(library);
    if (!names) throw lastPosixError(library);
    std::vector<std::string> files;
    for (const auto& name : *names)
        if (hasPrefix(name, exclusionPrefix) && path_components::pathExtension(name) == "json")
            files.push_back(path_components::appending(library, name));
    std::sort(files.begin(), files.end());
    return files;
}

// Returns the first journal that stands in the way. In doubt a journal blocks: one that is no
// regular file, cannot be read or decoded, or fails hasValidScope is returned whatever paths are
// affected. Only an accepted journal is compared with the affected paths, first by path and then
// by file identity.
std::optional<std::string> AppSearchExclusionService::blockingJournal(const std::string& library,
                                                                     const std::vector<std::string>& affected) {
    const auto files = journalFiles(library);
    if (files.empty()) return std::nullopt;
    // A volume without a UUID can hold no trusted journal: every one blocks.
    errno = 0;
    const auto volume = volume_facts::volumeUUID(library);
    std::vector<std::string> affectedForms;
    for (const auto& path : affected) addForms(affectedForms, path);
    // Identities find an application that a journal recorded under another path, for instance
    // after a rename. Affected paths that do not exist, such as a target not yet filled, simply
    // have none.
    std::vector<FileIdentity> affectedIdentities;
    for (const auto& form : affectedForms)
        if (auto id = FileIdentity::tryRead(form)) affectedIdentities.push_back(*id);

    for (const auto& file : files) {
        struct stat st {};
        // lstat keeps a link with a journal's name from being followed; it blocks like any other
        // entry that is not a regular file.
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return file;
        auto bytes = small_file::read(file);
        if (!bytes) return file;
        Journal journal;
        try {
            journal = Journal::decode(*bytes);
        } catch (const Error&) {
            return file;
        }
        if (!journal.hasValidScope(library, volume)) return file;
        // Source, destination and four paths per portal, each in two forms: a journal with one
        // portal gives 6 paths and 12 forms.
        std::vector<std::string> recorded;
        addForms(recorded, journal.source);
        addForms(recorded, journal.destination);
        for (const auto& p : journal.portals) {
            addForms(recorded, p.local);
            addForms(recorded, p.backup);
            addForms(recorded, p.stage);
            addForms(recorded, p.stageFolder());
        }
        // Overlap in either direction counts, so a journal about a folder around an affected path
        // blocks just as one about something inside it.
        for (const auto& r : recorded)
            for (const auto& a : affectedForms)
                if (overlaps(r, a)) return file;
        for (const auto& id : affectedIdentities) {
            if (id == journal.sourceIdentity) return file;
            for (const auto& p : journal.portals)
                if (id == p.identity) return file;
        }
    }
    // Reached only when every journal was accepted and none of them touches an affected path or
    // identity.
    return std::nullopt;
}

}  // namespace moorwick
