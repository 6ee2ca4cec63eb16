#pragma once
// One folder pair the user relocates by hand: a local folder of the home
// folder and the external base folder it moves into (it keeps its own name
// there). The pairs are saved by the custom folder screen under the user
// default "customDirConfigs" as a JSON array; here they are read back and
// matched against paths that other operations are about to touch.
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class UserDefaults;

struct CustomDirConfig {
    enum class Carrier { link, volume };

    static constexpr const char* defaultsKey = "customDirConfigs";

    std::string id;  // UUID text
    std::string localPath;
    std::string externalBasePath;
    double createdAt = 0;  // seconds since 2001-01-01 00:00:00 UTC
    std::optional<Carrier> carrier;

    bool operator==(const CustomDirConfig&) const = default;

    // The external base folder with the local folder's last component appended, standardized.
    std::string externalDestinationPath() const;

    // The saved pairs; none when nothing is saved or any record is damaged
    // (one bad record makes the whole list unreadable, as when it was written).
    static std::vector<CustomDirConfig> loadSavedConfigs(const UserDefaults& defaults);
    static std::vector<CustomDirConfig> decodeList(const std::string& json);
    static std::string encodeList(const std::vector<CustomDirConfig>& configs);

    // Whether the local folder, or (when given) the destination, is that of a
    // saved pair: the same path, also through links. `configs` absent: the
    // saved pairs are read.
    static bool matchesSavedConfig(const std::string& localPath, const std::optional<std::string>& destinationPath,
                                   const std::optional<std::vector<CustomDirConfig>>& configs,
                                   const UserDefaults& defaults);
};

}  // namespace moorwick
