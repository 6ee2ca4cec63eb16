#include "data/model/CustomDirConfig.hpp"

#include "core/log/AppLogger.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "records/DataPathTopology.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>

namespace moorwick {

namespace {

using volume_facts::standardized;

std::optional<CustomDirConfig::Carrier> carrierFrom(const std::string& raw) {
    if (raw == "link") return CustomDirConfig::Carrier::link;
    if (raw == "volume") return CustomDirConfig::Carrier::volume;
    return std::nullopt;
}

// One record, or nothing when a required key is missing or a value has the wrong shape.
std::optional<CustomDirConfig> decodeRecord(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    const auto text = [&](const char* key) -> const std::string* {
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* id = text("id");
    const std::string* local = text("localPath");
    const std::string* base = text("externalBasePath");
    auto created = object.find("createdAt");
    if (!id || !local || !base || created == object.end() || !created->is_number()) return std::nullopt;
    // The id names the pair's size-cache entries and its jobs: a text that is
    // no UUID is a damaged record (the list is then kept, never cut short),
    // and one in lower case is the same pair, read in the form it is written.
    if (!uuid_text::isValid(*id)) return std::nullopt;
    // A NUL byte would end the path where the system reads it: another folder than the one named.
    if (local->find('\0') != std::string::npos || base->find('\0') != std::string::npos) return std::nullopt;
    CustomDirConfig config{uuid_text::canonical(*id), *local, *base, created->get<double>(), std::nullopt};
    if (auto carrier = object.find("carrier"); carrier != object.end() && !carrier->is_null()) {
        if (!carrier->is_string()) return std::nullopt;
        config.carrier = carrierFrom(carrier->get<std::string>());
        if (!config.carrier) return std::nullopt;
    }
    return config;
}

}  // namespace

std::string CustomDirConfig::externalDestinationPath() const {
    return standardized(path_components::appending(standardized(externalBasePath),
                                                   path_components::lastComponent(standardized(localPath))));
}

CustomDirConfigsDamaged::CustomDirConfigsDamaged(std::string reason)
    : Error(domain, 1, "自定义目录配置无法读取，已保留原样：%@", {reason}), reason_(std::move(reason)) {}

std::optional<std::vector<CustomDirConfig>> CustomDirConfig::decodeList(const std::string& json) {
    // A key given twice in one object is read by the parser as its last
    // value: a record could name one folder to a reader and another here.
    // Which one the user saved cannot be told, so the list is unreadable.
    using Event = nlohmann::json::parse_event_t;
    std::vector<std::set<std::string>> keysOfOpenObjects;
    bool repeatedKey = false;
    const auto parsed = nlohmann::json::parse(
        json,
        [&](int, Event event, nlohmann::json& value) {
            if (event == Event::object_start) keysOfOpenObjects.emplace_back();
            else if (event == Event::object_end && !keysOfOpenObjects.empty()) keysOfOpenObjects.pop_back();
            else if (event == Event::key && !keysOfOpenObjects.empty() && value.is_string() &&
                     !keysOfOpenObjects.back().insert(value.get<std::string>()).second)
                repeatedKey = true;
            return true;
        },
        false);
    if (repeatedKey || parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
    std::vector<CustomDirConfig> configs;
    for (const auto& element : parsed) {
        auto config = decodeRecord(element);
        if (!config) return std::nullopt;
        configs.push_back(std::move(*config));
    }
    return configs;
}

std::string CustomDirConfig::encodeList(const std::vector<CustomDirConfig>& configs) {
    auto array = nlohmann::json::array();
    for (const auto& c : configs) {
        nlohmann::json object{{"id", uuid_text::canonical(c.id)}, {"localPath", c.localPath}, {"externalBasePath", c.externalBasePath},
                              {"createdAt", c.createdAt}};
        if (c.carrier) object["carrier"] = *c.carrier == Carrier::link ? "link" : "volume";
        array.push_back(std::move(object));
    }
    return array.dump();
}

namespace {

// Whether the domain file last set aside as damaged beside the defaults may
// hold pairs: it is there and names their key (both stored forms keep a
// key's text whole, whatever else was damaged), or it cannot be read to tell.
bool damagedCopyMayHoldPairs(const UserDefaults& defaults) {
    const std::string aside = defaults.path() + UserDefaults::damagedSuffix;
    try {
        const auto file = store_file::openForReading(aside);
        if (!file) return false;
        return store_file::readFrom(file->fd, 0, aside).find(CustomDirConfig::defaultsKey) != std::string::npos;
    } catch (const Error&) {
        return true;
    }
}

// The stored pairs, or why they cannot be read. Nothing is logged here.
SavedCustomDirConfigs readStored(const UserDefaults& defaults) {
    // The program runs on settings in memory when its defaults file cannot be
    // read: the pairs that file holds are unknown, not absent.
    if (defaults.isInMemoryOnly()) return {{}, "the defaults file cannot be read; settings are held in memory only"};
    std::optional<plist::Value> value;
    try {
        value = defaults.object(CustomDirConfig::defaultsKey);
    } catch (const Error& error) {
        return {{}, "the defaults cannot be read: " + error.description()};
    }
    if (!value) {
        // The domain started afresh after its file could not be read: the
        // pairs that file held are unknown, not absent.
        if (damagedCopyMayHoldPairs(defaults))
            return {{}, "the defaults file was damaged and set aside as " + defaults.path() +
                            UserDefaults::damagedSuffix + "; the pairs it held are unknown"};
        return {};
    }
    std::optional<std::vector<CustomDirConfig>> decoded;
    if (const auto* data = value->dataValue())
        decoded = CustomDirConfig::decodeList(std::string(data->begin(), data->end()));
    else if (const auto* text = value->stringValue())
        decoded = CustomDirConfig::decodeList(*text);
    else
        return {{}, "the stored value is neither data nor text"};
    if (!decoded) return {{}, "the stored value is not a list of complete pairs"};
    return {std::move(*decoded), std::nullopt};
}

}  // namespace

SavedCustomDirConfigs CustomDirConfig::readSavedConfigs(const UserDefaults& defaults) {
    auto saved = readStored(defaults);
    if (saved.damage)
        AppLogger::shared().logContext("自定义目录配置无法读取，已保留原样，未当作空列表",
                                       {{"key", std::string(defaultsKey)},
                                        {"reason", *saved.damage},
                                        {"defaults_path", defaults.path()},
                                        {"error_code", std::string("CUSTOM-DIR-CONFIGS-DAMAGED")}},
                                       LogLevel::error);
    return saved;
}

std::vector<CustomDirConfig> CustomDirConfig::loadSavedConfigs(const UserDefaults& defaults) {
    auto saved = readSavedConfigs(defaults);
    if (saved.damage) throw CustomDirConfigsDamaged(*saved.damage);
    return std::move(saved.configs);
}

void CustomDirConfig::saveConfigs(UserDefaults& defaults, const std::vector<CustomDirConfig>& configs) {
    // A pair whose id is no UUID would make the whole stored list unreadable.
    for (const auto& c : configs)
        if (!uuid_text::isValid(c.id)) throw std::invalid_argument("a custom folder pair's id is not a UUID: " + c.id);
    // Replacing a value nobody can read would lose the pairs it still names.
    loadSavedConfigs(defaults);
    const std::string json = encodeList(configs);
    defaults.set(defaultsKey, plist::Value(plist::Data(json.begin(), json.end())));
}

bool CustomDirConfig::matchesSavedConfig(const std::string& localPath, const std::optional<std::string>& destinationPath,
                                         const std::optional<std::vector<CustomDirConfig>>& configs,
                                         const UserDefaults& defaults) {
    const auto pairs = configs ? *configs : loadSavedConfigs(defaults);
    const std::string local = standardized(localPath);
    const std::optional<std::string> destination =
        destinationPath ? std::optional<std::string>(standardized(*destinationPath)) : std::nullopt;
    for (const auto& pair : pairs) {
        if (DataPathTopology::isSamePath(standardized(pair.localPath), local)) return true;
        if (destination && DataPathTopology::isSamePath(pair.externalDestinationPath(), *destination)) return true;
    }
    return false;
}

}  // namespace moorwick
