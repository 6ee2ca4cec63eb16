/*
 * Turns an update route, and the mechanism that wraps one, into keyed JSON and back. One table of
 * case names serves both directions, so writer and reader cannot drift apart. Decoding goes in two
 * steps: singleCaseKey picks the outer key, then the object under it is read for the values of
 * that case. A known mechanism nests a whole encoded route, so its decoding runs through the
 * route's own.
 */
#include "apps/model/AppUpdateRoute.hpp"

#include "platform/files/FileURLText.hpp"
#include "apps/model/JSONCoding.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace moorwick {
namespace {

// Searched by kind when writing and by name when reading, so row order does not matter. A kind
// with no row would be written as "unknown" and read back as that kind.
constexpr std::pair<AppUpdateRoute::Kind, const char*> routeCases[] = {
    {AppUpdateRoute::Kind::moorwick, "moorwick"},
    {AppUpdateRoute::Kind::sparkle, "sparkle"},
    {AppUpdateRoute::Kind::shipIt, "shipIt"},
    {AppUpdateRoute::Kind::nativeShipIt, "nativeShipIt"},
    {AppUpdateRoute::Kind::independent, "independent"},
    {AppUpdateRoute::Kind::moveOut, "moveOut"},
    {AppUpdateRoute::Kind::unknown, "unknown"},
    {AppUpdateRoute::Kind::appStore, "appStore"},
};

constexpr const char* invalidKeyCount = "Invalid number of keys found, expected one.";

// The one recognized case key of an enumeration's outer object. Unrecognized
// keys are not counted; zero or several recognized keys fail.
template <typename Recognize>
std::string singleCaseKey(const nlohmann::json& value, Recognize recognizes) {
    // Must come before the loop: asking an array's iterator for its key makes the JSON library
    // throw its own exception type instead of JSONDecodingError.
    if (!value.is_object()) throw JSONDecodingError("Expected an object for an enumeration.");
    std::string found;
    int count = 0;
    for (auto it = value.begin(); it != value.end(); ++it)
        if (recognizes(it.key())) {
            found = it.key();
            ++count;
        }
    // {"sparkle": {}, "note": 1} counts 1 and gives "sparkle"; {"sparkle": {}, "shipIt": {}}
    // counts 2 and fails, as does an empty object with 0.
    if (count != 1) throw JSONDecodingError(invalidKeyCount);
    return found;
}

}  // namespace

// The folder takes part in equality, so two App Store routes with different folders are not equal.
AppUpdateRoute AppUpdateRoute::appStore(std::string directory) {
    AppUpdateRoute route(Kind::appStore);
    route.directory_ = std::move(directory);
    return route;
}

const char* AppUpdateRoute::caseName() const {
    for (const auto& [kind, name] : routeCases)
        if (kind == kind_) return name;
    return "unknown";
}

nlohmann::json AppUpdateRoute::encoded() const {
    // Starts as an empty object because a default JSON value is null, which requireObject rejects
    // when the route is read back.
    nlohmann::json inner = nlohmann::json::object();
    if (kind_ == Kind::appStore) inner["directory"] = file_url_text::fromPath(directory_);
    return nlohmann::json{{caseName(), inner}};
}

AppUpdateRoute AppUpdateRoute::decode(const nlohmann::json& value) {
    const std::string key = singleCaseKey(value, [](const std::string& k) {
        for (const auto& [kind, name] : routeCases)
            if (k == name) return true;
        return false;
    });
    // The key was found in this same value, so at() cannot miss. Even a case without values needs
    // an object: {"sparkle": null} fails.
    const nlohmann::json& inner = json_coding::requireObject(value.at(key), key);
    for (const auto& [kind, name] : routeCases) {
        if (key != name) continue;
        // This case needs its folder from the inner object, so it returns before the plain
        // construction from a kind below.
        if (kind == Kind::appStore) return appStore(json_coding::fileURL(inner, "directory"));
        return AppUpdateRoute(kind);
    }
    throw JSONDecodingError(invalidKeyCount);
}

nlohmann::json AppUpdateRoute::Mechanism::encoded() const {
    if (kind_ == Kind::tauriSameVolume) return nlohmann::json{{"tauriSameVolume", nlohmann::json::object()}};
    // A known Sparkle route becomes {"known": {"_0": {"sparkle": {}}}}.
    return nlohmann::json{{"known", nlohmann::json{{"_0", route_.encoded()}}}};
}

AppUpdateRoute::Mechanism AppUpdateRoute::Mechanism::decode(const nlohmann::json& value) {
    // These two names must stay equal to the ones encoded() writes; they are not in the route
    // table.
    const std::string key =
        singleCaseKey(value, [](const std::string& k) { return k == "known" || k == "tauriSameVolume"; });
    const nlohmann::json& inner = json_coding::requireObject(value.at(key), key);
    // Anything inside the object is ignored here.
    if (key == "tauriSameVolume") return tauriSameVolume();
    return known(AppUpdateRoute::decode(json_coding::require(inner, "_0")));
}

}  // namespace moorwick
