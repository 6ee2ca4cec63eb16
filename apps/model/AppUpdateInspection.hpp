#pragma once
// What the program found in an application's bundle about its updater, with
// the key that identifies the exact bundle on disk (real path, identifier,
// versions, device and inode). A row keeps it, the list cache stores it, and
// the next scan reuses it while the key still matches the disk.
#include "apps/model/AppUpdateRoute.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace moorwick {

struct AppItem;
struct ResolvedAppIdentity;

// The few facts of the real bundle's own file status (lstat, a final link not
// followed) that an inspection uses.
struct BundleFileStatus {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t flags = 0;  // the platform's file flag bits (UF_IMMUTABLE ...)

    // lstat of the path; nullopt when it fails.
    static std::optional<BundleFileStatus> read(const std::string& path);
};

// One state of a bundle folder or of its Info.plist, as a later scan compares
// it: a file replaced by a rename has another inode, a rewrite of the same
// size within the same second moves the nanoseconds of both times, and any
// change of the status moves the change time.
struct BundleFileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t mode = 0;  // the file type and permission bits
    int64_t size = 0;
    int64_t modifiedNanoseconds = 0;
    int64_t changedNanoseconds = 0;

    bool operator==(const BundleFileStamp&) const = default;

    // stat (links followed) or lstat of the path; nullopt when it fails.
    static std::optional<BundleFileStamp> read(const std::string& path, bool followLinks);

    nlohmann::json encoded() const;
    static BundleFileStamp decode(const nlohmann::json& value);
};

// What a scan asks of a bundle's Info.plist.
struct InfoPlistFacts {
    std::optional<std::string> identifier;    // CFBundleIdentifier as written, when a string
    std::optional<std::string> shortVersion;  // CFBundleShortVersionString, when a string
    bool iOSKeys = false;       // a device family of integers, or an iPhone OS compiler and platform
    bool electronKeys = false;  // ElectronDefaultApp or electron
    bool sparkleKeys = false;   // one of the updater feed or key entries
    bool keystoneKey = false;   // KSProductID

    bool operator==(const InfoPlistFacts&) const = default;
};

// The facts of the Info.plist at "Contents/Info.plist" of a bundle folder,
// with the stamps the folder and the file had before the file was read: a
// later scan takes the facts again without reading the file only while both
// stamps are still the same.
struct InfoPlistRecord {
    std::string bundlePath;  // standard path of the bundle folder, links kept
    BundleFileStamp bundle;
    BundleFileStamp infoPlist;
    InfoPlistFacts facts;

    bool operator==(const InfoPlistRecord&) const = default;
    nlohmann::json encoded() const;
    static InfoPlistRecord decode(const nlohmann::json& value);
};

struct AppUpdateInspection {
    struct Key {
        int64_t revision = 1;
        std::string realPath;
        std::string bundleIdentifier;
        std::optional<std::string> version;
        std::optional<std::string> build;
        int32_t device = 0;
        uint64_t inode = 0;

        bool operator==(const Key&) const = default;

        // The key of a resolved bundle with its status: none without a status
        // or when neither version is a non-empty text.
        static std::optional<Key> make(const ResolvedAppIdentity& identity, const std::optional<BundleFileStatus>& info);

        nlohmann::json encoded() const;
        static Key decode(const nlohmann::json& value);
    };

    struct Frameworks {
        bool electron = false;
        bool sparkle = false;
        bool selfUpdater = false;
        bool needsLock = false;

        bool operator==(const Frameworks&) const = default;
        nlohmann::json encoded() const;
        static Frameworks decode(const nlohmann::json& value);
    };

    Key key;
    AppUpdateRoute::Mechanism mechanism;
    std::optional<Frameworks> frameworks;
    std::optional<std::string> localEntry;
    bool isAppStoreApp = false;
    bool isIOSApp = false;
    bool isSystemApp = false;
    // The inspected bundle's Info.plist as the scan that made this read it.
    std::optional<InfoPlistRecord> infoPlist;

    bool operator==(const AppUpdateInspection&) const = default;

    // The row brought up to date from this inspection when the key still
    // matches the bundle on disk (one identity resolution and one lstat; no
    // framework folder is read). Nothing when it no longer holds.
    std::optional<AppItem> verifiedPreview(const AppItem& row) const;

    // Writes the route of the mechanism, the body policy, the lock state and
    // the lock need into the row; no other field changes.
    static void apply(const AppUpdateRoute::Mechanism& mechanism, AppItem& row, const ResolvedAppIdentity& identity,
                      const std::optional<BundleFileStatus>& info, const std::string& bundlePath,
                      const std::optional<std::string>& localEntry);

    nlohmann::json encoded() const;
    // Throws JSONDecodingError.
    static AppUpdateInspection decode(const nlohmann::json& value);
};

}  // namespace moorwick
