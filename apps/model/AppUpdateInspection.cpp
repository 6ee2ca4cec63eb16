#include "apps/model/AppUpdateInspection.hpp"

#include "platform/files/FileURLText.hpp"
#include "apps/model/JSONCoding.hpp"
#include "platform/metadata/FileFacts.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <sys/stat.h>

namespace moorwick {

std::optional<BundleFileStatus> BundleFileStatus::read(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return BundleFileStatus{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                            file_facts::fileFlags(path)};
}

std::optional<BundleFileStamp> BundleFileStamp::read(const std::string& path, bool followLinks) {
    struct stat st{};
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
    auto nanoseconds = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return BundleFileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                           static_cast<uint32_t>(st.st_mode),  static_cast<int64_t>(st.st_size),
                           nanoseconds(st.st_mtim),            nanoseconds(st.st_ctim)};
}

// Six integers in a row: a list cache holds one stamp pair per application.
nlohmann::json BundleFileStamp::encoded() const {
    return nlohmann::json::array({device, inode, mode, size, modifiedNanoseconds, changedNanoseconds});
}

BundleFileStamp BundleFileStamp::decode(const nlohmann::json& value) {
    if (!value.is_array() || value.size() != 6) throw JSONDecodingError("Expected an array of six integers for a stamp.");
    for (const auto& field : value)
        if (!field.is_number_integer()) throw JSONDecodingError("Expected an array of six integers for a stamp.");
    const auto unsignedAt = [&](size_t i) {
        if (value[i].is_number_unsigned()) return value[i].get<uint64_t>();
        throw JSONDecodingError("Expected a non-negative integer in a stamp.");
    };
    BundleFileStamp stamp;
    stamp.device = unsignedAt(0);
    stamp.inode = unsignedAt(1);
    const uint64_t mode = unsignedAt(2);
    if (mode > std::numeric_limits<uint32_t>::max()) throw JSONDecodingError("The mode of a stamp is out of range.");
    stamp.mode = static_cast<uint32_t>(mode);
    stamp.size = value[3].get<int64_t>();
    stamp.modifiedNanoseconds = value[4].get<int64_t>();
    stamp.changedNanoseconds = value[5].get<int64_t>();
    return stamp;
}

nlohmann::json InfoPlistRecord::encoded() const {
    nlohmann::json out{{"bundle", bundle.encoded()}, {"infoPlist", infoPlist.encoded()}};
    json_coding::putText(out, "bundlePath", bundlePath);
    if (facts.identifier) json_coding::putText(out, "identifier", *facts.identifier);
    if (facts.shortVersion) json_coding::putText(out, "shortVersion", *facts.shortVersion);
    // Only what is there is written; an absent mark reads as false.
    if (facts.iOSKeys) out["iOSKeys"] = true;
    if (facts.electronKeys) out["electronKeys"] = true;
    if (facts.sparkleKeys) out["sparkleKeys"] = true;
    if (facts.keystoneKey) out["keystoneKey"] = true;
    return out;
}

InfoPlistRecord InfoPlistRecord::decode(const nlohmann::json& value) {
    using namespace json_coding;
    requireObject(value, "Info.plist record");
    InfoPlistRecord record;
    record.bundlePath = text(value, "bundlePath");
    record.bundle = BundleFileStamp::decode(require(value, "bundle"));
    record.infoPlist = BundleFileStamp::decode(require(value, "infoPlist"));
    record.facts.identifier = optionalText(value, "identifier");
    record.facts.shortVersion = optionalText(value, "shortVersion");
    const auto mark = [&](const char* key) { return optional(value, key) && boolean(value, key); };
    record.facts.iOSKeys = mark("iOSKeys");
    record.facts.electronKeys = mark("electronKeys");
    record.facts.sparkleKeys = mark("sparkleKeys");
    record.facts.keystoneKey = mark("keystoneKey");
    return record;
}

nlohmann::json AppUpdateInspection::Key::encoded() const {
    // The path and the bundle's texts are any bytes a file system or an
    // Info.plist holds; they are kept exactly.
    nlohmann::json out{{"revision", revision}};
    json_coding::putText(out, "realPath", realPath);
    json_coding::putText(out, "bundleIdentifier", bundleIdentifier);
    if (version) json_coding::putText(out, "version", *version);
    if (build) json_coding::putText(out, "build", *build);
    out["device"] = device;
    out["inode"] = inode;
    return out;
}

AppUpdateInspection::Key AppUpdateInspection::Key::decode(const nlohmann::json& value) {
    using namespace json_coding;
    requireObject(value, "key");
    Key key;
    key.revision = integer(value, "revision");
    key.realPath = text(value, "realPath");
    key.bundleIdentifier = text(value, "bundleIdentifier");
    key.version = optionalText(value, "version");
    key.build = optionalText(value, "build");
    key.device = static_cast<int32_t>(integerInRange(value, "device", std::numeric_limits<int32_t>::min(),
                                                     std::numeric_limits<int32_t>::max()));
    key.inode = unsignedInteger(value, "inode");
    return key;
}

nlohmann::json AppUpdateInspection::Frameworks::encoded() const {
    return {{"electron", electron}, {"sparkle", sparkle}, {"selfUpdater", selfUpdater}, {"needsLock", needsLock}};
}

AppUpdateInspection::Frameworks AppUpdateInspection::Frameworks::decode(const nlohmann::json& value) {
    using namespace json_coding;
    requireObject(value, "frameworks");
    return {boolean(value, "electron"), boolean(value, "sparkle"), boolean(value, "selfUpdater"),
            boolean(value, "needsLock")};
}

nlohmann::json AppUpdateInspection::encoded() const {
    nlohmann::json out{{"key", key.encoded()}, {"mechanism", mechanism.encoded()}};
    if (frameworks) out["frameworks"] = frameworks->encoded();
    if (localEntry) out["localEntry"] = file_url_text::fromPath(*localEntry);
    out["isAppStoreApp"] = isAppStoreApp;
    out["isIOSApp"] = isIOSApp;
    out["isSystemApp"] = isSystemApp;
    if (infoPlist) out["infoPlist"] = infoPlist->encoded();
    return out;
}

AppUpdateInspection AppUpdateInspection::decode(const nlohmann::json& value) {
    using namespace json_coding;
    requireObject(value, "update inspection");
    AppUpdateInspection inspection;
    inspection.key = Key::decode(require(value, "key"));
    inspection.mechanism = AppUpdateRoute::Mechanism::decode(require(value, "mechanism"));
    if (const auto* frameworks = optional(value, "frameworks")) inspection.frameworks = Frameworks::decode(*frameworks);
    inspection.localEntry = optionalFileURL(value, "localEntry");
    inspection.isAppStoreApp = boolean(value, "isAppStoreApp");
    inspection.isIOSApp = boolean(value, "isIOSApp");
    inspection.isSystemApp = boolean(value, "isSystemApp");
    if (const auto* record = optional(value, "infoPlist")) inspection.infoPlist = InfoPlistRecord::decode(*record);
    return inspection;
}

}  // namespace moorwick
