/*
 * Builds a job's claims as sets of path texts and keys, compares subject sets, and converts the
 * claims to and from JSON. Paths are normalized when a value is built from locations; decoding
 * takes the stored texts as they are. The overlap test composes Unicode forms only while comparing
 * and leaves the sets unchanged.
 */
#include "tasks/MigrationResources.hpp"

#include "core/signing/SigningError.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <nlohmann/json.hpp>

namespace moorwick {
namespace {

// Canonically equivalent texts (composed and decomposed forms) name one path.
std::string comparable(const std::string& text) {
    // Text that is not valid UTF-8 is compared byte for byte.
    return utf8_text::isValid(text) ? utf8_text::composed(text) : text;
}

bool contains(const std::string& outer, const std::string& inner) {
    // Root needs its own case because the general test wants a slash right after the outer path:
    // "/a/b" holds "/a/b/c" but not "/a/bc", and in "/a" no second slash follows the root.
    if (outer == "/") return !inner.empty() && inner[0] == '/';
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

std::set<std::string> pathSet(const std::vector<std::string>& urls) {
    std::set<std::string> set;
    for (const auto& url : urls) {
        set.insert(volume_facts::standardizedPath(url));
        set.insert(volume_facts::standardizedPath(path_components::resolvingExistingSymlinks(url)));
    }
    return set;
}

std::set<std::string> stringSet(const nlohmann::json& value) {
    std::set<std::string> set;
    for (const auto& element : value) set.insert(element.get<std::string>());
    return set;
}

}  // namespace

// Absent subject paths mean every path; a present but empty list means no subject at all, which
// overlaps nothing.
MigrationResources::MigrationResources(const std::vector<std::string>& paths, std::set<std::string> keys,
                                       const std::optional<std::vector<std::string>>& subjectPaths,
                                       std::optional<std::set<std::string>> dataOperationIDs)
    : paths(pathSet(paths)),
      subjectPaths(pathSet(subjectPaths ? *subjectPaths : paths)),
      keys(std::move(keys)),
      dataOperationIDs(std::move(dataOperationIDs)) {}

MigrationResources MigrationResources::application(const std::vector<std::string>& paths, const std::string& appBundlePath) {
    std::set<std::string> keys{applicationRecordsKey};
    // Without an identifier the records key is the only key.
    if (auto identifier = CodeSigningQueries::bundleIdentifier(appBundlePath)) keys.insert(applicationKeyPrefix + *identifier);
    return MigrationResources(paths, std::move(keys));
}

bool MigrationResources::overlapsSubject(const std::set<std::string>& a, const std::set<std::string>& b) {
    for (const auto& rawA : a) {
        const std::string x = comparable(rawA);
        for (const auto& rawB : b) {
            const std::string y = comparable(rawB);
            if (x == y || contains(x, y) || contains(y, x)) return true;
        }
    }
    return false;
}

std::set<std::string> MigrationResources::normalizedPathSet(const std::vector<std::string>& urls) {
    return pathSet(urls);
}

// Absent operation ids are left out while an empty set is written as an empty array, so decode can
// tell the two apart.
nlohmann::json MigrationResources::encoded() const {
    nlohmann::json j = {{"paths", paths}, {"subjectPaths", subjectPaths}, {"keys", keys}};
    if (dataOperationIDs) j["dataOperationIDs"] = *dataOperationIDs;
    return j;
}

MigrationResources MigrationResources::decode(const nlohmann::json& value) {
    MigrationResources r;
    r.paths = stringSet(value.at("paths"));
    r.keys = stringSet(value.at("keys"));
    // A stored form without subject paths gets all paths, the same default as in the constructor.
    r.subjectPaths = value.contains("subjectPaths") ? stringSet(value.at("subjectPaths")) : r.paths;
    if (value.contains("dataOperationIDs")) {
        std::set<std::string> ids;
        for (const auto& element : value.at("dataOperationIDs")) {
            const auto& text = element.get_ref<const std::string&>();
            // One text that is no UUID fails the whole decode, with the JSON library's own
            // exception type, as a missing required field does.
            if (!uuid_text::isValid(text))
                throw nlohmann::json::type_error::create(302, "dataOperationIDs holds no UUID", &element);
            ids.insert(uuid_text::canonical(text));
        }
        r.dataOperationIDs = std::move(ids);
    }
    return r;
}

}  // namespace moorwick
