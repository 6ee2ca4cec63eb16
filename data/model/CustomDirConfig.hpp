#pragma once
// One folder pair the user relocates by hand: a local folder of the home
// folder and the external base folder it moves into (it keeps its own name
// there). The pairs are saved by the custom folder screen under the user
// default "customDirConfigs" as a JSON array; here they are read back and
// matched against paths that other operations are about to touch.
//
// A stored value that cannot be decoded is never taken for "no pairs": the
// pairs it held are unknown, so readers learn of the damage and writers
// refuse to replace it (the user's record of where folders went is kept).
#include "platform/portable/Error.hpp"

#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class UserDefaults;
struct CustomDirConfig;

// The saved pairs could not be read; the stored value was left as it was.
class CustomDirConfigsDamaged : public Error {
public:
    static constexpr const char* domain = "Moorwick.CustomDirConfigsDamaged";
    explicit CustomDirConfigsDamaged(std::string reason);
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

// The saved pairs as read: the list, or why it could not be read.
struct SavedCustomDirConfigs {
    std::vector<CustomDirConfig> configs;
    std::optional<std::string> damage;  // set: `configs` is empty and means nothing
    bool isDamaged() const { return damage.has_value(); }
};

struct CustomDirConfig {
    enum class Carrier { link, volume };

    static constexpr const char* defaultsKey = "customDirConfigs";

    std::string id;  // UUID text, upper case as read back
    std::string localPath;
    std::string externalBasePath;
    double createdAt = 0;  // seconds since 2001-01-01 00:00:00 UTC
    std::optional<Carrier> carrier;

    bool operator==(const CustomDirConfig&) const = default;

    // The external base folder with the local folder's last component appended, standardized.
    std::string externalDestinationPath() const;

    // The saved pairs; none when nothing is saved. One bad record makes the
    // whole list unreadable (as when it was written): then, and when the
    // defaults cannot be read, throws CustomDirConfigsDamaged.
    static std::vector<CustomDirConfig> loadSavedConfigs(const UserDefaults& defaults);
    // The same without throwing; a damaged value is logged (ERROR) with the reason.
    static SavedCustomDirConfigs readSavedConfigs(const UserDefaults& defaults);
    // nullopt when the text is not a JSON array of complete records, each
    // with a UUID for its id (given in either letter case, read in upper case).
    static std::optional<std::vector<CustomDirConfig>> decodeList(const std::string& json);
    static std::string encodeList(const std::vector<CustomDirConfig>& configs);
    // Stores the whole list, unless the value stored now cannot be read:
    // then throws CustomDirConfigsDamaged and writes nothing. A pair whose id
    // is no UUID is refused (std::invalid_argument), as it could not be read back.
    static void saveConfigs(UserDefaults& defaults, const std::vector<CustomDirConfig>& configs);

    // Whether the local folder, or (when given) the destination, is that of a
    // saved pair: the same path, also through links. `configs` absent: the
    // saved pairs are read (CustomDirConfigsDamaged when they cannot be).
    static bool matchesSavedConfig(const std::string& localPath, const std::optional<std::string>& destinationPath,
                                   const std::optional<std::vector<CustomDirConfig>>& configs,
                                   const UserDefaults& defaults);
};

}  // namespace moorwick
