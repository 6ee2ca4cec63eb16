/*
 * Turns raw system and bundle facts into readable text. The facts are asked for on each call, and
 * only two fixed tables are kept, which add names to the model identifier and to the system's
 * major number. Where a name or value is lacking, the text falls back to a plainer form, so a
 * machine or system newer than the tables is still described.
 */
#include "core/diagnostics/SystemDescription.hpp"

#include "core/diagnostics/MainBundleInfo.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/system/SystemFacts.hpp"

#include <map>

namespace moorwick {
namespace {

const std::map<std::string, std::string>& marketingNames() {
    // Keys are compared as whole strings, comma included, and several may share one name. The
    // table is built on first use and never destroyed, so references into it hold until the
    // program ends.
    static const auto& table = *new std::map<std::string, std::string>{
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

}  // namespace

std::string SystemDescription::appVersion() {
    auto shortVersion = main_bundle::infoString("CFBundleShortVersionString");
    auto build = main_bundle::infoString("CFBundleVersion");
    // Each value falls back on its own: with only the build missing, the short version still
    // appears, followed by the localized word for unknown in parentheses.
    return shortVersion.value_or(localized("未知")) + " (" + build.value_or(localized("未知")) + ")";
}

std::string SystemDescription::macOSVersion() {
    auto v = system_facts::operatingSystemVersion();
    static const auto& names = *new std::map<int, std::string>{
        {12, "macOS Monterey"}, {13, "macOS Ventura"}, {14, "macOS Sonoma"}, {15, "macOS Sequoia"}, {26, "macOS Tahoe"}};
    // Version 13.6.1 gives "macOS Ventura 13.6.1"; a major number outside the table, as in 11.7.0,
    // gives "macOS 11.7.0".
    auto it = names.find(v.major);
    return (it == names.end() ? std::string("macOS") : it->second) + " " + std::to_string(v.major) + "." +
           std::to_string(v.minor) + "." + std::to_string(v.patch);
}

std::optional<std::string> SystemDescription::marketingModelName(const std::string& identifier) {
    auto it = marketingNames().find(identifier);
    // An unknown identifier gives nullopt rather than itself, which leaves the fallback to the
    // caller; deviceModel then shows the bare identifier.
    if (it == marketingNames().end()) return std::nullopt;
    return it->second;
}

std::string SystemDescription::deviceModel() {
    std::string model = system_facts::hardwareModel();
    // Mac14,2 becomes "MacBook Air (M2, 2022) (Mac14,2)". Keeping the identifier tells apart
    // models with the same name, such as Mac16,2 and Mac16,3.
    if (auto name = marketingModelName(model)) return *name + " (" + model + ")";
    return model;
}

std::string SystemDescription::processorInfo() {
    std::string brand = system_facts::processorBrand();
    int total = system_facts::processorCount(), active = system_facts::activeProcessorCount();
    // The two forms order the counts differently: with 8 of 10 cores active, a known brand is
    // followed by "(8/10 cores)", while the fallback for an empty brand reads "(10 cores, 8
    // active)".
    if (!brand.empty()) return brand + " (" + std::to_string(active) + "/" + std::to_string(total) + " cores)";
    return "Apple Silicon (" + std::to_string(total) + " cores, " + std::to_string(active) + " active)";
}

}  // namespace moorwick
