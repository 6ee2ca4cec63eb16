#pragma once
// The facts about the program and the machine that the launch banner and the
// diagnostics package name: versions, model and processor.
#include <optional>
#include <string>

namespace moorwick {

class SystemDescription {
public:
    static std::string appVersion();        // "1.2 (34)"
    static std::string macOSVersion();      // "macOS Sonoma 14.5.0"
    static std::string deviceModel();       // marketing name and model identifier
    static std::string processorInfo();
    static std::optional<std::string> marketingModelName(const std::string& identifier);
};

}  // namespace moorwick
