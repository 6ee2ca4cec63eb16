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
    return inspection;
}

}  // namespace moorwick
