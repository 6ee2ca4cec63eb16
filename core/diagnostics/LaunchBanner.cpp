// The launch banner, the system block and the external drive's facts.
#include "core/diagnostics/MainBundleInfo.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/l10n/SystemLanguages.hpp"
#include "core/log/AppLogger.hpp"
#include "core/log/SerialQueue.hpp"
#include "platform/metadata/FileFacts.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/system/SystemFacts.hpp"
#include "platform/defaults/UserDefaults.hpp"

#include <nlohmann/json.hpp>
#include <unicode/unistr.h>

#include <unistd.h>

#include <climits>
#include <map>

namespace moorwick {
namespace {

const std::map<std::string, std::string>& marketingNames() {
    static const std::map<std::string, std::string> table = {
        {"Mac14,2", "MacBook Air (M2, 2022)"},
        {"Mac14,3", "MacBook Pro (14-inch, M2 Pro, 2023)"},
        {"Mac14,5", "MacBook Pro (14-inch, M2 Max, 2023)"},
        {"Mac14,6", "MacBook Pro (16-inch, M2 Pro, 2023)"},
        {"Mac14,7", "MacBook Pro (13-inch, M2, 2022)"},
        {"Mac14,9", "MacBook Pro (14-inch, M3, 2023)"},
        {"Mac14,10", "MacBook Pro (16-inch, M3, 2023)"},
        {"Mac14,12", "Mac mini (M2, 2023)"},
        {"Mac14,13", "Mac Studio (M2 Max, 2023)"},
        {"Mac14,14", "Mac Studio (M2 Ultra, 2023)"},
        {"Mac14,15", "MacBook Air (15-inch, M2, 2023)"},
        {"Mac15,3", "MacBook Pro (14-inch, M3 Pro, 2023)"},
        {"Mac15,4", "iMac (24-inch, M3, 2023)"},
        {"Mac15,5", "MacBook Air (13-inch, M3, 2024)"},
        {"Mac15,6", "MacBook Pro (14-inch, M3 Max, 2023)"},
        {"Mac15,7", "MacBook Pro (16-inch, M3 Pro, 2023)"},
        {"Mac15,8", "MacBook Pro (16-inch, M3 Max, 2023)"},
        {"Mac15,9", "MacBook Pro (16-inch, M3 Pro, 2023)"},
        {"Mac15,10", "MacBook Pro (14-inch, M3 Pro, 2023)"},
        {"Mac15,11", "MacBook Pro (16-inch, M3 Max, 2023)"},
        {"Mac15,12", "MacBook Air (13-inch, M3, 2024)"},
        {"Mac15,13", "MacBook Air (15-inch, M3, 2024)"},
        {"Mac15,14", "Mac Studio (M3 Ultra, 2025)"},
        {"Mac16,1", "MacBook Pro (14-inch, M4, 2024)"},
        {"Mac16,2", "iMac (24-inch, M4, 2024)"},
        {"Mac16,3", "iMac (24-inch, M4, 2024)"},
        {"Mac16,5", "MacBook Pro (16-inch, M4 Max, 2024)"},
        {"Mac16,6", "MacBook Pro (14-inch, M4 Max, 2024)"},
        {"Mac16,7", "MacBook Pro (16-inch, M4 Pro, 2024)"},
        {"Mac16,8", "MacBook Pro (14-inch, M4 Pro, 2024)"},
        {"Mac16,9", "Mac Studio (M4 Max, 2025)"},
        {"Mac16,10", "Mac mini (M4, 2024)"},
        {"Mac16,11", "Mac mini (M4 Pro, 2024)"},
        {"Mac16,12", "MacBook Air (13-inch, M4, 2025)"},
        {"Mac16,13", "MacBook Air (15-inch, M4, 2025)"},
        {"MacBookPro18,3", "MacBook Pro (14-inch, M1 Pro, 2021)"},
        {"MacBookPro18,4", "MacBook Pro (14-inch, M1 Max, 2021)"},
        {"MacBookPro18,1", "MacBook Pro (16-inch, M1 Pro, 2021)"},
        {"MacBookPro18,2", "MacBook Pro (16-inch, M1 Max, 2021)"},
        {"MacBookAir10,1", "MacBook Air (M1, 2020)"},
        {"Macmini9,1", "Mac mini (M1, 2020)"},
        {"iMac21,1", "iMac (24-inch, M1, 2021)"},
        {"iMac21,2", "iMac (24-inch, M1, 2021)"},
    };
    return table;
}

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
    return out;
}

std::string lower(const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
    return out;
}

bool containsIgnoringCase(const std::string& haystack, const std::string& needle) {
    return lower(haystack).find(lower(needle)) != std::string::npos;
}

std::string textField(const nlohmann::json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool recordMatches(const nlohmann::json& record, const std::vector<std::string>& terms) {
    std::string name = lower(textField(record, "_name"));
    std::string bsd = lower(textField(record, "bsd_name"));
    for (const auto& t : terms)
        if (containsIgnoringCase(name, t) || containsIgnoringCase(bsd, t)) return true;
    auto media = record.find("Media");
    if (media == record.end() || !media->is_array()) return false;
    for (const auto& m : *media) {
        if (!m.is_object()) continue;
        if (auto vols = m.find("volumes"); vols != m.end() && vols->is_array())
            for (const auto& v : *vols)
                if (v.is_object())
                    for (const auto& t : terms)
                        if (containsIgnoringCase(textField(v, "_name"), t)) return true;
        for (const auto& t : terms)
            if (containsIgnoringCase(textField(m, "bsd_name"), t)) return true;
    }
    return false;
}

}  // namespace

void AppLogger::logLaunchSession() {
    log("========== Moorwick 启动 ==========", "INFO");
    auto language = defaults_->string(LanguageManager::selectedLanguageKey).value_or(LanguageManager::systemLanguage);
    char cwd[PATH_MAX] = {};
    LogDetails details{
        {"session_id", sessionID_},
        {"pid", std::to_string(processID_)},
        {"bundle_id", main_bundle::identifier().value_or("未知")},
        {"bundle_path", main_bundle::path()},
        {"current_directory", ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string()},
        {"log_enabled", isLoggingEnabled() ? "true" : "false"},
        {"log_file", logFileURL()},
        {"max_log_size", formattedMaxLogSize()},
        {"app_language", language},
        {"app_locale", language == LanguageManager::systemLanguage ? SystemLanguages::currentLocaleIdentifier() : language},
        {"locale", SystemLanguages::currentLocaleIdentifier()},
        {"timezone", SystemLanguages::currentTimeZoneIdentifier()},
        {"preferred_languages", joined(SystemLanguages::preferredLanguages(), ", ")},
    };
    logContext("启动会话", details, "DIAG");
    logSystemInfo();
}

void AppLogger::logSystemInfo() {
    logContext(localized("========== 系统诊断信息 =========="),
               {{"app_version", getAppVersion()},
                {"macos_version", getMacOSVersion()},
                {"device_model", getDeviceModel()},
                {"processor", getProcessorInfo()},
                {"memory", LocalizedByteCountFormatter::string(system_facts::physicalMemoryBytes())}},
               "DIAG");
}

std::string AppLogger::getAppVersion() {
    auto shortVersion = main_bundle::infoString("CFBundleShortVersionString");
    auto build = main_bundle::infoString("CFBundleVersion");
    return shortVersion.value_or(localized("未知")) + " (" + build.value_or(localized("未知")) + ")";
}

std::string AppLogger::getMacOSVersion() {
    auto v = system_facts::operatingSystemVersion();
    static const std::map<int, std::string> names = {
        {12, "macOS Monterey"}, {13, "macOS Ventura"}, {14, "macOS Sonoma"}, {15, "macOS Sequoia"}, {26, "macOS Tahoe"}};
    auto it = names.find(v.major);
    return (it == names.end() ? std::string("macOS") : it->second) + " " + std::to_string(v.major) + "." +
           std::to_string(v.minor) + "." + std::to_string(v.patch);
}

std::optional<std::string> AppLogger::getMarketingModelName(const std::string& identifier) {
    auto it = marketingNames().find(identifier);
    if (it == marketingNames().end()) return std::nullopt;
    return it->second;
}

std::string AppLogger::getDeviceModel() {
    std::string model = system_facts::hardwareModel();
    if (auto name = getMarketingModelName(model)) return *name + " (" + model + ")";
    return model;
}

std::string AppLogger::getProcessorInfo() {
    std::string brand = system_facts::processorBrand();
    int total = system_facts::processorCount(), active = system_facts::activeProcessorCount();
    if (!brand.empty()) return brand + " (" + std::to_string(active) + "/" + std::to_string(total) + " cores)";
    return "Apple Silicon (" + std::to_string(total) + " cores, " + std::to_string(active) + " active)";
}

void AppLogger::logExternalDriveInfo(const std::string& path) {
    diagnosticQueue_->async([this, path] {
        LogDetails details{{"path", path}};
        auto volume = getVolumeInfo(path);
        auto disk = getDiskInterfaceInfo(path);
        details.insert(details.end(), volume.begin(), volume.end());
        details.insert(details.end(), disk.begin(), disk.end());
        logContext(localized("========== 外接硬盘信息 =========="), details, "DISK");
    });
}

LogDetails AppLogger::getVolumeInfo(const std::string& path) const {
    file_facts::VolumeFacts facts;
    try {
        facts = file_facts::volumeFacts(path);
    } catch (const Error& e) {
        return {{"volume_info_error", localizedDescription(e)}};
    }
    LogDetails out;
    if (facts.name) out.emplace_back("volume_name", *facts.name);
    if (facts.totalCapacity) out.emplace_back("total_capacity", LocalizedByteCountFormatter::string(*facts.totalCapacity));
    if (facts.availableCapacity)
        out.emplace_back("available_capacity", LocalizedByteCountFormatter::string(*facts.availableCapacity));
    if (facts.formatDescription) out.emplace_back("file_system", *facts.formatDescription);
    if (facts.removable) out.emplace_back("removable", *facts.removable ? "true" : "false");
    if (facts.ejectable) out.emplace_back("ejectable", *facts.ejectable ? "true" : "false");
    return out;
}

LogDetails AppLogger::getDiskInterfaceInfo(const std::string& path) const {
    LogDetails out;
    std::string diskIdentifier, physicalStore;
    try {
        std::string output = runDiagnosticCommand(diagnosticCommands().diskutil, {"info", "-plist", path}, 5, 16777216);
        try {
            auto info = plist::Value::parse(output);
            if (info.isDictionary()) {
                if (auto loc = info.string("DeviceLocation")) out.emplace_back("device_location", *loc);
                else if (auto media = info.string("MediaName")) out.emplace_back("media_name", *media);
                if (auto block = info.integer("DeviceBlockSize"))
                    out.emplace_back("block_size", std::to_string(*block) + " Bytes");
                if (auto bus = info.string("BusProtocol")) out.emplace_back("bus_protocol", *bus);
                if (auto uuid = info.string("VolumeUUID")) out.emplace_back("volume_uuid", *uuid);
                diskIdentifier = info.string("DeviceIdentifier").value_or("");
                if (const auto* stores = info.find("APFSPhysicalStores"); stores && stores->arrayValue() &&
                                                                          !stores->arrayValue()->empty())
                    physicalStore = stores->arrayValue()->front().string("DeviceIdentifier").value_or("");
            }
        } catch (const Error&) {
            // Output that is not a property list adds nothing.
        }
    } catch (const Error& e) {
        out = {{"diskutil_error", localizedDescription(e)}};
    }
    std::string volumeName;
    try {
        volumeName = file_facts::volumeFacts(path).name.value_or("");
    } catch (const Error&) {
    }
    auto speed = getConnectionSpeedInfo(volumeName, diskIdentifier, physicalStore);
    out.insert(out.end(), speed.begin(), speed.end());
    return out;
}

LogDetails AppLogger::getConnectionSpeedInfo(const std::string& volumeName, const std::string& diskIdentifier,
                                             const std::string& physicalStore) const {
    std::vector<std::string> terms;
    for (const auto* v : {&volumeName, &diskIdentifier, &physicalStore})
        if (!v->empty()) terms.push_back(*v);
    const std::pair<const char*, const char*> types[] = {
        {"SPUSBDataType", "USB"}, {"SPThunderboltDataType", "Thunderbolt"}, {"SPNVMExpressDataType", "NVMe"}};
    for (const auto& [dataType, connection] : types) {
        auto report = runSystemProfiler(dataType);
        if (!report) continue;
        auto list = report->find(dataType);
        if (list == report->end() || !list->is_array()) continue;
        if (auto found = searchDeviceRecursive(*list, terms, connection)) return *found;
    }
    return {{"interface_speed", "undetected_or_internal"}};
}

std::optional<LogDetails> AppLogger::searchDeviceRecursive(const nlohmann::json& devices,
                                                           const std::vector<std::string>& searchTerms,
                                                           const std::string& type) {
    if (searchTerms.empty() || !devices.is_array()) return std::nullopt;
    for (const auto& record : devices) {
        if (!record.is_object()) continue;
        if (recordMatches(record, searchTerms)) {
            LogDetails out;
            auto add = [&](const char* key) {
                if (auto it = record.find(key); it != record.end() && it->is_string())
                    out.emplace_back(key, it->get<std::string>());
            };
            if (type == "USB") {
                add("device_speed");
                add("host_controller_speed");
            } else if (type == "Thunderbolt") {
                add("link_speed");
                add("link_width");
            } else if (type == "NVMe") {
                add("link_width");
                add("link_speed");
            }
            out.emplace_back("connection_type", type);
            return out;
        }
        if (auto items = record.find("_items"); items != record.end() && items->is_array())
            if (auto found = searchDeviceRecursive(*items, searchTerms, type)) return found;
    }
    return std::nullopt;
}

std::optional<nlohmann::json> AppLogger::runSystemProfiler(const std::string& dataType) const {
    try {
        auto output = runDiagnosticCommand(diagnosticCommands().systemProfiler, {dataType, "-json"}, 5, 16777216);
        auto json = nlohmann::json::parse(output);
        if (json.is_object()) return json;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void AppLogger::setDiagnosticCommands(DiagnosticCommands commands) {
    std::lock_guard lock(commandsMutex_);
    commands_ = std::move(commands);
}

AppLogger::DiagnosticCommands AppLogger::diagnosticCommands() const {
    std::lock_guard lock(commandsMutex_);
    return commands_;
}

}  // namespace moorwick
