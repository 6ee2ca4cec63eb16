#pragma once
// What kind of item a list row stands for. The raw values are the case names.
#include <optional>
#include <string>

namespace moorwick {

enum class AppContainerKind { standaloneApp, singleAppContainer, appSuiteFolder };

inline const char* rawValue(AppContainerKind kind) {
    switch (kind) {
        case AppContainerKind::standaloneApp: return "standaloneApp";
        case AppContainerKind::singleAppContainer: return "singleAppContainer";
        case AppContainerKind::appSuiteFolder: return "appSuiteFolder";
    }
    return "standaloneApp";
}

// Only the three exact raw values construct a kind.
inline std::optional<AppContainerKind> appContainerKind(const std::string& raw) {
    for (auto kind : {AppContainerKind::standaloneApp, AppContainerKind::singleAppContainer,
                      AppContainerKind::appSuiteFolder})
        if (raw == rawValue(kind)) return kind;
    return std::nullopt;
}

}  // namespace moorwick
